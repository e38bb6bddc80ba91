#include "skyprobe/helper/model.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>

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
  bool syntax = false;
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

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

Failure fromCode(error_code e, std::string_view what) {
  Failure f;
  f.syntax = isSyntaxError(e);
  f.text = f.syntax ? simdjson::error_message(e)
                    : "cannot decode " + std::string(what) + ": " + simdjson::error_message(e);
  return f;
}

Failure semantic(std::string text) { return Failure{false, std::move(text)}; }

template <typename V>
Failure readString(V& v, std::string_view what, std::string* out) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) return fromCode(e, what);
  out->assign(s);
  return {};
}

// Appends one label set to `out->labelStore` and returns how many labels it has in `count`.
template <typename V>
Failure readLabels(V& v, QueryResult* out, size_t* count) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return fromCode(e, "metric");
  std::vector<Label>& store = out->labelStore;
  size_t first = store.size() - *count;
  for (auto field : obj) {
    std::string_view name;
    if (auto e = field.unescaped_key().get(name)) return fromCode(e, "metric");
    std::string_view val;
    if (auto e = field.value().get_string().get(val)) return fromCode(e, "label value");
    bool replaced = false;
    for (size_t i = first; i < store.size(); ++i) {
      if (store[i].first == name) {  // a repeated name keeps the last value
        store[i].second = val;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      store.emplace_back(name, val);
      ++*count;
    }
  }
  return {};
}

template <typename V>
Failure readPair(V& v, SamplePair* pair) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fromCode(e, "sample pair");
  int index = 0;
  for (auto element : arr) {
    od::value item;
    if (auto e = element.get(item)) return fromCode(e, "sample pair");
    if (index == 0) {
      od::json_type t;
      if (auto e = item.type().get(t)) return fromCode(e, "timestamp");
      if (t != od::json_type::number) return semantic("cannot decode timestamp: not a number");
      std::string_view raw = item.raw_json_token();
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' ||
                              raw.back() == '\r')) {
        raw.remove_suffix(1);
      }
      auto [ms, err] = ParseTimestamp(raw);
      if (err) return semantic(err.text());
      pair->timestamp = ms;
    } else if (index == 1) {
      std::string_view text;
      if (auto e = item.get_string().get(text)) return fromCode(e, "sample value");
      auto [value, err] = ParseSampleValue(text);
      if (err) return semantic(err.text());
      pair->value = value;
    } else {
      return semantic("cannot decode sample pair: more than two elements");
    }
    ++index;
  }
  if (index != 2) return semantic("cannot decode sample pair: expected [timestamp, \"value\"]");
  return {};
}

// Points every sample's label set at its part of the label store, now that it has stopped
// growing. `counts` holds the number of labels of each sample, in order.
template <typename T>
void attachLabels(QueryResult* out, std::vector<T>& items, const std::vector<size_t>& counts) {
  size_t offset = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].metric = LabelSet(out->labelStore.data() + offset, counts[i]);
    offset += counts[i];
  }
}

template <typename V>
Failure readVector(V& v, QueryResult* result) {
  std::vector<Sample>* out = &result->vector;
  std::vector<size_t> counts;
  // A sample takes at least 20 bytes of JSON.
  out->reserve(result->labelStore.capacity() / 3);
  counts.reserve(out->capacity());
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fromCode(e, "vector");
  for (auto element : arr) {
    od::object obj;
    if (auto e = element.get_object().get(obj)) return fromCode(e, "vector sample");
    Sample& s = out->emplace_back();
    size_t& count = counts.emplace_back(0);
    bool hasValue = false;
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fromCode(e, "vector sample");
      od::value val;
      if (auto e = field.value().get(val)) return fromCode(e, "vector sample");
      if (key == "metric") {
        if (auto f = readLabels(val, result, &count)) return f;
      } else if (key == "value") {
        if (auto f = readPair(val, &s.point)) return f;
        hasValue = true;
      }
    }
    if (!hasValue) return semantic("cannot decode vector sample: no \"value\"");
  }
  attachLabels(result, *out, counts);
  return {};
}

template <typename V>
Failure readMatrix(V& v, QueryResult* result) {
  std::vector<SampleStream>* out = &result->matrix;
  std::vector<size_t> counts;
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fromCode(e, "matrix");
  for (auto element : arr) {
    od::object obj;
    if (auto e = element.get_object().get(obj)) return fromCode(e, "matrix series");
    SampleStream& s = out->emplace_back();
    size_t& count = counts.emplace_back(0);
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fromCode(e, "matrix series");
      od::value val;
      if (auto e = field.value().get(val)) return fromCode(e, "matrix series");
      if (key == "metric") {
        if (auto f = readLabels(val, result, &count)) return f;
      } else if (key == "values") {
        od::array pairs;
        if (auto e = val.get_array().get(pairs)) return fromCode(e, "matrix values");
        for (auto p : pairs) {
          od::value pv;
          if (auto e = p.get(pv)) return fromCode(e, "matrix values");
          if (auto f = readPair(pv, &s.values.emplace_back())) return f;
        }
      }
    }
  }
  attachLabels(result, *out, counts);
  return {};
}

template <typename V>
Failure readResult(ValueType type, V& v, QueryResult* out) {
  out->type = type;
  switch (type) {
    case ValueType::Scalar:
      return readPair(v, &out->scalar);
    case ValueType::Vector:
      return readVector(v, out);
    case ValueType::Matrix:
      return readMatrix(v, out);
    default:
      out->type = ValueType::None;
      return semantic("unexpected value type \"" + std::string(ValueTypeName(type)) + "\"");
  }
}

// The JSON text of a value, kept to be decoded later.
Failure rawJson(od::value& v, std::string* out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fromCode(e, "result");
  std::string_view raw;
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
Failure readData(od::value& data, QueryResult* out) {
  od::json_type t;
  if (auto e = data.type().get(t)) return fromCode(e, "data");
  if (t == od::json_type::null) return {};
  od::object obj;
  if (auto e = data.get_object().get(obj)) return fromCode(e, "data");
  ValueType type = ValueType::None;
  bool typeSeen = false;
  bool haveResult = false;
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
      if (typeSeen) {
        if (auto f = readResult(type, val, out)) return f;
      } else {
        if (auto f = rawJson(val, &deferred)) return f;
      }
    }
  }
  if (haveResult && deferred.empty()) return {};
  if (type != ValueType::Scalar && type != ValueType::Vector && type != ValueType::Matrix) {
    return semantic("unexpected value type \"" + std::string(ValueTypeName(type)) + "\"");
  }
  if (deferred.empty()) deferred = "null";
  auto copy = std::make_shared<simdjson::padded_string>(deferred);
  auto parser = std::make_shared<od::parser>();
  out->owners.push_back(copy);
  out->owners.push_back(parser);
  od::document doc;
  if (auto e = parser->iterate(*copy).get(doc)) return fromCode(e, "result");
  od::value v;
  if (auto e = doc.get_value().get(v)) {
    return fromCode(e == simdjson::SCALAR_DOCUMENT_AS_VALUE ? simdjson::INCORRECT_TYPE : e,
                    "result");
  }
  return readResult(type, v, out);
}

}  // namespace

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

std::pair<int64_t, verdict::Error> ParseTimestamp(std::string_view text) {
  auto bad = [&] {
    return std::pair<int64_t, verdict::Error>{
        0, verdict::Error("invalid timestamp \"" + std::string(text) + "\"")};
  };
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  size_t dot = t.find('.');
  std::string_view whole = t.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && frac.empty())) return bad();
  for (char c : whole) {
    if (c < '0' || c > '9') return bad();
  }
  for (char c : frac) {
    if (c < '0' || c > '9') return bad();
  }
  int64_t seconds = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (ec != std::errc() || p != whole.data() + whole.size()) return bad();
  int64_t millis = 0;
  for (size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  if (seconds > (std::numeric_limits<int64_t>::max() - millis) / 1000) return bad();
  int64_t total = seconds * 1000 + millis;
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
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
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
  if (ec != std::errc() || p != t.data() + t.size()) return bad("invalid syntax");
  return {negative ? -v : v, {}};
}

std::string ServerErrorText(const std::string& body) {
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
    if (field.unescaped_key().get(key) || field.value().get(val)) return "";
    if (key != "error") continue;
    std::string_view s;
    if (val.get_string().get(s)) return "";
    text.assign(s);
  }
  return text;
}

verdict::Error DecodeQueryAnswer(int httpStatus, const std::string& body, QueryResult* out) {
  *out = QueryResult{};
  bool success = httpStatus / 100 == 2;
  if (!success && httpStatus != 422) {
    std::string text = "bad_response: bad response code " + std::to_string(httpStatus);
    // Prometheus explains a rejected query (400) or an overloaded server (503) in the body.
    std::string serverError = ServerErrorText(body);
    if (!serverError.empty()) text += ": " + serverError;
    return verdict::Error(text);
  }
  if (httpStatus == 204) return {};
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    return verdict::Error("bad_response: answer buffer lacks padding");
  }
  simdjson::padded_string_view json(body.data(), body.size(), body.capacity());
  auto parser = std::make_shared<od::parser>();
  out->owners.push_back(parser);  // label texts are unescaped into its buffers
  // A label costs at least eight bytes of JSON, usually twice that; reserving for the usual
  // case avoids most copies of a growing store.
  out->labelStore.reserve(body.size() / 16);
  od::document doc;
  std::string status, errorType, errorText;
  Failure dataFailure;
  Failure syntax;
  auto run = [&]() -> Failure {
    if (auto e = parser->iterate(json).get(doc)) return fromCode(e, "answer");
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
        if (t == od::json_type::null) continue;
        if (auto f = readString(val, key, target)) {
          f.syntax = true;  // a wrongly typed envelope field makes the envelope undecodable
          return f;
        }
      } else if (key == "data") {
        if (auto f = readData(val, out)) {
          if (f.syntax) return f;
          // Keep going: the envelope decides first whether this answer is an error.
          dataFailure = f;
          *out = QueryResult{};
        }
      }
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return Failure{true, simdjson::error_message(simdjson::TRAILING_CONTENT)};
    }
    return {};
  };
  syntax = run();
  if (syntax) {
    *out = QueryResult{};
    return verdict::Error("bad_response: " + syntax.text);
  }
  bool isError = status == "error";
  if ((httpStatus == 422 && !isError) || (success && isError)) {
    *out = QueryResult{};
    return verdict::Error("bad_response: inconsistent body for response code");
  }
  if (isError) {
    *out = QueryResult{};
    return verdict::Error(errorType + ": " + errorText);
  }
  if (dataFailure) {
    *out = QueryResult{};
    return verdict::Error(dataFailure.text);
  }
  return {};
}

}  // namespace skyprobe::helper
