/*
 * An empty threshold reference is skipped before its call, leaving OK as the fallback.
 */
#include "verdict/Evaluator.h"

namespace verdict {

const State& Evaluator::Evaluate(double v) const {
  if (critical && !critical->IsValueOK(v)) return Critical;
  if (warning && !warning->IsValueOK(v)) return Warning;
  return OK;
}

}  // namespace verdict
