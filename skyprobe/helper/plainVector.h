// The shortcut for the commonest large answer of the query API: a vector as Prometheus writes
// it ({"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[...]},
// ...]}}, white space allowed, texts without escapes). It is read in one pass over the text,
// with none of the bookkeeping a general JSON parser needs; any other answer is left to the
// general decoder, which reaches the same values. Pure function; any thread.
#pragma once

#include <string_view>

#include "skyprobe/helper/model.h"

namespace skyprobe::helper {

// Hands the samples of `body` to `visitor` and returns true when `body` is such an answer.
// Otherwise returns false, possibly after handing over some samples, which then do not count
// (the visitor is to be restarted). Reads at most `body.size()` bytes.
bool DecodePlainVector(std::string_view body, ResultVisitor& visitor);

// The same on two threads: the samples of the earlier part of `body` go to `first` on this
// thread, those of the rest to `second` on a thread of its own, the parts split where a sample
// ends near the middle. Without such a point, or when no thread can be started, every sample
// goes to `first` (and none to `second`).
bool DecodePlainVectorInTwo(std::string_view body, ResultVisitor& first, ResultVisitor& second);

}  // namespace skyprobe::helper
