#include "verdict/Threshold.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>

#include "verdict/Number.h"
#include "verdict/Utf8.h"

namespace verdict {
namespace {

// The four accepted forms, all built from one number pattern and tried in this order.
struct Patterns {
  RE2 upperOnly;  // N      0..N
  RE2 lowerOnly;  // N:     N..open
  RE2 openLower;  // ~:N    open..N
  RE2 range;      // N:M or @N:M

  static std::string Form(std::string_view tmpl) {
    static constexpr std::string_view kNumber = R"((-?\d+(\.\d+)?))";
    std::string out;
    for (char c : tmpl) {
      if (c == '%') {
        out += kNumber;
      } else {
        out += c;
      }
    }
    return out;
  }

  Patterns()
      : upperOnly(Form("^%$")),
        lowerOnly(Form("^%:$")),
        openLower(Form("^~:%$")),
        range(Form("^(@?)%:%$")) {}
};

const Patterns& patterns() {
  static const Patterns* const p = new Patterns;  // compiled once; never destroyed
  return *p;
}

// Converts text already matched by the number pattern, with correct rounding. A number too
// large for a double is a failed conversion; one too small rounds to zero.
bool toDouble(std::string_view s, double* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc()) return end == s.data() + s.size();
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is an overflow when the integer part is at least 1, else an underflow.
  std::string_view digits = s.substr(s.front() == '-' ? 1 : 0);
  digits = digits.substr(0, digits.find('.'));
  if (digits.find_first_not_of('0') != std::string_view::npos) return false;
  *out = s.front() == '-' ? -0.0 : 0.0;
  return true;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    size_t n = decodeUtf8(s, 0, &cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t n = decodeUtf8(s, start, &cp);
    if (n == 0 || start + n != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

ThresholdRef make(std::string_view input, double lower, double upper, bool outside) {
  return std::make_shared<const Threshold>(Threshold{std::string(input), lower, upper, outside});
}

}  // namespace

const Error& ErrReversedRange() {
  static const Error* const err = new Error("First argument is bigger then second");
  return *err;
}

std::pair<ThresholdRef, Error> NewThreshold(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return {nullptr, Error()};
  const Patterns& p = patterns();
  const re2::StringPiece in(t.data(), t.size());
  re2::StringPiece n, m, at;
  double a, b;

  if (RE2::FullMatch(in, p.upperOnly, &n) && toDouble(n, &a)) return {make(t, 0, a, true), Error()};
  if (RE2::FullMatch(in, p.lowerOnly, &n) && toDouble(n, &a))
    return {make(t, a, kOpenUpper, true), Error()};
  if (RE2::FullMatch(in, p.openLower, &n) && toDouble(n, &a))
    return {make(t, kOpenLower, a, true), Error()};
  if (RE2::FullMatch(in, p.range, &at, &n, nullptr, &m) && toDouble(n, &a) && toDouble(m, &b)) {
    if (a > b) return {nullptr, ErrReversedRange()};
    return {make(t, a, b, at != "@"), Error()};
  }
  return {nullptr, Error("This threshold syntax is not supported: " + std::string(t))};
}

bool Threshold::IsValueOK(double v) const {
  // Written with the alerting comparisons so that NaN, which compares false, is acceptable.
  if (outside) return !(v < lower || v > upper);
  return !(v >= lower && v <= upper);
}

std::string Threshold::String() const {
  return FormatNumber(lower) + " : " + FormatNumber(upper) +
         " , outside: " + (outside ? "true" : "false");
}

}  // namespace verdict
