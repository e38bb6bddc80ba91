#include "verdict/Number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace verdict {

namespace {

// Values with a few decimals, the usual case in monitoring, have an exact short form n / 10^k
// with n an integer below 10^15: when that reads back as `v` it is the shortest text that
// does, since two texts of at most 15 significant digits never read as the same double. Found
// with a few multiplications instead of the general search.
bool appendShortDecimal(std::string& out, double v) {
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  constexpr double kLimit = 1e15;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  for (int k = 0; k < 7; ++k) {
    double n = v * kPow10[k];
    if (!(std::fabs(n) < kLimit)) return false;
    if (n != std::trunc(n) || n / kPow10[k] != v) continue;
    auto digits = static_cast<uint64_t>(std::fabs(n));
    int decimals = k;
    for (; decimals > 0 && digits % 10 == 0; --decimals) digits /= 10;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, digits);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    if (v < 0) out += '-';
    auto whole = static_cast<int>(text.size()) - decimals;
    if (whole <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-whole), '0');
      out.append(text);
    } else {
      out.append(text.substr(0, static_cast<size_t>(whole)));
      if (decimals > 0) {
        out += '.';
        out.append(text.substr(static_cast<size_t>(whole)));
      }
    }
    return true;
  }
  return false;
}

}  // namespace

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (appendShortDecimal(out, v)) return;
  char buf[32];  // the longest shortest text, "-2.2250738585072014e-308", has 24 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    return;
  }

  // Rewrite "[-]d[.ddd]e[+-]xx" as plain digits around the decimal point.
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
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
  const std::string_view all(digits, static_cast<size_t>(n));
  int point = intDigits + exponent;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(all);
  } else if (point >= n) {
    out.append(all);
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(all.substr(0, static_cast<size_t>(point)));
    out += '.';
    out.append(all.substr(static_cast<size_t>(point)));
  }
}

std::string FormatNumber(double v) {
  std::string out;
  AppendNumber(out, v);
  return out;
}

}  // namespace verdict
