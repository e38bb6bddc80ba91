#include "verdict/Number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace verdict {
namespace {

TEST(FormatNumber, PlainShortestText) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {3, "3"},
      {0.5, "0.5"},
      {-2, "-2"},
      {0, "0"},
      {2.5, "2.5"},
      {100, "100"},
      {1e6, "1000000"},
      {1e21, "1" + std::string(21, '0')},
      {1e-7, "0.0000001"},
      {-1.25e-10, "-0.000000000125"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789e3, "123456789"},
      {1.5e22, "15" + std::string(21, '0')},
      // Whole numbers past 2^53: the shortest digits that read back, then zeros (checked with
      // Python's repr, which is the shortest round-trip text).
      {9007199254740992.0, "9007199254740992"},                    // 2^53
      {9007199254740994.0, "9007199254740994"},                    // 2^53 + 2
      {9007199254740991.0, "9007199254740991"},                    // 2^53 - 1
      {18446744073709551616.0, "18446744073709552000"},            // 2^64
      {1208925819614629174706176.0, "1208925819614629200000000"},  // 2^80
      {1e22, "10000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {4.35e20, "435000000000000000000"},
      {1e16, "10000000000000000"},
      {-9223372036854775808.0, "-9223372036854776000"},  // -2^63
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.v), c.want) << c.want;
}

// Whatever the magnitude, the text has no exponent and reads back as the same double.
TEST(FormatNumber, RoundTripsWithoutExponent) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities are written with letters, which the character check below would
    // reject, and NaN never equals itself.
    if (!std::isfinite(v)) continue;
    std::string s = FormatNumber(v);
    ASSERT_EQ(s.find_first_not_of("-0123456789."), std::string::npos) << s;
    double back;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_TRUE(ec == std::errc() && end == s.data() + s.size()) << s;
    // Needed beside the comparison below, since -0.0 == 0.0 would let a lost minus sign through.
    ASSERT_EQ(std::signbit(back), std::signbit(v)) << s;
    ASSERT_EQ(back, v) << s;
  }
}

// Values with a few decimals take a shorter road to the same text: the shortest that reads
// back, in fixed notation. Their neighbours (one step up or down) must not take it wrongly.
TEST(FormatNumber, FewDecimalsAsTheShortestFixedText) {
  std::mt19937_64 rng(11);
  auto shortestFixed = [](double v) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, end);
  };
  for (int i = 0; i < 200000; ++i) {
    double scale = std::pow(10.0, static_cast<int>(rng() % 10));
    // A whole number from -10^15 to 10^15 - 1; with a scale of 1000, 1234500 becomes 1234.5.
    auto n = static_cast<double>(static_cast<int64_t>(rng() % 2000000000000000) - 1000000000000000);
    double v = n / scale;
    if (i % 3 == 1) v = std::nextafter(v, INFINITY);
    if (i % 3 == 2) v = std::nextafter(v, -INFINITY);
    ASSERT_EQ(FormatNumber(v), shortestFixed(v)) << n << " / " << scale;
    // The leading x shows that text already in the string is kept.
    std::string appended = "x";
    AppendNumber(appended, v);
    ASSERT_EQ(appended, "x" + shortestFixed(v));
  }
  // The loop can't produce this one: n comes from an integer, so its zero is positive.
  EXPECT_EQ(FormatNumber(-0.0), "-0");
  EXPECT_EQ(FormatNumber(0.3), "0.3");
  EXPECT_EQ(FormatNumber(-1024.25), "-1024.25");
  EXPECT_EQ(FormatNumber(999999999999999), "999999999999999");
  EXPECT_EQ(FormatNumber(0.000001), "0.000001");
}

}  // namespace
}  // namespace verdict
