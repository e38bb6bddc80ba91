#include "skyprobe/mode/query.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace skyprobe::mode {
namespace {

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
