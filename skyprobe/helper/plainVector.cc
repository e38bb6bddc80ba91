#include "skyprobe/helper/plainVector.h"

#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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
    if (p_ == end_) return cut();
    if (*p_ != c) return false;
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
        cut();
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
  [[gnu::always_inline]] std::string_view token() {
    skipSpace();
    const char* start = p_;
    while (p_ != end_ && !endsToken(*p_)) ++p_;
    if (p_ == end_) cut();  // the token may go on in text not here yet
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  const char* at() const { return p_; }

  // Whether something failed, or may have, only because the text ended: with more text it
  // might have gone on.
  bool cutShort() const { return short_; }

 private:
  bool cut() {
    short_ = true;
    return false;
  }

  [[gnu::always_inline]] void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  // A byte of `w` flagged (its top bit) when it is a quote, a backslash, a control character
  // or not ASCII; the lowest flag is exact, the ones above it may be false alarms.
  [[gnu::always_inline]] static uint64_t notPlain(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x; };
    return (zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w) |
            w) &
           kHigh;
  }

  const char* p_;
  const char* end_;
  bool short_ = false;
};

// Labels, appended with plain stores: the room only grows, and a sample that fails is taken
// back by setting the size.
class labelList {
 public:
  [[gnu::always_inline]] void add(std::string_view name, std::string_view value) {
    if (size_ == store_.size()) grow();
    store_[size_++] = Label(name, value);
  }
  Label* data() { return store_.data(); }
  const Label* data() const { return store_.data(); }
  size_t size() const { return size_; }
  void resize(size_t n) { size_ = n; }

 private:
  [[gnu::noinline]] void grow() { store_.resize(std::max<size_t>(64, 2 * store_.size())); }

  std::vector<Label> store_;
  size_t size_ = 0;
};

// One sample: {"metric":{...},"value":[<timestamp>,"<value>"]}. Its labels are added to
// `labels`, whatever is added on failure taken back.
[[gnu::always_inline]] inline bool readSampleLabels(reader& r, labelList& labels) {
  if (!(r.take('{') && r.key("metric") && r.take('{'))) return false;
  if (!r.take('}')) {
    do {
      std::string_view name = r.text();
      if (!name.data() || !r.take(':')) return false;
      std::string_view value = r.text();
      if (!value.data()) return false;
      labels.add(name, value);
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool readSample(reader& r, labelList& labels, SamplePair* point) {
  size_t first = labels.size();
  if (!readSampleLabels(r, labels)) {
    labels.resize(first);
    return false;
  }
  labels.resize(first + KeepLastOfRepeatedNames(labels.data() + first, labels.size() - first));
  auto fail = [&] {
    labels.resize(first);
    return false;
  };
  if (!(r.take(',') && r.key("value") && r.take('['))) return fail();
  std::string_view stamp = r.token();
  if (stamp.empty() || !(stamp.front() == '-' || (stamp.front() >= '0' && stamp.front() <= '9'))) {
    return fail();
  }
  auto [ms, terr] = ParseTimestamp(stamp);
  if (terr || !r.take(',')) return fail();
  std::string_view valueText = r.text();
  if (!valueText.data()) return fail();
  auto [value, verr] = ParseSampleValue(valueText);
  if (verr || !r.take(']') || !r.take('}')) return fail();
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

// Samples up to and with the closing bracket.
bool readSamples(reader& r, ResultVisitor& visitor) {
  if (r.take(']')) return true;
  labelList labels;
  do {
    SamplePair point;
    labels.resize(0);
    if (!readSample(r, labels, &point)) return false;
    visitor.VectorSample(LabelSet(labels.data(), labels.size()), point);
  } while (r.take(','));
  return r.take(']');
}

// A streamed answer is read into blocks of this size, reused once judged; a block grows only
// for a sample longer than half of it.
constexpr size_t kBlockSize = 256 << 10;
// A read asks for at least this much room: a block with less goes to be judged.
constexpr size_t kMinRoom = 32 << 10;
// Blocks that may wait to be judged at once.
constexpr size_t kBlocksInFlight = 4;

// A part of a streamed answer's text and the samples read from it, labels pointing into it.
struct block {
  std::string text;
  size_t size = 0;   // bytes of `text` read
  labelList labels;  // the labels of all its samples, one after the other
  struct sample {
    size_t labels;
    SamplePair point;
  };
  std::vector<sample> samples;
};

// Hands the samples of full blocks to a visitor on a second thread while this one reads on.
// The visitor gets every sample in order, on one thread at a time. The thread starts when the
// first block is handed over, so that a small answer never needs one; without it, this thread
// does all.
class handOver {
 public:
  explicit handOver(ResultVisitor& visitor) : visitor_(visitor) {}
  ~handOver() {
    {
      std::lock_guard lock(mu_);
      discard_ = true;
    }
    stop();
  }
  handOver(const handOver&) = delete;
  handOver& operator=(const handOver&) = delete;

  // A block with room for at least `room` bytes, once fewer than kBlocksInFlight wait.
  std::unique_ptr<block> fresh(size_t room) {
    std::unique_ptr<block> b;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return inFlight_ < kBlocksInFlight; });
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!b) b = std::make_unique<block>();
    b->text.resize(std::max({b->text.size(), kBlockSize, room}));
    b->size = 0;
    b->labels.resize(0);
    b->samples.clear();
    return b;
  }

  // Hands `b` and its samples over.
  void send(std::unique_ptr<block> b) {
    if (!thread_.joinable() && !alone_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        alone_ = true;
      } catch (const std::bad_alloc&) {
        alone_ = true;
      }
    }
    if (alone_) {
      visit(*b);
      std::lock_guard lock(mu_);
      free_.push_back(std::move(b));
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(b));
      ++inFlight_;
    }
    changed_.notify_all();
  }

  // Hands `last` over and returns once the visitor has had every sample; rethrows what the
  // visitor threw on the other thread.
  void finish(std::unique_ptr<block> last) {
    if (!thread_.joinable()) {
      visit(*last);
      return;
    }
    send(std::move(last));
    stop();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void visit(const block& b) {
    const Label* labels = b.labels.data();
    for (const block::sample& s : b.samples) {
      visitor_.VectorSample(LabelSet(labels, s.labels), s.point);
      labels += s.labels;
    }
  }

  void run() {
    for (;;) {
      std::unique_ptr<block> b;
      bool skip;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.pop_front();
        skip = failure_ || discard_;
      }
      std::exception_ptr failure;
      if (!skip) {
        try {
          visit(*b);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      {
        std::lock_guard lock(mu_);
        if (failure) failure_ = failure;
        free_.push_back(std::move(b));
        --inFlight_;
      }
      changed_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  ResultVisitor& visitor_;
  bool alone_ = false;  // no second thread could be started
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  std::deque<std::unique_ptr<block>> queue_;  // sent, not yet visited
  std::vector<std::unique_ptr<block>> free_;  // visited, for reuse
  size_t inFlight_ = 0;                       // sent and not back yet
  bool ending_ = false;
  bool discard_ = false;  // what is still sent does not count
  std::exception_ptr failure_;
};

}  // namespace

StreamOutcome DecodePlainVectorStream(ByteSource& body, ResultVisitor& visitor, std::string* rest,
                                      bool* repeatsOne, std::string* err) {
  *repeatsOne = false;
  handOver out(visitor);
  std::unique_ptr<block> cur = out.fresh(kBlockSize);
  size_t pos = 0;      // where reading goes on in the current block
  size_t keep = 0;     // start of the text still needed should the answer not be plain
  size_t handed = 0;   // samples read
  size_t total = 0;    // bytes of the answer read so far
  bool atEnd = false;  // the answer has ended
  std::string envelope;
  enum { head, firstSample, sample, separator, tail } expect = head;

  // More of the answer. A full block with samples goes to be judged, and the text still
  // needed moves on to the next block; before the first sample nothing is dropped.
  auto more = [&]() -> bool {
    if (cur->text.size() - cur->size < kMinRoom) {
      if (cur->samples.empty()) {
        if (handed > 0 && keep > 0) {
          std::memmove(cur->text.data(), cur->text.data() + keep, cur->size - keep);
          cur->size -= keep;
          pos -= keep;
          keep = 0;
        }
        // Every read gets at least half of the room, also for long samples.
        if (cur->size > cur->text.size() / 2) cur->text.resize(2 * cur->text.size());
      } else {
        size_t carry = cur->size - keep;
        std::unique_ptr<block> next = out.fresh(2 * carry + kMinRoom);
        std::memcpy(next->text.data(), cur->text.data() + keep, carry);
        next->size = carry;
        pos -= keep;
        keep = 0;
        out.send(std::move(cur));
        cur = std::move(next);
      }
    }
    ssize_t n = body.Read(cur->text.data() + cur->size, cur->text.size() - cur->size, err);
    if (n < 0) return false;
    if (n == 0) atEnd = true;
    cur->size += static_cast<size_t>(n);
    total += static_cast<size_t>(n);
    return true;
  };

  bool plain = true;
  for (;;) {
    const char* text = cur->text.data();
    reader r(std::string_view(text + pos, cur->size - pos));
    bool ok = false, done = false;
    switch (expect) {
      case head:
        ok = readHead(r);
        if (ok) {
          envelope.assign(text, static_cast<size_t>(r.at() - text));
          expect = firstSample;
        }
        break;
      case firstSample:
      case sample: {
        if (expect == firstSample && r.take(']')) {
          ok = true;
          expect = tail;
          break;
        }
        if (r.cutShort()) break;
        SamplePair point;
        size_t first = cur->labels.size();
        ok = readSample(r, cur->labels, &point);
        if (ok) {
          cur->samples.push_back({cur->labels.size() - first, point});
          keep = pos;
          ++handed;
          expect = separator;
        }
        break;
      }
      case separator:
        if (r.take(',')) {
          ok = true;
          expect = sample;
        } else if (!r.cutShort() && r.take(']')) {
          ok = true;
          expect = tail;
        }
        break;
      case tail:
        // The tail is taken only whole, up to the end of the answer.
        ok = atEnd && readTail(r);
        done = ok;
        break;
    }
    if (ok) {
      pos = static_cast<size_t>(r.at() - text);
      if (done) break;
      continue;
    }
    if ((r.cutShort() || expect == tail) && !atEnd) {
      if (!more()) return StreamOutcome::readError;
      if (total > simdjson::SIMDJSON_MAXSIZE_BYTES) return StreamOutcome::tooLarge;
      continue;
    }
    plain = false;
    break;
  }
  if (plain) {
    out.finish(std::move(cur));
    return StreamOutcome::taken;
  }

  // Not a plain vector answer after all: the general decoder reads what is kept and the rest.
  rest->clear();
  if (handed > 0) {
    *repeatsOne = true;
    rest->reserve(envelope.size() + cur->size - keep + kBodyPadding);
    *rest = envelope;
    rest->append(cur->text, keep, cur->size - keep);
  } else {
    rest->assign(cur->text, 0, cur->size);
  }
  out.finish(std::move(cur));
  size_t kept = rest->size();
  if (!ReadToEnd(body, rest, err)) return StreamOutcome::readError;
  if (total + (rest->size() - kept) > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return StreamOutcome::tooLarge;
  }
  return StreamOutcome::notPlain;
}

bool DecodePlainVector(std::string_view body, ResultVisitor& visitor) {
  // The general parser refuses documents beyond its capacity; so does the shortcut.
  if (body.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) return false;
  reader r(body);
  return readHead(r) && readSamples(r, visitor) && readTail(r);
}

}  // namespace skyprobe::helper
