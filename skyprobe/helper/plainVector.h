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

}  // namespace skyprobe::helper
