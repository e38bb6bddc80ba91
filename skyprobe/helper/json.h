// Reading the JSON answers of the rules and targets endpoints into records: one document
// object walked field by field, text fields, label objects, and the error texts those
// decoders share ("cannot decode <what>: <reason>"). The query answer has a faster decoder
// of its own (model.h). Pure functions over a body held by the caller; any thread.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>

#include "verdict/Error.h"

namespace skyprobe::helper::json {

namespace od = simdjson::ondemand;

// The raw texts of an answer, without simdjson's copy into a buffer of its own (as large as
// the answer's texts together) where they hold no escape.
bool hasEscape(std::string_view s);
bool isJsonSpace(char c);

// A string value's text. Texts without escapes are taken from the answer as they are (the
// parser has checked the whole answer's UTF-8 and control characters); only texts with escapes
// are unescaped, into the parser's buffer. `plain`: the answer holds no escape at all.
simdjson::error_code readText(od::value& v, bool plain, std::string_view* out);

// A field's name, taken from the answer as it is unless it holds escapes. The value is not
// read yet: the name ends at the last quote before the value's ":".
simdjson::error_code readName(od::field& f, bool plain, std::string_view* out);

// "cannot decode <what>: <simdjson's message>".
verdict::Error CodeError(simdjson::error_code e, std::string_view what);

// Whether `v` is JSON null.
bool IsNull(od::value& v);

// Reads a text value into `out`; null leaves it as it is.
verdict::Error ReadText(od::value& v, std::string_view what, std::string* out);

// Calls fn(key, value) for each field of `obj` in order until fn returns an error; a broken
// field is an error about `field`.
template <typename Fn>
verdict::Error ForEachFieldOf(od::object& obj, std::string_view field, Fn&& fn) {
  for (auto result : obj) {
    od::field f;
    if (auto e = std::move(result).get(f)) return CodeError(e, field);
    std::string_view key;
    if (auto e = readName(f, false, &key)) return CodeError(e, field);
    if (auto err = fn(key, f.value())) return err;
  }
  return {};
}

// The same for the object `v`; a value that is not an object is an error about `object`.
template <typename Fn>
verdict::Error ForEachField(od::value& v, std::string_view object, std::string_view field,
                            Fn&& fn) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return CodeError(e, object);
  return ForEachFieldOf(obj, field, fn);
}

// Calls fn(element) for each element of the array `v` until fn returns an error.
template <typename Fn>
verdict::Error ForEachElement(od::value& v, std::string_view what, Fn&& fn) {
  od::array list;
  if (auto e = v.get_array().get(list)) return CodeError(e, what);
  for (auto element : list) {
    od::value item;
    if (auto e = element.get(item)) return CodeError(e, what);
    if (auto err = fn(item)) return err;
  }
  return {};
}

// Calls fn(name, value) for each label of an object of texts, in order; null holds none.
template <typename Fn>
verdict::Error ForEachLabel(od::value& v, std::string_view what, Fn&& fn) {
  if (IsNull(v)) return {};
  return ForEachField(v, what, what, [&](std::string_view name, od::value& val) {
    std::string value;
    if (auto err = ReadText(val, what, &value)) return err;
    fn(name, std::move(value));
    return verdict::Error{};
  });
}

// What decoding `body` in full holds: the body and the decoder's index of it, 4 bytes for
// each JSON token (bracket, comma, colon, string, number or literal).
size_t DecodingSize(std::string_view body);

// Takes DecodingSize(body) from `*budget` (the bytes an answer may hold, see AnswerBound); an
// error when it does not fit. Cheap for bodies that fit whatever they hold.
verdict::Error TakeDecodingSize(std::string_view body, size_t* budget);

// Parses `body` (which has simdjson's padding as spare capacity) as one object, handing each
// field to fn(key, value) as ForEachField does; `what` names the document in errors. Content
// after the object is an error. With `budget`, what the decoding holds is taken from it first.
template <typename Fn>
verdict::Error DecodeObject(const std::string& body, std::string_view what, Fn&& fn,
                            size_t* budget = nullptr) {
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    return verdict::Error("answer buffer lacks padding");
  }
  if (budget) {
    if (auto err = TakeDecodingSize(body, budget)) {
      return verdict::Error("cannot decode " + std::string(what) + ": " + err.text());
    }
  }
  simdjson::padded_string_view text(body.data(), body.size(), body.capacity());
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(text).get(doc)) return CodeError(e, what);
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return CodeError(e, what);
  if (auto err = ForEachFieldOf(obj, what, fn)) return err;
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return CodeError(simdjson::TRAILING_CONTENT, what);
  }
  return {};
}

}  // namespace skyprobe::helper::json
