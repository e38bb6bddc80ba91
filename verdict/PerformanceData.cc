#include "verdict/PerformanceData.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace verdict {
namespace {

// Text of committed batches is kept in pieces of about this size.
constexpr size_t kPieceSize = 1 << 20;
// Room kept at the end of an entry for its threshold texts.
constexpr size_t kThresholdRoom = 256;

char* write(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

struct Registry {
  std::mutex mu;
  std::deque<performanceData> entries;  // guarded by mu; a deque never moves its elements
  // Committed batch text with the number of entries registered before it, in commit order.
  // Guarded by mu; the text itself never changes once here.
  std::deque<std::pair<size_t, performanceDataBatch::piece>> batches;
};

Registry& registry() {
  // Never destroyed: the run-time limit task may print it while the process is ending.
  static Registry* const r = new Registry;
  return *r;
}

// A quote inside the label is doubled, as the plugin guidelines ask.
void appendLabel(std::string* out, std::string_view label) {
  for (;;) {
    const void* quote = std::memchr(label.data(), '\'', label.size());
    if (!quote) {
      out->append(label);
      return;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(quote) - label.data());
    out->append(label.substr(0, at + 1));
    *out += '\'';
    label.remove_prefix(at + 1);
  }
}

}  // namespace

// Walks the registry in registration order with its lock held: the text of single entries,
// each followed by a space, goes to `scratch`; `onBatch` gets each committed batch text, after
// which `scratch` may have grown further.
class registryText {
 public:
  template <typename OnBatch>
  static void walk(const Registry& r, std::string* scratch, OnBatch onBatch) {
    auto batch = r.batches.begin();
    for (size_t i = 0;; ++i) {
      for (; batch != r.batches.end() && batch->first == i; ++batch) {
        onBatch(std::string_view(batch->second.text.get(), batch->second.size));
      }
      if (i == r.entries.size()) break;
      r.entries[i].appendTo(scratch);
      *scratch += ' ';
    }
  }

  static size_t sizeHint(const Registry& r) {
    size_t size = 0;
    for (const performanceData& e : r.entries) size += e.label_.size() + e.value_.size() + 48;
    return size;
  }
};

performanceData& performanceData::Unit(std::string unit) {
  std::lock_guard lock(registry().mu);
  unit_ = std::move(unit);
  return *this;
}

performanceData& performanceData::Warn(ThresholdRef warn) {
  std::lock_guard lock(registry().mu);
  warn_ = std::move(warn);
  return *this;
}

performanceData& performanceData::Crit(ThresholdRef crit) {
  std::lock_guard lock(registry().mu);
  crit_ = std::move(crit);
  return *this;
}

performanceData& performanceData::Min(double min) {
  std::lock_guard lock(registry().mu);
  min_ = min;
  return *this;
}

performanceData& performanceData::Max(double max) {
  std::lock_guard lock(registry().mu);
  max_ = max;
  return *this;
}

void performanceData::appendTo(std::string* out) const {
  *out += '\'';
  appendLabel(out, label_);
  *out += "'=";
  *out += value_;
  if (unit_) *out += *unit_;
  *out += ';';
  if (warn_ && *warn_) *out += (*warn_)->input;
  *out += ';';
  if (crit_ && *crit_) *out += (*crit_)->input;
  *out += ';';
  if (min_) AppendNumber(*out, *min_);
  *out += ';';
  if (max_) AppendNumber(*out, *max_);
}

std::string performanceData::toString() const {
  std::string out;
  appendTo(&out);
  return out;
}

performanceData& NewPerformanceDataString(std::string label, std::string value) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries.emplace_back(std::move(label), std::move(value));
}

performanceData& NewPerformanceData(std::string label, double value) {
  return NewPerformanceDataString(std::move(label), FormatNumber(value));
}

char* performanceDataBatch::Open(size_t maxLabel) {
  // Room for the label, the number, the thresholds' texts (added in Close) and separators.
  size_t size = maxLabel + kMaxNumberText + 16;
  if (pieces_.empty() || pieces_.back().capacity - pieces_.back().size < size + kThresholdRoom) {
    piece& p = pieces_.emplace_back();
    p.capacity = std::max(size + kThresholdRoom, kPieceSize);
    p.text = std::make_unique_for_overwrite<char[]>(p.capacity);
  }
  piece& p = pieces_.back();
  char* at = p.text.get() + p.size;
  *at++ = '\'';
  return at;
}

void performanceDataBatch::Close(char* labelEnd, double value, const ThresholdRef& warn,
                                 const ThresholdRef& crit) {
  piece& p = pieces_.back();
  size_t thresholds = (warn ? warn->input.size() : 0) + (crit ? crit->input.size() : 0);
  char* at = labelEnd;
  if (thresholds > kThresholdRoom) {
    // Threshold texts too long for the room kept: the entry moves to a piece of its own.
    const char* start = p.text.get() + p.size;
    piece& own = pieces_.emplace_back();
    own.capacity = static_cast<size_t>(labelEnd - start) + kMaxNumberText + 16 + thresholds;
    own.text = std::make_unique_for_overwrite<char[]>(own.capacity);
    piece& old = pieces_[pieces_.size() - 2];
    std::memcpy(own.text.get(), old.text.get() + old.size, static_cast<size_t>(labelEnd - start));
    at = own.text.get() + (labelEnd - start);
  }
  piece& q = pieces_.back();
  *at++ = '\'';
  *at++ = '=';
  at = WriteNumber(at, value);
  *at++ = ';';
  if (warn) at = write(at, warn->input);
  *at++ = ';';
  if (crit) at = write(at, crit->input);
  at = write(at, ";; ");
  q.size = static_cast<size_t>(at - q.text.get());
}

void performanceDataBatch::Add(std::string_view label, double value, const ThresholdRef& warn,
                               const ThresholdRef& crit) {
  // Every character of the label may be a quote, doubled.
  char* at = Open(2 * label.size());
  for (;;) {
    const void* quote = std::memchr(label.data(), '\'', label.size());
    if (!quote) {
      at = write(at, label);
      break;
    }
    size_t upTo = static_cast<size_t>(static_cast<const char*>(quote) - label.data()) + 1;
    at = write(at, label.substr(0, upTo));
    *at++ = '\'';
    label.remove_prefix(upTo);
  }
  Close(at, value, warn, crit);
}

void performanceDataBatch::Append(performanceDataBatch&& later) {
  for (piece& p : later.pieces_) pieces_.push_back(std::move(p));
  later.pieces_.clear();
}

void performanceDataBatch::Commit() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (piece& p : pieces_) {
    if (p.size > 0) r.batches.emplace_back(r.entries.size(), std::move(p));
  }
  pieces_.clear();
}

std::string PrintPerformanceData() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // One allocation of about the right size: with many entries the text is megabytes long.
  size_t size = registryText::sizeHint(r);
  for (const auto& b : r.batches) size += b.second.size;
  std::string out;
  out.reserve(size);
  registryText::walk(r, &out, [&](std::string_view text) { out += text; });
  return out;
}

std::vector<std::string_view> PerformanceDataPieces(std::string* scratch) {
  Registry& r = registry();
  // Where each piece is: a range of `scratch` (as offsets, since it may still move) or a batch.
  struct piece {
    std::string_view batch;  // empty for a range of scratch
    size_t begin, end;
  };
  std::vector<piece> found;
  {
    std::lock_guard lock(r.mu);
    scratch->clear();
    scratch->reserve(registryText::sizeHint(r));
    size_t done = 0;
    registryText::walk(r, scratch, [&](std::string_view text) {
      if (scratch->size() > done) found.push_back({{}, done, scratch->size()});
      done = scratch->size();
      found.push_back({text, 0, 0});
    });
    if (scratch->size() > done) found.push_back({{}, done, scratch->size()});
  }
  std::vector<std::string_view> out;
  out.reserve(found.size());
  for (const piece& p : found) {
    out.push_back(!p.batch.empty() ? p.batch
                                   : std::string_view(*scratch).substr(p.begin, p.end - p.begin));
  }
  return out;
}

}  // namespace verdict
