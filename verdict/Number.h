// Number text shared by thresholds and performance data. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>

namespace verdict {

// The shortest decimal text that reads back as `v`, in plain notation without exponent:
// 3 -> "3", 1e-7 -> "0.0000001", 1e21 -> "1" and 21 zeros. NaN -> "NaN", infinities ->
// "+Inf" and "-Inf".
std::string FormatNumber(double v);

// FormatNumber(v) appended to `out`.
void AppendNumber(std::string& out, double v);

// The longest text FormatNumber makes ("-0." and 323 zeros before 17 digits, or 309 digits).
inline constexpr size_t kMaxNumberText = 352;

// FormatNumber(v) written at `at`, which has room for kMaxNumberText bytes; returns its end.
char* WriteNumber(char* at, double v);

}  // namespace verdict
