/*
 * Turns the JSON answer of a Prometheus query into values for a ResultVisitor, or into one error.
 * The buffered entry point tries DecodePlainVector first and, if that declines, restarts the
 * visitor and walks the envelope with simdjson; the streaming one tries its counterpart as bytes
 * arrive and falls back to the same walk. The walk takes the envelope's fields in whatever order
 * they come. Broken JSON ends it at once, while badly shaped data is held back until the status is
 * known. For callers that want a QueryResult, a resultBuilder collects the values and binds the
 * label views in a last step.
 */
#include "skyprobe/helper/model.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "skyprobe/helper/json.h"
#include "skyprobe/helper/plainVector.h"
#include "skyprobe/helper/response.h"

namespace skyprobe::helper {

// Answers are parsed in place: the HTTP client leaves the room the parser reads past the end.
static_assert(kBodyPadding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace od = simdjson::ondemand;

using simdjson::error_code;

// A decoding failure: either the JSON itself is broken (`syntax`), or it is well-formed but
// does not hold what the value model expects.
struct Failure {
  // Decides how far the failure reaches: DecodeQueryAnswerInFull stops at once on a syntax failure
  // inside "data" but keeps reading the envelope after any other.
  bool syntax = false;
  std::string text;
  // A failure counts as one by its text alone, so a Failure built with an empty text would pass
  // for success. This is what lets callers write `if (auto f = read...(...)) return f;`.
  explicit operator bool() const { return !text.empty(); }
};

// The four listed codes mean well-formed JSON of the wrong shape. Any other code, including one
// not foreseen here, counts as broken JSON, which ends the decoding of the whole answer.
bool isSyntaxError(error_code e) {
  switch (e) {
    case simdjson::INCORRECT_TYPE:
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
    case simdjson::NO_SUCH_FIELD:
      return false;
    default:
      return true;
  }
}

// `what` shows up only in semantic failures: a wrong type gives "cannot decode metric: ..." while
// a syntax error gives simdjson's bare message.
Failure fromCode(error_code e, std::string_view what) {
  Failure f;
  f.syntax = isSyntaxError(e);
  f.text = f.syntax ? simdjson::error_message(e)
                    : "cannot decode " + std::string(what) + ": " + simdjson::error_message(e);
  return f;
}

Failure semantic(std::string text) { return Failure{false, std::move(text)}; }

// Copies the text into `out`, so it outlives the parser's buffers. On failure `out` is left as it
// was.
template <typename V>
Failure readString(V& v, std::string_view what, std::string* out) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) return fromCode(e, what);
  out->assign(s);
  return {};
}

using json::hasEscape;
using json::isJsonSpace;
using json::readName;
using json::readText;

// Adds one label set to `labels`; a name met again (also in a repeated "metric") keeps its
// first place and the last value.
template <typename V>
Failure readLabels(V& v, bool plain, std::vector<Label>* labels) {
  // New labels go behind those already in `labels`; the caller clears the vector once per sample,
  // so a second "metric" object in the same sample is merged with the first.
  od::object obj;
  if (auto e = v.get_object().get(obj)) return fromCode(e, "metric");
  for (auto field : obj) {
    od::field f;
    if (auto e = std::move(field).get(f)) return fromCode(e, "metric");
    std::string_view name;
    if (auto e = readName(f, plain, &name)) return fromCode(e, "metric");
    std::string_view val;
    if (auto e = readText(f.value(), plain, &val)) return fromCode(e, "label value");
    labels->emplace_back(name, val);
  }
  // Runs over the whole accumulated vector and not just this object's labels, which is what
  // resolves names repeated across two "metric" objects.
  KeepLastOfRepeatedNames(labels);
  return {};
}

// Reads [timestamp, "value"], telling the two elements apart by position. `pair` may be half
// filled when this fails, so callers drop it then.
template <typename V>
Failure readPair(V& v, bool plain, SamplePair* pair) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fromCode(e, "sample pair");
  int index = 0;
  for (auto element : arr) {
    od::value item;
    if (auto e = element.get(item)) return fromCode(e, "sample pair");
    if (index == 0) {
      // The type is checked first because the raw token below would be taken from a string or an
      // array just as well.
      od::json_type t;
      if (auto e = item.type().get(t)) return fromCode(e, "timestamp");
      if (t != od::json_type::number) return semantic("cannot decode timestamp: not a number");
      // The number's own characters are parsed, not a double made from them, so the milliseconds
      // stay exact. The raw token can carry trailing white space, which ParseTimestamp would
      // refuse, hence the trimming.
      std::string_view raw = item.raw_json_token();
      while (!raw.empty() && isJsonSpace(raw.back())) raw.remove_suffix(1);
      auto [ms, err] = ParseTimestamp(raw);
      if (err) return semantic(err.text());
      pair->timestamp = ms;
    } else if (index == 1) {
      std::string_view text;
      if (auto e = readText(item, plain, &text)) return fromCode(e, "sample value");
      auto [value, err] = ParseSampleValue(text);
      if (err) return semantic(err.text());
      pair->value = value;
    } else {
      return semantic("cannot decode sample pair: more than two elements");
    }
    ++index;
  }
  // Catches short pairs: [] arrives here with index 0 and [1] with index 1. A third element has
  // already failed inside the loop.
  if (index != 2) return semantic("cannot decode sample pair: expected [timestamp, \"value\"]");
  return {};
}

// The decoding of one answer: the visitor and what is reused from sample to sample.
struct decoder {
  // The decoder owns neither the visitor nor `type`; both must outlive it. `labels` and `pairs`
  // keep their capacity when cleared, which spares an allocation for each sample.
  ResultVisitor& visitor;
  ValueType* type;
  bool plain;  // the text being decoded holds no escape
  std::vector<Label> labels;
  std::vector<SamplePair> pairs;
};

// Hands each sample on as soon as its object has been read, so a later broken sample fails the
// answer after earlier ones have reached the visitor.
template <typename V>
Failure readVector(V& v, decoder& d) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fromCode(e, "vector");
  for (auto element : arr) {
    od::object obj;
    if (auto e = element.get_object().get(obj)) return fromCode(e, "vector sample");
    // Clearing reuses the storage that the previous sample's LabelSet pointed into, so a visitor
    // must copy the labels it wants to keep.
    d.labels.clear();
    SamplePair point;
    bool hasValue = false;
    for (auto field : obj) {
      od::field f;
      if (auto e = std::move(field).get(f)) return fromCode(e, "vector sample");
      std::string_view key;
      if (auto e = readName(f, d.plain, &key)) return fromCode(e, "vector sample");
      od::value& val = f.value();
      // Keys other than these two are passed over, the iteration skipping their values. The order
      // of "metric" and "value" does not matter, as the sample goes out after the loop.
      if (key == "metric") {
        if (auto fail = readLabels(val, d.plain, &d.labels)) return fail;
      } else if (key == "value") {
        if (auto fail = readPair(val, d.plain, &point)) return fail;
        hasValue = true;
      }
    }
    // Only "value" is required; a sample without "metric" goes out with an empty label set.
    if (!hasValue) return semantic("cannot decode vector sample: no \"value\"");
    d.visitor.VectorSample(LabelSet(d.labels.data(), d.labels.size()), point);
  }
  return {};
}

// Gathers all pairs of one series before handing it on, so memory grows with the longest series,
// not with the whole matrix.
template <typename V>
Failure readMatrix(V& v, decoder& d) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fromCode(e, "matrix");
  for (auto element : arr) {
    od::object obj;
    if (auto e = element.get_object().get(obj)) return fromCode(e, "matrix series");
    d.labels.clear();
    d.pairs.clear();
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fromCode(e, "matrix series");
      od::value val;
      if (auto e = field.value().get(val)) return fromCode(e, "matrix series");
      if (key == "metric") {
        if (auto fail = readLabels(val, d.plain, &d.labels)) return fail;
      } else if (key == "values") {
        od::array pairs;
        if (auto e = val.get_array().get(pairs)) return fromCode(e, "matrix values");
        for (auto p : pairs) {
          od::value pv;
          if (auto e = p.get(pv)) return fromCode(e, "matrix values");
          // The pair is built in its final place in the vector. When readPair fails, the
          // half-filled last element stays behind, but the series is not handed on.
          if (auto fail = readPair(pv, d.plain, &d.pairs.emplace_back())) return fail;
        }
      }
    }
    // A series without "values" still goes out, with no pairs; there is no check like the one for
    // a vector sample's "value".
    d.visitor.MatrixSeries(LabelSet(d.labels.data(), d.labels.size()), d.pairs);
  }
  return {};
}

// Sets the kind before reading the values, so it can already be set when reading fails.
// DecodeQueryAnswerInFull puts it back to None on its error paths.
template <typename V>
Failure readResult(ValueType type, V& v, decoder& d) {
  *d.type = type;
  switch (type) {
    case ValueType::Scalar: {
      SamplePair p;
      if (auto fail = readPair(v, d.plain, &p)) return fail;
      d.visitor.Scalar(p);
      return {};
    }
    case ValueType::Vector:
      return readVector(v, d);
    case ValueType::Matrix:
      return readMatrix(v, d);
    // Reached for None and String: the names are known to readData, but there is no reader for
    // their values.
    default:
      *d.type = ValueType::None;
      return semantic("unexpected value type \"" + std::string(ValueTypeName(type)) + "\"");
  }
}

// The JSON text of a value, kept to be decoded later.
Failure rawJson(od::value& v, std::string* out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fromCode(e, "result");
  std::string_view raw;
  // Arrays and objects need raw_json() to get the text up to their closing bracket; for a scalar
  // the token is the whole value.
  if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return fromCode(e, "result");
    if (auto e = a.raw_json().get(raw)) return fromCode(e, "result");
  } else if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return fromCode(e, "result");
    if (auto e = o.raw_json().get(raw)) return fromCode(e, "result");
  } else {
    raw = v.raw_json_token();
  }
  out->assign(raw);
  return {};
}

// Decodes the "data" object; null leaves the result without a kind.
Failure readData(od::value& data, decoder& d) {
  od::json_type t;
  if (auto e = data.type().get(t)) return fromCode(e, "data");
  // With "data": null the kind stays None and no error arises, which suits error answers that
  // carry no data.
  if (t == od::json_type::null) return {};
  od::object obj;
  if (auto e = data.get_object().get(obj)) return fromCode(e, "data");
  ValueType type = ValueType::None;
  bool typeSeen = false;
  bool haveResult = false;
  // Empty means nothing was put off. A raw JSON value has at least one character, so a stored
  // "result" cannot be mistaken for none.
  std::string deferred;  // raw "result" met before "resultType"
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return fromCode(e, "data");
    od::value val;
    if (auto e = field.value().get(val)) return fromCode(e, "data");
    if (key == "resultType") {
      std::string name;
      if (auto f = readString(val, "resultType", &name)) return f;
      typeSeen = true;
      if (name == "<ValNone>") {
        type = ValueType::None;
      } else if (name == "scalar") {
        type = ValueType::Scalar;
      } else if (name == "vector") {
        type = ValueType::Vector;
      } else if (name == "matrix") {
        type = ValueType::Matrix;
      } else if (name == "string") {
        type = ValueType::String;
      } else {
        return semantic("unknown value type \"" + name + "\"");
      }
    } else if (key == "result") {
      haveResult = true;
      // Once the type is known the values are decoded straight from the answer. Before that the
      // reader cannot be chosen, so the text is copied and decoded after the loop.
      if (typeSeen) {
        if (auto f = readResult(type, val, d)) return f;
      } else {
        if (auto f = rawJson(val, &deferred)) return f;
      }
    }
  }
  // Here "result" was met after "resultType" and readResult has already handed its values on;
  // going further would decode a "null" in its place.
  if (haveResult && deferred.empty()) return {};
  if (type != ValueType::Scalar && type != ValueType::Vector && type != ValueType::Matrix) {
    return semantic("unexpected value type \"" + std::string(ValueTypeName(type)) + "\"");
  }
  // A missing "result" is treated as null, which the reader's expected type then turns into an
  // ordinary decoding failure.
  if (deferred.empty()) deferred = "null";
  // The copy brings the padding the parser needs, and a second parser is used because the first is
  // still in the middle of the answer. Both live until the values have been handed over, so the
  // label views hold during the visitor's calls.
  simdjson::padded_string copy(deferred);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(copy).get(doc)) return fromCode(e, "result");
  od::value v;
  if (auto e = doc.get_value().get(v)) {
    // A bare scalar such as null or 5 cannot be had as a value from a document. Mapping the code
    // to INCORRECT_TYPE makes it a semantic failure; left alone it would count as broken JSON.
    return fromCode(e == simdjson::SCALAR_DOCUMENT_AS_VALUE ? simdjson::INCORRECT_TYPE : e,
                    "result");
  }
  // Escapes are looked for again in this text alone, so an escape elsewhere in the answer does not
  // slow it down.
  decoder deferredDecoder{d.visitor, d.type, !hasEscape(deferred), {}, {}};
  return readResult(type, v, deferredDecoder);
}

// Collects what a decoding hands over into a QueryResult, copying the label texts.
class resultBuilder : public ResultVisitor {
 public:
  explicit resultBuilder(QueryResult* out) : out_(out) {}

  // Replaces the whole result, its `type` included, so the kind has to be set after a restart, as
  // DecodeQueryAnswer and DecodeQueryAnswerInFull do.
  void Restart() override {
    *out_ = QueryResult{};
    texts_.clear();
    offsets_.clear();
    vectorLabels_.clear();
    matrixLabels_.clear();
  }

  void Scalar(const SamplePair& value) override { out_->scalar = value; }

  void VectorSample(LabelSet metric, const SamplePair& point) override {
    // The label set stays empty until finish(); vectorLabels_ gets one entry per sample, so both
    // vectors share their index.
    out_->vector.push_back(Sample{LabelSet(), point});
    vectorLabels_.push_back(keep(metric));
  }

  void MatrixSeries(LabelSet metric, std::span<const SamplePair> values) override {
    out_->matrix.push_back(SampleStream{LabelSet(), {values.begin(), values.end()}});
    matrixLabels_.push_back(keep(metric));
  }

  // Points the labels at the kept texts, now that nothing is added any more.
  void finish() {
    // The string is moved to the heap before any view is taken. Views into a string held directly
    // in the result could break when the result is moved, since short texts sit inside the string
    // object itself.
    auto texts = std::make_shared<const std::string>(std::move(texts_));
    std::string_view all(*texts);
    std::vector<Label>& store = out_->labelStore;
    store.reserve(offsets_.size());
    for (const auto& [name, value] : offsets_) {
      store.emplace_back(all.substr(name.first, name.second),
                         all.substr(value.first, value.second));
    }
    // The spans are taken once the store is full, as growth would move its elements. Moving the
    // result later keeps the vector's buffer, so they stay valid.
    for (size_t i = 0; i < out_->vector.size(); ++i) {
      out_->vector[i].metric =
          LabelSet(store.data() + vectorLabels_[i].first, vectorLabels_[i].second);
    }
    for (size_t i = 0; i < out_->matrix.size(); ++i) {
      out_->matrix[i].metric =
          LabelSet(store.data() + matrixLabels_[i].first, matrixLabels_[i].second);
    }
    out_->texts = std::move(texts);
  }

 private:
  using range = std::pair<size_t, size_t>;  // first and count

  // Positions are kept instead of views because appending may move the buffer. With "up" already
  // in texts_, adding "job" returns {2, 3}.
  range add(std::string_view text) {
    range r{texts_.size(), text.size()};
    texts_.append(text);
    return r;
  }

  // Copies the label texts; returns where the labels are in the store to be.
  range keep(LabelSet metric) {
    range r{offsets_.size(), metric.size()};
    // The two add() calls may run in either order. That does no harm, since each range records
    // where its own text went.
    for (const auto& [name, value] : metric) offsets_.emplace_back(add(name), add(value));
    return r;
  }

  QueryResult* out_;
  std::string texts_;
  std::vector<std::pair<range, range>> offsets_;  // each label's name and value in texts_
  std::vector<range> vectorLabels_;               // each sample's labels in the store
  std::vector<range> matrixLabels_;               // each series' labels in the store
};

// Hands on everything but the first vector sample, which its visitor has been given already.
class withoutFirstSample : public ResultVisitor {
 public:
  // Holds a reference, so the wrapped visitor must outlive this object. For an answer with samples
  // A and B, the wrapped visitor gets just B from this pass.
  explicit withoutFirstSample(ResultVisitor& to) : to_(to) {}
  void Restart() override {
    skipped_ = false;
    to_.Restart();
  }
  void Scalar(const SamplePair& value) override { to_.Scalar(value); }
  void VectorSample(LabelSet metric, const SamplePair& point) override {
    if (skipped_) to_.VectorSample(metric, point);
    skipped_ = true;
  }
  void MatrixSeries(LabelSet metric, std::span<const SamplePair> values) override {
    to_.MatrixSeries(metric, values);
  }
  void Holding(size_t bytes) override { to_.Holding(bytes); }

 private:
  ResultVisitor& to_;
  bool skipped_ = false;
};

}  // namespace

void KeepLastOfRepeatedNames(std::vector<Label>* labels) {
  labels->resize(KeepLastOfRepeatedNames(labels->data(), labels->size()));
}

// The common case costs one pass and no allocation. Otherwise, for a=1, b=2, a=3, the order
// becomes 0, 2, 1; place 0 takes the value 3, place 2 is dropped, and a=3, b=2 remain.
size_t KeepLastOfRepeatedNames(Label* labels, size_t count) {
  // Names in strictly ascending order, as Prometheus sends them, cannot repeat.
  bool ascending = true;
  // The test is strict, so two equal neighbours also end it. Empty names go through the full
  // comparison, as they have no first byte to look at.
  for (size_t i = 1; i < count && ascending; ++i) {
    std::string_view a = labels[i - 1].first, b = labels[i].first;
    // Mostly the first byte decides.
    ascending = !a.empty() && !b.empty() && a[0] != b[0]
                    ? static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0])
                    : a < b;
  }
  if (ascending) return count;
  // In name order (places of one name in answer order), the first place of each name takes
  // the value of its last; then the first places are kept in the answer's order. n log n, also
  // for hostile answers with many thousands of labels in any order.
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  // Stability matters: within one name the places stay in answer order, so the last of a run is
  // the last one in the answer.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return labels[a].first < labels[b].first; });
  std::vector<bool> first(count);
  for (size_t i = 0; i < count;) {
    size_t last = i;
    while (last + 1 < count && labels[order[last + 1]].first == labels[order[i]].first) ++last;
    first[order[i]] = true;
    labels[order[i]].second = labels[order[last]].second;
    i = last + 1;
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    // `kept` is never ahead of `i`, so moving labels down in place overwrites nothing still to be
    // read.
    if (first[i]) labels[kept++] = labels[i];
  }
  return kept;
}

std::string_view ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::Scalar:
      return "scalar";
    case ValueType::Vector:
      return "vector";
    case ValueType::Matrix:
      return "matrix";
    case ValueType::String:
      return "string";
    default:
      return "<ValNone>";
  }
}

// Works on whole seconds and milliseconds apart, with no floating point. "1.5" gives 1500,
// "1.2345" gives 1234 and "-0.5" gives -500. Exponents, a leading "+", ".5" and "1." are refused.
std::pair<int64_t, verdict::Error> ParseTimestamp(std::string_view text) {
  auto bad = [&] {
    return std::pair<int64_t, verdict::Error>{
        0, verdict::Error("invalid timestamp \"" + std::string(text) + "\"")};
  };
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
  size_t i = 0;
  bool negative = !text.empty() && text.front() == '-';
  if (negative) ++i;
  if (!digit(i)) return bad();
  int64_t seconds = 0;
  for (; digit(i); ++i) {
    seconds = seconds * 10 + (text[i] - '0');
    // Checked after every digit: `seconds` is at most kMaxSeconds before the next step, so
    // multiplying by ten and adding a digit cannot overflow.
    if (seconds > kMaxSeconds) return bad();
  }
  int64_t millis = 0;
  if (i < text.size()) {
    if (text[i] != '.' || !digit(i + 1)) return bad();
    int taken = 0;
    for (++i; digit(i); ++i) {
      // Digits past the third are still checked for being digits but dropped, which cuts toward
      // zero and does not round.
      if (taken < 3) {
        millis = millis * 10 + (text[i] - '0');
        ++taken;
      }
    }
    if (i != text.size()) return bad();
    // Pads to three places: ".5" has taken one digit, so 5 becomes 500.
    for (; taken < 3; ++taken) millis *= 10;
  }
  // The seconds alone may fit while the sum does not: 9223372036854775 seconds fit with .807 but
  // not with .808.
  if (seconds > (std::numeric_limits<int64_t>::max() - millis) / 1000) return bad();
  int64_t total = seconds * 1000 + millis;
  // The sign goes on last. With "-0.5" the seconds are 0 and could not carry it.
  return {negative ? -total : total, {}};
}

std::pair<double, verdict::Error> ParseSampleValue(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::pair<double, verdict::Error>{
        0, verdict::Error("strconv.ParseFloat: parsing \"" + std::string(text) +
                          "\": " + std::string(why))};
  };
  std::string_view t = text;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no "+". A second sign, as in "+-1", then
  // fails the check for a first digit.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Lowers `a` alone, so `b` has to be given in lower case.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  };
  if (iequals(t, "inf") || iequals(t, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return {negative ? -inf : inf, {}};
  }
  if (iequals(t, "nan")) {
    // A size difference means a sign was removed: "NaN" is accepted in any case, "-NaN" and "+NaN"
    // are not.
    if (t.size() != text.size()) return bad("invalid syntax");
    return {std::numeric_limits<double>::quiet_NaN(), {}};
  }
  // Digits and a point must come first: from_chars would also accept "nan(...)" and such.
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t.front())) || t.front() == '.')) {
    return bad("invalid syntax");
  }
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return bad("value out of range");
  // The whole text must be used up, so "1x" is refused although from_chars reads the 1.
  if (ec != std::errc() || p != t.data() + t.size()) return bad("invalid syntax");
  return {negative ? -v : v, {}};
}

std::string ServerErrorText(const std::string& body) {
  // The parser reads past the end of the text, so a body without that room is not parsed and gives
  // no error text.
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) return "";
  simdjson::padded_string_view json(body.data(), body.size(), body.capacity());
  od::parser parser;
  od::document doc;
  od::object obj;
  if (parser.iterate(json).get(doc) || doc.get_object().get(obj)) return "";
  std::string text;
  for (auto field : obj) {
    std::string_view key;
    od::value val;
    // Any failure returns an empty text, even after an "error" field was read, so a damaged body
    // adds nothing to the message. With several "error" fields the last one stands.
    if (field.unescaped_key().get(key) || field.value().get(val)) return "";
    if (key != "error") continue;
    std::string_view s;
    if (val.get_string().get(s)) return "";
    text.assign(s);
  }
  return text;
}

// Status 400 with the server text "parse error" gives "bad_response: bad response code 400: parse
// error"; without a server text the message ends after the number.
verdict::Error BadResponseCode(int httpStatus, const std::string& body) {
  std::string text = "bad_response: bad response code " + std::to_string(httpStatus);
  // Prometheus explains a rejected query (400) or an overloaded server (503) in the body.
  std::string serverError = ServerErrorText(body);
  if (!serverError.empty()) text += ": " + serverError;
  return verdict::Error(text);
}

verdict::Error DecodeQueryAnswer(int httpStatus, const std::string& body, ValueType* type,
                                 ResultVisitor& visitor) {
  *type = ValueType::None;
  // The shortcut is tried just for 2xx answers with a body and enough padding. Everything else,
  // errors included, is judged by the full decoding.
  if (httpStatus / 100 == 2 && httpStatus != 204 &&
      body.capacity() >= body.size() + simdjson::SIMDJSON_PADDING) {
    if (DecodePlainVector(body, visitor)) {
      *type = ValueType::Vector;
      return {};
    }
    // The shortcut may have handed over samples before giving up; without the restart the full
    // decoding would deliver them a second time.
    visitor.Restart();
  }
  return DecodeQueryAnswerInFull(httpStatus, body, type, visitor);
}

verdict::Error DecodeQueryAnswerInFull(int httpStatus, const std::string& body, ValueType* type,
                                       ResultVisitor& visitor, size_t bound) {
  *type = ValueType::None;
  bool success = httpStatus / 100 == 2;
  // 422 goes on to the envelope like a 2xx, because its error type and text come from there.
  if (!success && httpStatus != 422) {
    return BadResponseCode(httpStatus, body);
  }
  if (httpStatus == 204) return {};
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    return verdict::Error("bad_response: answer buffer lacks padding");
  }
  // SIZE_MAX stands for no bound. Otherwise the size is charged before parsing, so an answer over
  // the bound is refused before any value is handed over. `bound - left` is the part taken.
  if (bound != SIZE_MAX) {
    size_t left = bound;
    if (auto err = json::TakeDecodingSize(body, &left))
      return verdict::Error("bad_response: " + err.text());
    visitor.Holding(bound - left);
  }
  simdjson::padded_string_view json(body.data(), body.size(), body.capacity());
  od::parser parser;
  // Escapes are rare: one look at the whole answer spares a look at each of its texts.
  decoder d{visitor, type, !hasEscape(body), {}, {}};
  od::document doc;
  std::string status, errorType, errorText;
  Failure dataFailure;
  // Whatever this returns is reported as a broken answer, regardless of its `syntax` flag. A
  // semantic failure in "data" is put into dataFailure instead.
  auto run = [&]() -> Failure {
    if (auto e = parser.iterate(json).get(doc)) return fromCode(e, "answer");
    od::object obj;
    if (auto e = doc.get_object().get(obj)) {
      return Failure{true, std::string("cannot decode answer: ") + simdjson::error_message(e)};
    }
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fromCode(e, "answer");
      od::value val;
      if (auto e = field.value().get(val)) return fromCode(e, "answer");
      std::string* target = key == "status"      ? &status
                            : key == "errorType" ? &errorType
                            : key == "error"     ? &errorText
                                                 : nullptr;
      if (target) {
        od::json_type t;
        if (auto e = val.type().get(t)) return fromCode(e, key);
        // A null envelope field is treated like a missing one and leaves the text empty.
        if (t == od::json_type::null) continue;
        if (auto f = readString(val, key, target)) {
          f.syntax = true;  // a wrongly typed envelope field makes the envelope undecodable
          return f;
        }
      } else if (key == "data") {
        if (auto f = readData(val, d)) {
          if (f.syntax) return f;
          // Keep going: the envelope decides first whether this answer is an error.
          dataFailure = f;
        }
      }
    }
    // After the object's end the parser must have nothing left. Text behind it, as in `{} x`,
    // makes the whole answer an error even though its values have been read.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return Failure{true, simdjson::error_message(simdjson::TRAILING_CONTENT)};
    }
    return {};
  };
  Failure syntax = run();
  if (syntax) {
    *type = ValueType::None;
    return verdict::Error("bad_response: " + syntax.text);
  }
  // The status code and the envelope must agree: 200 with "error" and 422 with anything else are
  // both inconsistent. A 2xx answer without "status" passes.
  bool isError = status == "error";
  if ((httpStatus == 422 && !isError) || (success && isError)) {
    *type = ValueType::None;
    return verdict::Error("bad_response: inconsistent body for response code");
  }
  // Only a 422 gets here, as a 2xx with "error" has returned above. This comes before dataFailure,
  // so the server's own error wins over a complaint about its data.
  if (isError) {
    *type = ValueType::None;
    return verdict::Error(errorType + ": " + errorText);
  }
  if (dataFailure) {
    *type = ValueType::None;
    return verdict::Error(dataFailure.text);
  }
  return {};
}

bool DecodeQueryAnswerStream(int httpStatus, ByteSource& body, ValueType* type,
                             ResultVisitor& visitor, verdict::Error* decoded, std::string* readErr,
                             size_t bound) {
  *type = ValueType::None;
  *decoded = {};
  // Receives the answer's text for the full decoding, which refuses it unless its capacity leaves
  // the parser's padding.
  std::string whole;
  if (httpStatus / 100 == 2 && httpStatus != 204) {
    bool repeatsOne = false;
    switch (DecodePlainVectorStream(body, visitor, &whole, &repeatsOne, readErr)) {
      case StreamOutcome::taken:
        *type = ValueType::Vector;
        return true;
      // False stands for a failed read alone. An answer that was read but is faulty returns true
      // with its error in `decoded`.
      case StreamOutcome::readError:
        return false;
      case StreamOutcome::tooLarge:
        *decoded = verdict::Error("bad_response: " +
                                  std::string(simdjson::error_message(simdjson::CAPACITY)));
        return true;
      case StreamOutcome::notPlain:
        break;
    }
    // No Restart is sent before this second pass, so a sample the visitor already has must be held
    // back by the wrapper or it would count twice.
    if (repeatsOne) {
      withoutFirstSample rest(visitor);
      *decoded = DecodeQueryAnswerInFull(httpStatus, whole, type, rest, bound);
    } else {
      *decoded = DecodeQueryAnswerInFull(httpStatus, whole, type, visitor, bound);
    }
    return true;
  }
  // Error statuses and 204 skip the streaming decoder: the text is read to its end and judged as a
  // whole.
  if (!ReadToEnd(body, &whole, readErr)) return false;
  *decoded = DecodeQueryAnswerInFull(httpStatus, whole, type, visitor, bound);
  return true;
}

verdict::Error DecodeQueryAnswer(int httpStatus, const std::string& body, QueryResult* out) {
  *out = QueryResult{};
  resultBuilder builder(out);
  verdict::Error err = DecodeQueryAnswer(httpStatus, body, &out->type, builder);
  // An error clears values collected before it. On success finish() is required, since until then
  // all label sets are empty.
  if (err) {
    *out = QueryResult{};
  } else {
    builder.finish();
  }
  return err;
}

}  // namespace skyprobe::helper
