// Judges a value against an optional warning and an optional critical threshold.
// Read-only once built; safe to use from several threads.
#pragma once

#include "verdict/States.h"
#include "verdict/Threshold.h"

namespace verdict {

struct Evaluator {
  ThresholdRef warning;   // empty: no warning range
  ThresholdRef critical;  // empty: no critical range

  // Critical when the critical range alerts, else Warning when the warning range alerts,
  // else OK. Never Unknown.
  const State& Evaluate(double v) const;
};

}  // namespace verdict
