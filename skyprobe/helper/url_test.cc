/*
 * Checks the URL helpers through tables of inputs and expected results. Accepted addresses are
 * parsed, compared part by part and written out again, so parsing and String are checked together;
 * refused ones are compared by their full error text. Further tests cover request targets, path
 * cleaning, reference resolution and form encoding. No state is shared between tests, so they can
 * run in any order.
 */
#include "skyprobe/helper/url.h"

#include <gtest/gtest.h>

namespace skyprobe::helper {
namespace {

TEST(ParseUrl, Parts) {
  struct Case {
    std::string text, scheme, userinfo, host, port, path, query, string;
  } cases[] = {
      {"http://localhost:9100", "http", "", "localhost", "9100", "", "", "http://localhost:9100"},
      {"HTTPS://u:p%40ss@[::1]:9090/a/b/?x=1&y#frag", "https", "u:p%40ss", "::1", "9090", "/a/b/",
       "x=1&y", "https://u:***@[::1]:9090/a/b/?x=1&y#frag"},
      {"http://h/p?", "http", "", "h", "", "/p", "", "http://h/p?"},
      {"http://h:/x", "http", "", "h", "", "/x", "", "http://h/x"},
      {"http://h:65535/", "http", "", "h", "65535", "/", "", "http://h:65535/"},
      {"http://h:00080/", "http", "", "h", "00080", "/", "", "http://h:00080/"},
      // Characters a path cannot carry raw are encoded; valid escapes stay as written.
      {"http://h/sc alar/gr\xc3\xbc\"n\"/a%2Fb(c)", "http", "", "h", "",
       "/sc alar/gr\xc3\xbc\"n\"/a%2Fb(c)", "", "http://h/sc%20alar/gr%C3%BC%22n%22/a%2Fb(c)"},
      {"/only/path", "", "", "", "", "/only/path", "", "/only/path"},
  };
  for (const Case& c : cases) {
    // An unexpected parse error stops the test here, since the parts of an empty Url would only
    // add misleading failures.
    auto [u, err] = ParseUrl(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.rawQuery, c.query) << c.text;
    // String is called with its default redaction, hence "***" in the expected text while the
    // userinfo field still holds the password.
    EXPECT_EQ(u.String(), c.string) << c.text;
  }
  // A host and port without a scheme parse without error, but as scheme and opaque text; code that
  // wants a host must check for the empty one.
  auto [opaque, err] = ParseUrl("localhost:9090");
  ASSERT_FALSE(err);
  EXPECT_EQ(opaque.scheme, "localhost");
  EXPECT_EQ(opaque.opaque, "9090");
  EXPECT_EQ(opaque.host, "");
}

TEST(ParseUrl, Errors) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:9x/", "parse \"http://h:9x/\": invalid port \":9x\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://h:214688/", "parse \"http://h:214688/\": invalid port \":214688\" after host"},
      {"http://h:65536/", "parse \"http://h:65536/\": invalid port \":65536\" after host"},
      {"http://[::1]:0/", "parse \"http://[::1]:0/\": invalid port \":0\" after host"},
      {"http://h/a%zzb", "parse \"http://h/a%zzb\": invalid URL escape \"%zz\""},
      {"http://h/a%4", "parse \"http://h/a%4\": invalid URL escape \"%4\""},
      {":9090", "parse \":9090\": missing protocol scheme"},
      {"1h:80/x", "parse \"1h:80/x\": first path segment in URL cannot contain colon"},
      {std::string("http://h/\x01"),
       "parse \"http://h/\x01\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto [u, err] = ParseUrl(c.text);
    // Compares the whole text, which repeats the address as given; a change of wording in ParseUrl
    // has to be made in this table too.
    EXPECT_EQ(err.text(), c.error) << c.text;
  }
}

// An address without a path still needs "/" in the request line, also when a query follows the
// host directly.
TEST(Url, RequestTargetAndHostPort) {
  auto [u, err] = ParseUrl("http://[fe80::1]:81");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.RequestTarget(), "/");
  EXPECT_EQ(u.HostPort(), "[fe80::1]:81");
  EXPECT_EQ(u.EffectivePort(), "81");
  auto [s, err2] = ParseUrl("https://h?a=b");
  ASSERT_FALSE(err2);
  EXPECT_EQ(s.RequestTarget(), "/?a=b");
  EXPECT_EQ(s.EffectivePort(), "443");
  // The space in the path is encoded but the one in the query is not, which fixes the difference
  // in how RequestTarget treats the two.
  auto [p, err3] = ParseUrl("http://h/a b?c=d e");
  ASSERT_FALSE(err3);
  EXPECT_EQ(p.RequestTarget(), "/a%20b?c=d e");
}

TEST(Path, CleanAndJoin) {
  struct Case {
    std::string a, b, joined;
  } cases[] = {
      {"", "/api/v1/query", "/api/v1/query"},
      {"/prometheus", "/api/v1/query", "/prometheus/api/v1/query"},
      {"/prometheus/", "/api/v1/targets", "/prometheus/api/v1/targets"},
      {"//a//b/./c/..", "/api", "/a/b/api"},
      {"/../..", "/api", "/api"},
      {"/a/b/../../..", "x", "/x"},
      {"a/../..", "x", "../x"},
      {"", "", ""},
  };
  // In "//a//b/./c/.." the ".." removes "c", leaving "/a/b" before "/api". Rooted paths cannot
  // climb above "/", whereas "a/../.." keeps one "..".
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("a/.."), ".");
}

TEST(Url, ResolveReference) {
  // The base has a query of its own, so the cases also show that a reference with a new path drops
  // "q=1".
  auto [base, err] = ParseUrl("http://h:1/a/b/c?q=1");
  ASSERT_FALSE(err);
  struct Case {
    std::string ref, expected;
  } cases[] = {
      {"/x/y", "http://h:1/x/y"},         {"d", "http://h:1/a/b/d"},
      {"../d?z=2", "http://h:1/a/d?z=2"}, {"./", "http://h:1/a/b/"},
      {"?n=1", "http://h:1/a/b/c?n=1"},   {"//other:2/p", "http://other:2/p"},
      {"https://s/t", "https://s/t"},
  };
  for (const Case& c : cases) {
    auto [u, rerr] = ResolveReference(base, c.ref);
    ASSERT_FALSE(rerr) << c.ref;
    EXPECT_EQ(u.String(), c.expected) << c.ref;
  }
}

// Covers both special forms: a space becomes "+", so a real "+" must become "%2B", and non-ASCII
// text is escaped byte by byte.
TEST(QueryEscape, FormEncoding) {
  EXPECT_EQ(QueryEscape("up{job=\"a b\"} + 1/2~_.-"), "up%7Bjob%3D%22a+b%22%7D+%2B+1%2F2~_.-");
  EXPECT_EQ(QueryEscape("2026-01-02T03:04:05.5+01:00"), "2026-01-02T03%3A04%3A05.5%2B01%3A00");
  EXPECT_EQ(QueryEscape("\xc3\xa4"), "%C3%A4");
}

TEST(Query, ParsedAndEncodedByName) {
  // One string packs the edge cases: an empty pair between "&&", a key without "=", a repeated
  // key, a broken escape and an empty key.
  auto params = ParseQuery("tenant=7&&a=x+y%2Fz&b&a=%zz&=e");
  EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{
                        {"tenant", "7"}, {"a", "x y/z"}, {"b", ""}, {"a", "%zz"}, {"", "e"}}));
  // Sorting puts the empty key first and keeps both "a" values in order. The broken escape "%zz"
  // comes back as "%25zz", and "b" gains its "=".
  EXPECT_EQ(EncodeQuery(params), "=e&a=x+y%2Fz&a=%25zz&b=&tenant=7");
}

}  // namespace
}  // namespace skyprobe::helper
