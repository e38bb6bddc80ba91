/*
 * Builds an Evaluator from each row's threshold texts and compares the state it returns for one
 * value. The rows cover absent thresholds, values on either side of the ranges, and infinite and
 * NaN values.
 */
#include "verdict/Evaluator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace verdict {
namespace {

// A parse error is reported with its text but doesn't stop the test; the reference is returned
// either way.
ThresholdRef T(const char* text) {
  auto [t, err] = NewThreshold(text);
  EXPECT_FALSE(err) << text;
  return t;
}

TEST(Evaluator, CriticalFirstThenWarning) {
  struct Case {
    const char* warn;  // nullptr: absent
    const char* crit;
    double value;
    State want;
  } cases[] = {
      {"10", "20", 5, OK},
      {"10", "20", 15, Warning},
      {"10", "20", 25, Critical},
      {"10", "20", -1, Critical},  // below both ranges
      {nullptr, "@0:0", 0, Critical},
      {nullptr, "@0:0", 1, OK},
      {"@0:0", nullptr, 0, Warning},
      {"20", "10", 15, Critical},  // overlapping ranges: critical wins
      {nullptr, nullptr, 1e300, OK},
      {nullptr, nullptr, -INFINITY, OK},
      {"10", "20", NAN, OK},
      {"@0:100", "@0:100", NAN, OK},
      {"10:", "~:-5", NAN, OK},
  };
  for (const Case& c : cases) {
    Evaluator e{c.warn ? T(c.warn) : nullptr, c.crit ? T(c.crit) : nullptr};
    EXPECT_EQ(e.Evaluate(c.value), c.want)
        << (c.warn ? c.warn : "-") << " " << (c.crit ? c.crit : "-") << " " << c.value;
  }
}

}  // namespace
}  // namespace verdict
