#include "skyprobe/mode/query.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace skyprobe::mode {
namespace {

std::string Text(std::vector<helper::Label> labels) { return LabelText(labels); }

TEST(LabelText, SortedQuotedItems) {
  EXPECT_EQ(Text({{"job", "node"}, {"instance", "host:9100"}, {"__name__", "up"}}),
            "{__name__=\"up\", instance=\"host:9100\", job=\"node\"}");
  EXPECT_EQ(Text({}), "{}");
  // Byte order of whole items: '=' sorts before '_' and after digits and upper case.
  EXPECT_EQ(Text({{"a_b", "2"}, {"a", "1"}, {"B", "3"}, {"a1", "4"}, {"aB", "5"}}),
            "{B=\"3\", a1=\"4\", a=\"1\", aB=\"5\", a_b=\"2\"}");
  // Names holding "=" are compared on the whole item text.
  EXPECT_EQ(Text({{"a=\"z", "1"}, {"a", "b\"c"}}), "{a=\"b\\\"c\", a=\"z=\"1\"}");
  EXPECT_EQ(Text({{"k", "\n\xff"}}), "{k=\"\\n\\xff\"}");
}

TEST(QuoteLabelValue, Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x99\x82",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x99\x82\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc2\xa0|\xc2\x85|\xe2\x80\x8b|\xef\xbb\xbf", "\"\\u00a0|\\u0085|\\u200b|\\ufeff\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not UTF-8
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},  // private use
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteLabelValue(c.in), c.out) << c.in;
}

std::string Replace(const std::string& pattern, const std::string& replace,
                    const std::string& label) {
  re2::RE2 re(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  return replaceLabel(&re, replace, label);
}

TEST(ReplaceLabel, Expansion) {
  struct Case {
    std::string pattern, replace, label, out;
  } cases[] = {
      {R"re(.*job="(.*?)".*)re", "$1", R"({__name__="up", job="node"})", "node"},
      {R"re(.*job="(.*?)".*)re", "", R"({job="node"})", ""},
      {"(?P<first>[a-z]+)-(?P<second>[a-z]+)", "${second}_${first}", "ab-cd x-y", "cd_ab y_x"},
      {"(a)(b)", "$2$1", "abab", "baba"},
      {"(a)", "$1x", "a", ""},  // the name is "1x": no such group
      {"(a)", "${1}x", "a", "ax"},
      {"(a)", "$$1", "a", "$1"},
      {"(a)", "$", "a", "$"},  // a lone dollar stays
      {"(a)", "$!", "a", "$!"},
      {"(a)", "${1", "a", "${1"},  // an unclosed brace is not a reference
      {"(a)", "$2|$10|${nope}", "a", "||"},
      {"(a)|(b)", "[$1$2]", "ab", "[a][b]"},  // a group outside the match gives empty text
      {"a*", "X", "baaac", "XbXcX"},          // empty matches next to a match are skipped
      {"", "-", "abc", "-a-b-c-"},
      {"x*", "-", "\xc3\xa4", "-\xc3\xa4-"},  // advancing steps over whole characters
      {"^a", "X", "aaa", "Xaa"},
      {"a$", "X", "aaa", "aaX"},
      {"b", "X", "abc", "aXc"},
      {"z", "X", "abc", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Replace(c.pattern, c.replace, c.label), c.out)
        << c.pattern << " / " << c.replace << " / " << c.label;
  }
  EXPECT_EQ(replaceLabel(nullptr, "$1", "unchanged"), "unchanged");
}

}  // namespace
}  // namespace skyprobe::mode
