#include "skyprobe/helper/labelText.h"

#include <gtest/gtest.h>

#include <vector>

namespace skyprobe::helper {
namespace {

std::string Text(std::vector<Label> labels) { return LabelText(labels); }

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

}  // namespace
}  // namespace skyprobe::helper
