#include "skyprobe/helper/plainVector.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace skyprobe::helper {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsToken(char c) {
  return isSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// Reads the text of one answer front to back. Every method consumes what it accepts (after
// optional white space) and returns false, consuming something or nothing, when the text does
// not go on as asked.
class reader {
 public:
  explicit reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes and control characters, in valid UTF-8: its text is the value.
  bool text(std::string_view* out) {
    if (!take('"')) return false;
    const char* start = p_;
    bool ascii = true;
    for (;;) {
      if (end_ - p_ >= 8) {
        // Eight bytes at a time up to the first that is not plain printable ASCII.
        uint64_t w;
        std::memcpy(&w, p_, 8);
        uint64_t special = notPlain(w);
        if (special == 0) {
          p_ += 8;
          continue;
        }
        p_ += __builtin_ctzll(special) / 8;
      } else if (p_ == end_) {
        return false;
      }
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      ++p_;
    }
    *out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return ascii || simdjson::validate_utf8(out->data(), out->size());
  }

  // The string `want`, then a colon.
  bool key(std::string_view want) {
    std::string_view k;
    return text(&k) && k == want && take(':');
  }

  // A scalar: everything up to the next white space, structural character or quote, as a
  // general JSON parser delimits it.
  std::string_view token() {
    skipSpace();
    const char* start = p_;
    while (p_ != end_ && !endsToken(*p_)) ++p_;
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  // A byte of `w` flagged (its top bit) when it is a quote, a backslash, a control character
  // or not ASCII; the lowest flag is exact, the ones above it may be false alarms.
  static uint64_t notPlain(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x; };
    return (zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w) |
            w) &
           kHigh;
  }

  const char* p_;
  const char* end_;
};

// One sample: {"metric":{...},"value":[<timestamp>,"<value>"]}.
bool readSample(reader& r, std::vector<Label>* labels, SamplePair* point) {
  labels->clear();
  if (!(r.take('{') && r.key("metric") && r.take('{'))) return false;
  if (!r.take('}')) {
    do {
      std::string_view name, value;
      if (!(r.text(&name) && r.take(':') && r.text(&value))) return false;
      labels->emplace_back(name, value);
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  KeepLastOfRepeatedNames(labels);
  if (!(r.take(',') && r.key("value") && r.take('['))) return false;
  std::string_view stamp = r.token();
  if (stamp.empty() || !(stamp.front() == '-' || (stamp.front() >= '0' && stamp.front() <= '9'))) {
    return false;
  }
  auto [ms, terr] = ParseTimestamp(stamp);
  std::string_view valueText;
  if (terr || !r.take(',') || !r.text(&valueText)) return false;
  auto [value, verr] = ParseSampleValue(valueText);
  if (verr || !r.take(']') || !r.take('}')) return false;
  *point = SamplePair{ms, value};
  return true;
}

// Trailing fields of the envelope that Prometheus may add: lists of texts.
bool readNotes(reader& r) {
  while (r.take(',')) {
    std::string_view name;
    if (!r.text(&name) || (name != "warnings" && name != "infos") || !r.take(':') || !r.take('[')) {
      return false;
    }
    if (r.take(']')) continue;
    do {
      std::string_view note;
      if (!r.text(&note)) return false;
    } while (r.take(','));
    if (!r.take(']')) return false;
  }
  return true;
}

}  // namespace

bool DecodePlainVector(std::string_view body, ResultVisitor& visitor) {
  // The general parser refuses documents beyond its capacity; so does the shortcut.
  if (body.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) return false;
  reader r(body);
  std::string_view status, resultType;
  if (!(r.take('{') && r.key("status") && r.text(&status) && status == "success" && r.take(',') &&
        r.key("data") && r.take('{') && r.key("resultType") && r.text(&resultType) &&
        resultType == "vector" && r.take(',') && r.key("result") && r.take('['))) {
    return false;
  }
  std::vector<Label> labels;
  if (!r.take(']')) {
    do {
      SamplePair point;
      if (!readSample(r, &labels, &point)) return false;
      visitor.VectorSample(LabelSet(labels.data(), labels.size()), point);
    } while (r.take(','));
    if (!r.take(']')) return false;
  }
  return r.take('}') && readNotes(r) && r.take('}') && r.atEnd();
}

}  // namespace skyprobe::helper
