// The shortcut for the commonest large answer of the query API: a vector as Prometheus writes
// it ({"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[...]},
// ...]}}, white space allowed, texts without escapes). It is read in one pass over the text,
// with none of the bookkeeping a general JSON parser needs; any other answer is left to the
// general decoder, which reaches the same values. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "skyprobe/helper/model.h"
#include "skyprobe/helper/response.h"

namespace skyprobe::helper {

// Hands the samples of `body` to `visitor` and returns true when `body` is such an answer.
// Otherwise returns false, possibly after handing over some samples, which then do not count
// (the visitor is to be restarted). Reads at most `body.size()` bytes.
bool DecodePlainVector(std::string_view body, ResultVisitor& visitor);

// How DecodePlainVectorStream ended.
enum class StreamOutcome {
  taken,      // a plain vector answer: every sample was handed over
  notPlain,   // not one: the general decoder is to read the answer that `rest` holds
  readError,  // reading `body` failed
  tooLarge,   // larger than the general decoder takes
};

// The same for an answer read from `body` as it arrives: each sample is handed to `visitor`
// as soon as its text is in, through a small buffer reused from sample to sample, so that the
// answer is never held whole. When it turns out not to be a plain vector answer (or is cut
// short), the rest of `body` is read and `rest` gets a text that the general decoder reads as
// it would the whole answer, apart from the samples already handed over: the whole answer
// when there are none, otherwise its envelope up to the samples followed by the text from the
// last sample handed over on, which is thus handed over once more (`*repeatsOne`). `rest`
// keeps kBodyPadding spare bytes. A read error is left in `err`.
StreamOutcome DecodePlainVectorStream(ByteSource& body, ResultVisitor& visitor, std::string* rest,
                                      bool* repeatsOne, std::string* err);

}  // namespace skyprobe::helper
