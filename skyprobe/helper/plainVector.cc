#include "skyprobe/helper/plainVector.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace skyprobe::helper {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsToken(char c) {
  return isSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// Reads the text of one answer front to back. Every method consumes what it accepts (after
// optional white space) and fails, consuming something or nothing, when the text does not go on
// as asked. All of it is inlined into the sample loop, so that the position stays in a register.
class reader {
 public:
  explicit reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  [[gnu::always_inline]] bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes and control characters, in valid UTF-8: its text is the value.
  // Fails with a null view. (Returned, not stored through a pointer: a view stored in two
  // halves and loaded in one goes slowly through memory.)
  [[gnu::always_inline]] std::string_view text() {
    if (!take('"')) return {};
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
        return {};
      }
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return {};
      if (c >= 0x80) ascii = false;
      ++p_;
    }
    std::string_view out(start, static_cast<size_t>(p_ - start));
    ++p_;
    if (!ascii && !simdjson::validate_utf8(out.data(), out.size())) return {};
    return out;
  }

  // The string `want`, then a colon.
  [[gnu::always_inline]] bool key(std::string_view want) {
    std::string_view k = text();
    return k.data() && k == want && take(':');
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

  const char* at() const { return p_; }

 private:
  [[gnu::always_inline]] void skipSpace() {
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
[[gnu::always_inline]] inline bool readSample(reader& r, std::vector<Label>* labels,
                                              SamplePair* point) {
  labels->clear();
  if (!(r.take('{') && r.key("metric") && r.take('{'))) return false;
  if (!r.take('}')) {
    do {
      std::string_view name = r.text();
      if (!name.data() || !r.take(':')) return false;
      std::string_view value = r.text();
      if (!value.data()) return false;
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
  if (terr || !r.take(',')) return false;
  std::string_view valueText = r.text();
  if (!valueText.data()) return false;
  auto [value, verr] = ParseSampleValue(valueText);
  if (verr || !r.take(']') || !r.take('}')) return false;
  *point = SamplePair{ms, value};
  return true;
}

// Trailing fields of the envelope that Prometheus may add: lists of texts.
bool readNotes(reader& r) {
  while (r.take(',')) {
    std::string_view name = r.text();
    if ((name != "warnings" && name != "infos") || !r.take(':') || !r.take('[')) return false;
    if (r.take(']')) continue;
    do {
      if (!r.text().data()) return false;
    } while (r.take(','));
    if (!r.take(']')) return false;
  }
  return true;
}

// The envelope up to the opening bracket of the samples.
bool readHead(reader& r) {
  return r.take('{') && r.key("status") && r.text() == "success" && r.take(',') && r.key("data") &&
         r.take('{') && r.key("resultType") && r.text() == "vector" && r.take(',') &&
         r.key("result") && r.take('[');
}

// From after the samples' closing bracket to the end of the text.
bool readTail(reader& r) { return r.take('}') && readNotes(r) && r.take('}') && r.atEnd(); }

// Samples up to and with the closing bracket, at least one, or none when `mayBeEmpty`. Stops
// early, returning true with `*stopped` set, after a sample that ends just before `stop`.
bool readSamples(reader& r, ResultVisitor& visitor, bool mayBeEmpty, const char* stop,
                 bool* stopped) {
  if (mayBeEmpty && r.take(']')) return true;
  std::vector<Label> labels;
  do {
    SamplePair point;
    if (!readSample(r, &labels, &point)) return false;
    visitor.VectorSample(LabelSet(labels.data(), labels.size()), point);
    if (r.at() == stop) {
      *stopped = true;
      return true;
    }
  } while (r.take(','));
  return r.take(']');
}

// Where the answer is split for two threads: the end of a sample near the middle, as
// Prometheus writes the samples one after the other. Null when there is none.
const char* splitPoint(std::string_view body) {
  constexpr std::string_view kBetween = "},{\"metric\":";
  size_t at = body.find(kBetween, body.size() / 2);
  return at == std::string_view::npos ? nullptr : body.data() + at + 1;
}

}  // namespace

bool DecodePlainVector(std::string_view body, ResultVisitor& visitor) {
  // The general parser refuses documents beyond its capacity; so does the shortcut.
  if (body.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) return false;
  reader r(body);
  bool stopped = false;
  return readHead(r) && readSamples(r, visitor, true, nullptr, &stopped) && readTail(r);
}

bool DecodePlainVectorInTwo(std::string_view body, ResultVisitor& first, ResultVisitor& second) {
  if (body.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) return false;
  const char* split = splitPoint(body);
  if (!split) return DecodePlainVector(body, first);
  // Any other kind of answer is left to the general decoder without starting a thread.
  reader earlier(body);
  if (!readHead(earlier)) return false;
  // The later part, from the comma after the sample that ends at `split`, goes to the other
  // thread at once; whether `split` really ends a sample shows when this thread gets there.
  bool laterTaken = false;
  std::exception_ptr laterFailure;
  auto decodeLater = [&] {
    try {
      reader r(body.substr(static_cast<size_t>(split - body.data())));
      bool stopped = false;
      laterTaken = r.take(',') && readSamples(r, second, false, nullptr, &stopped) && readTail(r);
    } catch (...) {
      laterFailure = std::current_exception();
    }
  };
  std::thread later;
  try {
    later = std::thread(decodeLater);
  } catch (const std::system_error&) {
    return DecodePlainVector(body, first);  // no second thread: all on this one
  } catch (const std::bad_alloc&) {
    return DecodePlainVector(body, first);
  }
  bool earlierTaken = false, atSplit = false;
  try {
    earlierTaken = readSamples(earlier, first, true, split, &atSplit);
    if (earlierTaken && !atSplit) earlierTaken = readTail(earlier);
  } catch (...) {
    later.join();
    throw;
  }
  later.join();
  if (!earlierTaken) return false;
  if (!atSplit) {
    // No sample ends at the split point after all: this thread has read every sample, and
    // whatever befell the other one does not count.
    second.Restart();
    return true;
  }
  if (laterFailure) std::rethrow_exception(laterFailure);
  return laterTaken;
}

}  // namespace skyprobe::helper
