#include "skyprobe/helper/json.h"

#include <gtest/gtest.h>

namespace skyprobe::helper::json {
namespace {

// Four bytes a token beside the text: the brackets, commas and colons, each text, number and
// literal once, wherever quotes and backslashes stand.
TEST(DecodingSize, CountsTheTokensOfTheDecoderIndex) {
  struct Case {
    std::string body;
    size_t tokens;
  } cases[] = {
      {"", 0},
      {"{}", 2},
      {R"({"a":1})", 5},
      {R"([1 , -2.5e3,true,null])", 9},
      {R"(["a\"b,c]",{"x":[]}])", 10},
      {R"(["\\",":"])", 5},  // an escaped backslash, then the text's end
      {R"(["\\\"]"])", 3},   // a backslash and an escaped quote inside one text
      {R"("open)", 1},       // a text without its end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodingSize(c.body), c.body.size() + 4 * c.tokens) << c.body;
  }
}

}  // namespace
}  // namespace skyprobe::helper::json
