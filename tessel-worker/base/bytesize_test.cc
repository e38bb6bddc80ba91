/*
 * Runs parseBytes over a table of good and malformed texts, then checks formatBytes on counts with
 * and without an exact unit.
 */
#include "tessel-worker/base/bytesize.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ByteSize, ParsesAndFormatsSizes) {
  struct {
    const char* text;
    int64_t bytes;
  } sizes[] = {{"", 0},           {"0", 0},       {"max", 0},     {"512M", 512 << 20},
               {"2g", 2LL << 30}, {"1.5K", 1536}, {"4096", 4096}, {"12Q", -1},
               {"-1M", -1},       {"M", -1},      {"1e400", -1}};
  for (const auto& s : sizes) EXPECT_EQ(parseBytes(s.text), s.bytes) << s.text;
  EXPECT_EQ(formatBytes(512 << 20), "512M");
  // 1536 is 1.5K, not a whole number of K, so it stays digits.
  EXPECT_EQ(formatBytes(1536), "1536");
  EXPECT_EQ(formatBytes(2LL << 30), "2G");
}

}  // namespace
}  // namespace tessel
