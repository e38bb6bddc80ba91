// Byte sizes as settings and messages write them: "512M", "2G", "1.5K" or a plain number of
// bytes, in powers of 1024.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// "512M", "1G", "1536K" or the number of bytes: the largest unit that divides it.
std::string formatBytes(int64_t bytes);
// Parses "512M", "2G", "100000", "1.5G" (K, M, G, T; powers of 1024); -1 when malformed; 0 for
// empty, "0", "max" or "off".
int64_t parseBytes(const std::string& text);

}  // namespace tessel
