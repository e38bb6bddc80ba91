// Number text shared by thresholds and performance data. Pure functions, any thread.
#pragma once

#include <string>

namespace verdict {

// The shortest decimal text that reads back as `v`, in plain notation without exponent:
// 3 -> "3", 1e-7 -> "0.0000001", 1e21 -> "1" and 21 zeros. NaN -> "NaN", infinities ->
// "+Inf" and "-Inf".
std::string FormatNumber(double v);

// FormatNumber(v) appended to `out`, without a temporary text.
void AppendNumber(std::string& out, double v);

}  // namespace verdict
