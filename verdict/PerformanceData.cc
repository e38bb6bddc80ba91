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

struct Registry {
  std::mutex mu;
  std::deque<performanceData> entries;  // guarded by mu; a deque never moves its elements
  // Committed batch text with the number of entries registered before it, in commit order.
  // Guarded by mu; the text itself never changes once here.
  std::deque<std::pair<size_t, std::string>> batches;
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
      for (; batch != r.batches.end() && batch->first == i; ++batch) onBatch(batch->second);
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

std::string& performanceDataBatch::room(size_t size) {
  if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < size) {
    pieces_.emplace_back().reserve(std::max(size, kPieceSize));
  }
  return pieces_.back();
}

void performanceDataBatch::Add(std::string_view label, double value, const ThresholdRef& warn,
                               const ThresholdRef& crit) {
  // Room for the label with every character a doubled quote, the number and the separators.
  size_t size = 2 * label.size() + 400;
  if (warn) size += warn->input.size();
  if (crit) size += crit->input.size();
  std::string& out = room(size);
  out += '\'';
  appendLabel(&out, label);
  out += "'=";
  AppendNumber(out, value);
  out += ';';
  if (warn) out += warn->input;
  out += ';';
  if (crit) out += crit->input;
  out += ";; ";
}

void performanceDataBatch::Append(performanceDataBatch&& later) {
  for (std::string& piece : later.pieces_) pieces_.push_back(std::move(piece));
  later.pieces_.clear();
}

void performanceDataBatch::Commit() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (std::string& piece : pieces_) {
    if (!piece.empty()) r.batches.emplace_back(r.entries.size(), std::move(piece));
  }
  pieces_.clear();
}

std::string PrintPerformanceData() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // One allocation of about the right size: with many entries the text is megabytes long.
  size_t size = registryText::sizeHint(r);
  for (const auto& b : r.batches) size += b.second.size();
  std::string out;
  out.reserve(size);
  registryText::walk(r, &out, [&](const std::string& text) { out += text; });
  return out;
}

std::vector<std::string_view> PerformanceDataPieces(std::string* scratch) {
  Registry& r = registry();
  // Where each piece is: a range of `scratch` (as offsets, since it may still move) or a batch.
  struct piece {
    const std::string* batch;
    size_t begin, end;
  };
  std::vector<piece> found;
  {
    std::lock_guard lock(r.mu);
    scratch->clear();
    scratch->reserve(registryText::sizeHint(r));
    size_t done = 0;
    registryText::walk(r, scratch, [&](const std::string& text) {
      if (scratch->size() > done) found.push_back({nullptr, done, scratch->size()});
      done = scratch->size();
      found.push_back({&text, 0, text.size()});
    });
    if (scratch->size() > done) found.push_back({nullptr, done, scratch->size()});
  }
  std::vector<std::string_view> out;
  out.reserve(found.size());
  for (const piece& p : found) {
    out.push_back(p.batch ? std::string_view(*p.batch)
                          : std::string_view(*scratch).substr(p.begin, p.end - p.begin));
  }
  return out;
}

}  // namespace verdict
