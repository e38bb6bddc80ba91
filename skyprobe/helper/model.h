// The Prometheus value model (scalar, vector, matrix) and the decoding of the query API's
// answer envelope into it. Pure functions over a body held by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "verdict/Error.h"

namespace skyprobe::helper {

// A label name and value; the texts live in the QueryResult that holds the sample.
using Label = std::pair<std::string_view, std::string_view>;
// A sample's labels in the order of the answer (names are unique).
using LabelSet = std::span<const Label>;

struct SamplePair {
  int64_t timestamp = 0;  // milliseconds since the Unix epoch
  double value = 0;
};

struct Sample {
  LabelSet metric;
  SamplePair point;
};

struct SampleStream {
  LabelSet metric;
  std::vector<SamplePair> values;
};

enum class ValueType { None, Scalar, Vector, Matrix, String };

// "<ValNone>", "scalar", "vector", "matrix", "string".
std::string_view ValueTypeName(ValueType t);

// One query result; only the member of its kind is filled. Label texts point into storage
// owned by the result, so a result may be moved but not copied.
struct QueryResult {
  QueryResult() = default;
  QueryResult(QueryResult&&) = default;
  QueryResult& operator=(QueryResult&&) = default;

  ValueType type = ValueType::None;
  SamplePair scalar;
  std::vector<Sample> vector;
  std::vector<SampleStream> matrix;

  std::vector<Label> labelStore;             // every sample's labels, one after the other
  std::shared_ptr<const std::string> texts;  // what the label texts point into
};

// Makes a label set read from an answer hold each name once: a name met again keeps its first
// place and takes the last value.
void KeepLastOfRepeatedNames(std::vector<Label>* labels);
// The same for `count` labels in place; returns how many are left.
size_t KeepLastOfRepeatedNames(Label* labels, size_t count);

// Reads a JSON number of seconds as exact milliseconds from its text: further decimals are
// dropped, fewer are padded.
std::pair<int64_t, verdict::Error> ParseTimestamp(std::string_view text);

// Reads a sample value: a decimal number, "NaN", "+Inf" or "-Inf".
std::pair<double, verdict::Error> ParseSampleValue(std::string_view text);

// The "error" text of an API answer's JSON body; empty when the body is not such an answer.
// `body` must have 64 bytes of spare capacity.
std::string ServerErrorText(const std::string& body);

// The error of an answer with an unexpected status code: "bad_response: bad response code
// <status>", followed by ": " and the server's error text when the body has one. `body` as for
// ServerErrorText.
verdict::Error BadResponseCode(int httpStatus, const std::string& body);

// Receives the values of a query answer while it is decoded, in the order of the answer. The
// label texts handed over are valid only during the call. Decoding may still fail after some
// calls (the envelope can come last): then the answer as a whole is the error, and whatever
// the visitor was given does not count.
class ResultVisitor {
 public:
  virtual ~ResultVisitor() = default;
  // Forget everything handed over so far: the decoding starts again from the beginning.
  virtual void Restart() = 0;
  virtual void Scalar(const SamplePair& value) = 0;
  virtual void VectorSample(LabelSet metric, const SamplePair& point) = 0;
  virtual void MatrixSeries(LabelSet metric, std::span<const SamplePair> values) = 0;
  // From now on the decoder holds `bytes` for the answer (its text and its index), which count
  // against what one answer may hold (see AnswerBound in bound.h).
  virtual void Holding(size_t /*bytes*/) {}
};

// Judges an answer of the query API by its HTTP status and envelope and decodes its data,
// handing the values to `visitor` and the result's kind to `type`. `body` must have at least
// 64 bytes of spare capacity (it is parsed in place). Errors carry the texts of the API client
// ("bad_response: ...", "<errorType>: <error>", decoding errors); an answer with an unexpected
// status code names the server's error text when it has one.
verdict::Error DecodeQueryAnswer(int httpStatus, const std::string& body, ValueType* type,
                                 ResultVisitor& visitor);

// The same without the shortcut for plain vector answers (see plainVector.h), which must reach
// the same values: tests and the fuzz target compare the two. `bound`: the most the answer may
// hold, decoded (an answer that needs more is an error).
verdict::Error DecodeQueryAnswerInFull(int httpStatus, const std::string& body, ValueType* type,
                                       ResultVisitor& visitor, size_t bound = SIZE_MAX);

class ByteSource;

// The same for an answer read from `body` as it arrives (a plain vector answer is decoded
// while it comes, see DecodePlainVectorStream); the same values and errors as
// DecodeQueryAnswer on the whole answer. Returns false with a read error of `body` in
// `readErr`; otherwise the answer's own error, if any, is in `decoded`.
bool DecodeQueryAnswerStream(int httpStatus, ByteSource& body, ValueType* type,
                             ResultVisitor& visitor, verdict::Error* decoded, std::string* readErr,
                             size_t bound = SIZE_MAX);

// The same, collecting the values in `out` (which owns copies of the label texts).
verdict::Error DecodeQueryAnswer(int httpStatus, const std::string& body, QueryResult* out);

}  // namespace skyprobe::helper
