/*
 * Converts byte counts to short texts and back, scaling by a power of 1024 picked from the
 * suffix's position.
 */
#include "tessel-worker/base/bytesize.h"

#include <charconv>
#include <cmath>

namespace tessel {

std::string formatBytes(int64_t bytes) {
  static const char* units[] = {"T", "G", "M", "K"};
  for (int i = 0; i < 4; ++i) {
    int64_t unit = int64_t{1} << (10 * (4 - i));
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + units[i];
  }
  return std::to_string(bytes);
}

int64_t parseBytes(const std::string& text) {
  if (text.empty() || text == "0" || text == "max" || text == "off") return 0;
  std::string num = text;
  int shift = 0;
  char last = num.back();
  if (last >= 'a' && last <= 'z') last = static_cast<char>(last - 'a' + 'A');
  const std::string suffixes = "KMGT";
  auto at = suffixes.find(last);
  if (at != std::string::npos) {
    shift = 10 * static_cast<int>(at + 1);
    num.pop_back();
  }
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The form !(v >= 0) also refuses NaN, which from_chars accepts as a number; a lone "M" leaves
  // num empty and ends here too.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || !(v >= 0) ||
      !std::isfinite(v)) {
    return -1;
  }
  double bytes = std::ldexp(v, shift);
  // 2^63 is about 9.223e18, so this stops just short of where the cast to int64_t would overflow.
  if (bytes >= 9.2e18) return -1;
  return static_cast<int64_t>(bytes);
}

}  // namespace tessel
