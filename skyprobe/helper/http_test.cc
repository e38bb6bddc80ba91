#include "skyprobe/helper/http.h"

#include <gtest/gtest.h>

#include <map>

#include "fixtures/fake_http.h"

namespace skyprobe::helper {
namespace {

using testutil::FakeHttpServer;

TEST(ProxyFor, EnvironmentRules) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string proxy;  // empty: direct
  } cases[] = {
      {"http://prom:9090", {{"http_proxy", "http://p:3128"}}, "http://p:3128"},
      {"http://prom:9090",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://up:1"},
      {"http://prom:9090", {{"http_proxy", "p:3128"}}, "http://p:3128"},
      {"http://prom:9090", {{"https_proxy", "http://p:1"}}, ""},
      {"https://prom:9090",
       {{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:1"}},
       "http://s:1"},
      {"http://localhost:9090", {{"http_proxy", "http://p:1"}}, ""},
      {"http://127.0.0.5:9090", {{"http_proxy", "http://p:1"}}, ""},
      {"http://[::1]:9090", {{"http_proxy", "http://p:1"}}, ""},
      {"http://prom.example.com", {{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, ""},
      {"http://example.com",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://p:1"},
      {"http://a.example.com", {{"http_proxy", "http://p:1"}, {"no_proxy", "x, .example.com"}}, ""},
      {"http://badexample.com",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       "http://p:1"},
      {"http://10.1.2.3", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"http://11.1.2.3", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://p:1"},
      {"http://h:9090", {{"http_proxy", "http://p:1"}, {"no_proxy", "h:9091"}}, "http://p:1"},
      {"http://h:9090", {{"http_proxy", "http://p:1"}, {"no_proxy", "h:9090"}}, ""},
      {"http://h", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, ""},
      // Under CGI the upper-case variable may come from a request header.
      {"http://h", {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}}, ""},
  };
  for (const Case& c : cases) {
    auto [target, err] = ParseUrl(c.url);
    ASSERT_FALSE(err);
    auto [proxy, perr] = ProxyFor(target, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_FALSE(perr) << c.url;
    EXPECT_EQ(proxy ? proxy->String() : "", c.proxy) << c.url;
  }
}

TEST(HttpGet, BodiesAndFraming) {
  struct Case {
    std::string name;
    FakeHttpServer::Response response;
    int status;
    std::string body;
  } cases[] = {
      {"length", {200, "hello", {}, false, false, ""}, 200, "hello"},
      {"chunked",
       {201, std::string(5000, 'x') + "end", {}, true, false, ""},
       201,
       std::string(5000, 'x') + "end"},
      {"until close", {404, "gone", {}, false, true, ""}, 404, "gone"},
      {"empty", {200, "", {}, false, false, ""}, 200, ""},
  };
  for (const Case& c : cases) {
    FakeHttpServer fake([&](const FakeHttpServer::Request&) { return c.response; });
    auto [url, err] = ParseUrl(fake.address() + "/p?q=1");
    ASSERT_FALSE(err);
    HttpResponse resp;
    auto herr = HttpGet(url, 10, &resp);
    ASSERT_FALSE(herr) << c.name << ": " << herr.text();
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
    EXPECT_GE(resp.body.capacity(), resp.body.size() + kBodyPadding) << c.name;
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/p?q=1");
  }
}

TEST(HttpGet, BasicCredentialsFromTheAddress) {
  FakeHttpServer fake([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{}; });
  auto [url, err] = ParseUrl("http://al%20ice:s%3Acret@127.0.0.1:" + std::to_string(fake.port()));
  ASSERT_FALSE(err);
  HttpResponse resp;
  ASSERT_FALSE(HttpGet(url, 0, &resp));
  // base64("al ice:s:cret")
  EXPECT_NE(fake.requests().at(0).head.find("\r\nAuthorization: Basic YWwgaWNlOnM6Y3JldA=="),
            std::string::npos);
}

TEST(HttpGet, TruncatedAnswersAreErrors) {
  FakeHttpServer fake([](const FakeHttpServer::Request&) {
    FakeHttpServer::Response r;
    r.headers = {"Content-Length: 100"};
    r.noLength = true;
    r.body = "short";
    return r;
  });
  auto [url, err] = ParseUrl(fake.address());
  ASSERT_FALSE(err);
  HttpResponse resp;
  EXPECT_EQ(HttpGet(url, 10, &resp).text(), "Get \"" + fake.address() + "\": unexpected EOF");

  FakeHttpServer garbage([](const FakeHttpServer::Request&) {
    FakeHttpServer::Response r;
    r.headers = {"Content-Length: x"};
    r.noLength = true;
    return r;
  });
  auto [url2, err2] = ParseUrl(garbage.address());
  EXPECT_EQ(HttpGet(url2, 10, &resp).text(),
            "Get \"" + garbage.address() + "\": bad Content-Length \"x\"");
}

TEST(HttpGet, SchemeAndHostChecks) {
  HttpResponse resp;
  auto [ftp, e1] = ParseUrl("ftp://h/x");
  EXPECT_EQ(HttpGet(ftp, 10, &resp).text(),
            "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\"");
  auto [nohost, e2] = ParseUrl("http:///x");
  EXPECT_EQ(HttpGet(nohost, 10, &resp).text(), "Get \"http:///x\": http: no Host in request URL");
}

}  // namespace
}  // namespace skyprobe::helper
