/*
 * Checks how threshold text becomes a range and how values are then judged against it. Literal
 * texts go through NewThreshold, whose pair holds a range, an error, or neither for blank text.
 * The IsValueOK and String tests start from parsed text too, so a change in parsing can fail them
 * as well. The tests keep no state between them and can run in any order.
 */
#include "verdict/Threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace verdict {
namespace {

struct Accepted {
  std::string text;
  std::string input;
  double lower;
  double upper;
  bool outside;
};

// A lone number is an upper bound above a fixed lower bound of 0 and skips the order check. So
// "-3" parses to 0..-3, a range that alerts on every value except NaN, while "5:5" accepts exactly
// one value.
TEST(NewThreshold, AcceptedForms) {
  const Accepted cases[] = {
      {"10", "10", 0, 10, true},
      {" \t10\n ", "10", 0, 10, true},
      {"\u00a0\u300010\u2003", "10", 0, 10, true},  // Unicode white space is trimmed too
      {"1.5", "1.5", 0, 1.5, true},
      {"-3", "-3", 0, -3, true},
      {"10:", "10:", 10, 1.7976931348623157e308, true},
      {"-2.5:", "-2.5:", -2.5, 1.7976931348623157e308, true},
      {"~:10", "~:10", -9223372036854775808.0, 10, true},
      {"-5:5", "-5:5", -5, 5, true},
      {"10:20", "10:20", 10, 20, true},
      {"@10:20", "@10:20", 10, 20, false},
      {"5:5", "5:5", 5, 5, true},
      {"@0:0", "@0:0", 0, 0, false},
      // Correct rounding to the nearest double.
      {"0.1", "0.1", 0, 0.1, true},
      {"9007199254740993", "9007199254740993", 0, 9007199254740992.0, true},
      // Too small for a double is not out of range: it rounds to zero.
      {"0." + std::string(400, '0') + "1", "0." + std::string(400, '0') + "1", 0, 0, true},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, err] = NewThreshold(c.text);
    // ASSERT leaves the test on failure, so the field checks below never dereference an empty
    // reference.
    ASSERT_FALSE(err) << err.text();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->input, c.input);
    EXPECT_EQ(t->lower, c.lower);
    EXPECT_EQ(t->upper, c.upper);
    EXPECT_EQ(t->outside, c.outside);
  }
  EXPECT_EQ(NewThreshold("~:1").first->lower, static_cast<double>(INT64_MIN));
  EXPECT_EQ(NewThreshold("1:").first->upper, std::numeric_limits<double>::max());
}

// With both halves empty, a caller has to test the reference itself; the absence of an error does
// not mean there is a threshold.
TEST(NewThreshold, BlankTextIsNoThreshold) {
  for (const char* text : {"", "   ", "\t\n", "\u2028"}) {
    auto [t, err] = NewThreshold(text);
    EXPECT_EQ(t, nullptr) << text;
    EXPECT_FALSE(err) << text;
  }
}

// The bounds are compared as numbers after conversion: -1 > -2 and 1.5 > 1.25 both count as
// reversed.
TEST(NewThreshold, ReversedRangeIsTheSharedError) {
  for (const char* text : {"20:10", "@20:10", "-1:-2", "1.5:1.25"}) {
    auto [t, err] = NewThreshold(text);
    EXPECT_EQ(t, nullptr) << text;
    EXPECT_EQ(err, ErrReversedRange()) << text;
    EXPECT_EQ(err.text(), "First argument is bigger then second");
  }
}

TEST(NewThreshold, UnsupportedSyntaxNamesTheTrimmedText) {
  const std::string big = "1" + std::string(400, '0');  // too large for a double
  const std::string unsupported[] = {
      "@10",     "@~:10",   "@10:",     "~:",       "10:20:30", "+5",      "1e3",
      ".5",      "5.",      "abc",      "~10",      "10 :20",   "- 5",     "0x10",
      "inf",     "NaN",     "١٠",  // Arabic-Indic digits are not ASCII digits
      big,       big + ":", "~:" + big, big + ":1", "1:" + big, "-" + big, std::string("1\0", 2),
      "10\n:20",
  };
  // No entry has white space at its ends, so the message must repeat it unchanged, including the
  // embedded NUL and the inner newline.
  for (const std::string& text : unsupported) {
    SCOPED_TRACE(text);
    auto [t, err] = NewThreshold(text);
    EXPECT_EQ(t, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "This threshold syntax is not supported: " + text);
  }
  auto [t, err] = NewThreshold("  .5 ");
  EXPECT_EQ(err.text(), "This threshold syntax is not supported: .5");
  // Made per call: two failures are two errors.
  EXPECT_FALSE(err == NewThreshold(".5").second);
}

TEST(NewThreshold, InvalidUtf8IsRejectedNotTrimmed) {
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xff10"
  // would be read as one escape.
  const std::string text =
      "\xff"
      "10\xc2";
  auto [t, err] = NewThreshold(text);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(err.text(), "This threshold syntax is not supported: " + text);
}

// Both bounds belong to the range, so 10 is accepted by "10:20" but alerts under "@10:20".
TEST(Threshold, IsValueOK) {
  struct Case {
    const char* text;
    double value;
    bool ok;
  } cases[] =
      {
          {"10", 5, true},       {"10", 0, true},        {"10", 10, true},
          {"10", 10.5, false},   {"10", -1, false},      {"10:", 9.99, false},
          {"10:", 10, true},     {"10:", 1e308, true},   {"~:10", -5, true},
          {"~:10", 11, false},   {"~:10", -1e19, false},  // below the open lower end
          {"10:20", 15, true},   {"10:20", 25, false},   {"10:20", 10, true},
          {"10:20", 20, true},   {"@10:20", 15, false},  {"@10:20", 10, false},
          {"@10:20", 20, false}, {"@10:20", 25, true},   {"@10:20", 9, true},
          {"5:5", 5, true},      {"5:5", 4.999, false},  {"5:5", 5.001, false},
      };
  for (const Case& c : cases) {
    auto [t, err] = NewThreshold(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->IsValueOK(c.value), c.ok) << c.text << " with " << c.value;
  }
  const double nan = std::nan("");
  for (const char* text : {"10", "10:20", "@10:20", "~:10", "10:"}) {
    EXPECT_TRUE(NewThreshold(text).first->IsValueOK(nan)) << text;
  }
  // An open upper end stops at the largest finite double, so infinity lies above it and alerts.
  EXPECT_FALSE(NewThreshold("10:").first->IsValueOK(INFINITY));
  EXPECT_TRUE(NewThreshold("@10:20").first->IsValueOK(-INFINITY));
}

TEST(Threshold, String) {
  EXPECT_EQ(NewThreshold("10").first->String(), "0 : 10 , outside: true");
  EXPECT_EQ(NewThreshold("@-0.5:1e0").second.text(),
            "This threshold syntax is not supported: @-0.5:1e0");
  EXPECT_EQ(NewThreshold("@-0.5:2.25").first->String(), "-0.5 : 2.25 , outside: false");
  // The expected digits are not the exact bound, -9223372036854775808, but they read back as the
  // same double.
  EXPECT_EQ(NewThreshold("~:0.0000001").first->String(),
            "-9223372036854776000 : 0.0000001 , outside: true");
  // 17 digits and 292 zeros make up the 309 integer digits of the largest double.
  EXPECT_EQ(NewThreshold("1:").first->String(),
            "1 : 17976931348623157" + std::string(292, '0') + " , outside: true");
}

}  // namespace
}  // namespace verdict
