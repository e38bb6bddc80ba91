// Thresholds in the Nagios range notation ("10", "10:", "~:10", "10:20", "@10:20"). A
// `Threshold` is made only by `NewThreshold` and never changed afterwards, so it may be shared
// between threads; callers hold it through a `ThresholdRef`, where an empty reference means
// "no threshold".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "verdict/Error.h"

namespace verdict {

struct Threshold {
  std::string input;  // the user's text without surrounding white space
  double lower;       // inclusive
  double upper;       // inclusive
  bool outside;       // true: alert outside [lower, upper]; false ("@"): alert inside

  // True when `v` raises no alert under this range; NaN is always acceptable.
  bool IsValueOK(double v) const;
  // Diagnostic text, e.g. "0 : 10 , outside: true".
  std::string String() const;
};

using ThresholdRef = std::shared_ptr<const Threshold>;

// Upper bound of an open upper end ("10:"): the largest finite double.
inline constexpr double kOpenUpper = 1.7976931348623157e308;
// Lower bound of an open lower end ("~:10"): -2^63, the smallest 64-bit integer as a double.
inline constexpr double kOpenLower = -9223372036854775808.0;

// Parses `text`. Blank text gives no threshold and no error; a reversed range gives
// ErrReversedRange(); any other unrecognised text gives a new error naming the trimmed text.
std::pair<ThresholdRef, Error> NewThreshold(std::string_view text);

// The one error for a range whose first number is bigger than its second.
const Error& ErrReversedRange();

}  // namespace verdict
