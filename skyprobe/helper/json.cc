#include "skyprobe/helper/json.h"

#include <cstring>

namespace skyprobe::helper::json {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool hasEscape(std::string_view s) { return std::memchr(s.data(), '\\', s.size()) != nullptr; }

simdjson::error_code readText(od::value& v, bool plain, std::string_view* out) {
  std::string_view token = v.raw_json_token();  // from the opening quote to the next token
  while (!token.empty() && isJsonSpace(token.back())) token.remove_suffix(1);
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    std::string_view text = token.substr(1, token.size() - 2);
    if (plain || !hasEscape(text)) {
      od::raw_json_string raw;
      if (auto e = v.get_raw_json_string().get(raw)) return e;
      *out = text;
      return simdjson::SUCCESS;
    }
  }
  return v.get_string().get(*out);
}

simdjson::error_code readName(od::field& f, bool plain, std::string_view* out) {
  const char* begin = f.key().raw();  // just after the opening quote
  const char* end = f.value().raw_json_token().data();
  while (end > begin && isJsonSpace(end[-1])) --end;
  if (end > begin && end[-1] == ':') --end;
  while (end > begin && isJsonSpace(end[-1])) --end;
  if (end > begin && end[-1] == '"') {
    std::string_view name(begin, static_cast<size_t>(end - 1 - begin));
    if (plain || !hasEscape(name)) {
      *out = name;
      return simdjson::SUCCESS;
    }
  }
  return f.unescaped_key().get(*out);
}

verdict::Error CodeError(simdjson::error_code e, std::string_view what) {
  return verdict::Error("cannot decode " + std::string(what) + ": " + simdjson::error_message(e));
}

bool IsNull(od::value& v) {
  od::json_type t;
  return !v.type().get(t) && t == od::json_type::null;
}

verdict::Error ReadText(od::value& v, std::string_view what, std::string* out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return CodeError(e, what);
  if (t == od::json_type::null) return {};
  std::string_view s;
  if (auto e = readText(v, false, &s)) return CodeError(e, what);
  out->assign(s);
  return {};
}

size_t DecodingSize(std::string_view body) {
  size_t tokens = 0;
  bool afterToken = false;
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    char c = *p++;
    switch (c) {
      case '"': {
        ++tokens;
        afterToken = false;
        // Texts make up most of an answer: their end is searched for, not walked to. A quote
        // ends the text unless an odd run of backslashes stands before it.
        for (;;) {
          auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
          if (!quote) return body.size() + 4 * tokens;
          const char* q = quote;
          while (q > p && q[-1] == '\\') --q;
          p = quote + 1;
          if ((quote - q) % 2 == 0) break;
        }
        break;
      }
      case '{':
      case '}':
      case '[':
      case ']':
      case ':':
      case ',':
        ++tokens;
        afterToken = false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        afterToken = false;
        break;
      default:
        // The first byte of a number or literal.
        if (!afterToken) ++tokens;
        afterToken = true;
    }
  }
  return body.size() + 4 * tokens;
}

verdict::Error TakeDecodingSize(std::string_view body, size_t* budget) {
  // No body holds more tokens than bytes: one that fits in half the budget even so is not
  // counted through.
  size_t size = body.size() <= *budget / 10 ? 5 * body.size() : DecodingSize(body);
  if (size > *budget) {
    return verdict::Error(
        "the answer holds too many JSON values to be decoded within twice the "
        "body size limit");
  }
  *budget -= size;
  return {};
}

}  // namespace skyprobe::helper::json
