// libFuzzer target: threshold text from the command line, and number text for any double.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "verdict/Number.h"
#include "verdict/Threshold.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkNumber(double v) {
  const std::string s = verdict::FormatNumber(v);
  if (std::isnan(v)) return check(s == "NaN");
  if (std::isinf(v)) return check(s == (v > 0 ? "+Inf" : "-Inf"));
  check(s.find_first_not_of("-0123456789.") == std::string::npos);
  double back = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
  check(ec == std::errc() && end == s.data() + s.size() && back == v &&
        std::signbit(back) == std::signbit(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [t, err] = verdict::NewThreshold(text);
  check(!(t && err));
  if (t) {
    check(!t->input.empty() && text.find(t->input) != std::string_view::npos);
    check(std::isfinite(t->lower) && std::isfinite(t->upper));
    check(t->IsValueOK(NAN));
    // "N:M" is never reversed ("-5" and "~:N" may be: 0..-5 accepts nothing).
    const size_t colon = t->input.find(':');
    if (t->input[0] != '~' && colon != std::string::npos && colon + 1 < t->input.size())
      check(t->lower <= t->upper);
    // The bounds of a proper range are in it; alerting is the opposite of accepting.
    if (t->lower <= t->upper)
      check(t->IsValueOK(t->lower) == t->outside && t->IsValueOK(t->upper) == t->outside);
    (void)t->String();
    checkNumber(t->lower);
    checkNumber(t->upper);
  } else if (err && !(err == verdict::ErrReversedRange())) {
    check(err.text().rfind("This threshold syntax is not supported: ", 0) == 0);
  }
  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    checkNumber(v);
  }
  return 0;
}
