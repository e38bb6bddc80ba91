// One bound for every duration the worker takes from settings, job payloads and callers, which
// may be any count. The steady clock counts nanoseconds in 64 bits, so a deadline more than
// about 292 years out would overflow; a century is as good as for ever here, and keeps every
// conversion (seconds to milliseconds to nanoseconds, plus now) inside the range.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tessel {

inline constexpr std::chrono::seconds kForever = std::chrono::hours(24 * 365 * 100);

// `seconds` as a duration between 0 and kForever.
inline std::chrono::seconds boundedSeconds(int64_t seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kForever.count()));
}

// `d` between 0 and kForever, in milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds bounded(std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  if (d <= D::zero()) return std::chrono::milliseconds(0);
  // kForever fits every unit down to nanoseconds, so the comparison is made in `d`'s own.
  if (d >= std::chrono::duration_cast<D>(kForever)) return kForever;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace tessel
