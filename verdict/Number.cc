#include "verdict/Number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace verdict {

namespace {

char* put(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

char* zeros(char* at, int n) {
  std::memset(at, '0', static_cast<size_t>(n));
  return at + n;
}

// Digits with a decimal point `point` digits from their start (at or before it: "0." and
// zeros first; after them: zeros to fill).
char* placePoint(char* at, std::string_view digits, int point) {
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    at = put(at, "0.");
    at = zeros(at, -point);
    return put(at, digits);
  }
  if (point >= n) return zeros(put(at, digits), point - n);
  at = put(at, digits.substr(0, static_cast<size_t>(point)));
  *at++ = '.';
  return put(at, digits.substr(static_cast<size_t>(point)));
}

// Values with a few decimals, the usual case in monitoring, have an exact short form n / 10^k
// with n an integer below 10^15: when that reads back as `v` it is the shortest text that
// does, since two texts of at most 15 significant digits never read as the same double. Found
// with a few multiplications instead of the general search. Null when there is no such form.
char* writeShortDecimal(char* at, double v) {
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  constexpr double kLimit = 1e15;
  if (v == 0) return put(at, std::signbit(v) ? "-0" : "0");
  for (int k = 0; k < 7; ++k) {
    double n = v * kPow10[k];
    if (!(std::fabs(n) < kLimit)) return nullptr;
    if (n != std::trunc(n) || n / kPow10[k] != v) continue;
    auto digits = static_cast<uint64_t>(std::fabs(n));
    int decimals = k;
    for (; decimals > 0 && digits % 10 == 0; --decimals) digits /= 10;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, digits);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    if (v < 0) *at++ = '-';
    if (decimals == 0) return put(at, text);
    return placePoint(at, text, static_cast<int>(text.size()) - decimals);
  }
  return nullptr;
}

}  // namespace

char* WriteNumber(char* at, double v) {
  if (std::isnan(v)) return put(at, "NaN");
  if (std::isinf(v)) return put(at, v > 0 ? "+Inf" : "-Inf");
  if (char* end = writeShortDecimal(at, v)) return end;

  // Shortest round-trip digits, always in scientific form: the plain form of to_chars would
  // print every binary digit of a whole number between 2^53 and 1e22 (2^64 as
  // 18446744073709551616, not 18446744073709552000).
  char buf[32];  // the longest shortest text, "-2.2250738585072014e-308", has 24 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  size_t e = text.find('e');

  // Rewrite "[-]d[.ddd]e[+-]xx" as plain digits around the decimal point.
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    *at++ = '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  int n = 0;
  int intDigits = 0;
  bool seenPoint = false;
  for (char c : mantissa) {
    if (c == '.') {
      seenPoint = true;
      continue;
    }
    digits[n++] = c;
    if (!seenPoint) ++intDigits;
  }
  int exponent = 0;
  std::string_view exp = text.substr(e + 1);
  bool negativeExp = !exp.empty() && exp.front() == '-';
  if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  if (negativeExp) exponent = -exponent;
  return placePoint(at, std::string_view(digits, static_cast<size_t>(n)), intDigits + exponent);
}

void AppendNumber(std::string& out, double v) {
  char buf[kMaxNumberText];
  out.append(buf, static_cast<size_t>(WriteNumber(buf, v) - buf));
}

std::string FormatNumber(double v) {
  char buf[kMaxNumberText];
  return std::string(buf, static_cast<size_t>(WriteNumber(buf, v) - buf));
}

}  // namespace verdict
