#include "verdict/PerformanceData.h"

#include <deque>
#include <mutex>

namespace verdict {
namespace {

struct Registry {
  std::mutex mu;
  std::deque<performanceData> entries;  // guarded by mu; a deque never moves its elements
};

Registry& registry() {
  // Never destroyed: the run-time limit task may print it while the process is ending.
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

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
  // A quote inside the label is doubled, as the plugin guidelines ask.
  for (size_t from = 0;;) {
    size_t quote = label_.find('\'', from);
    out->append(label_, from, quote == std::string::npos ? std::string::npos : quote + 1 - from);
    if (quote == std::string::npos) break;
    *out += '\'';
    from = quote + 1;
  }
  *out += "'=";
  *out += value_;
  if (unit_) *out += *unit_;
  *out += ';';
  if (warn_ && *warn_) *out += (*warn_)->input;
  *out += ';';
  if (crit_ && *crit_) *out += (*crit_)->input;
  *out += ';';
  if (min_) *out += FormatNumber(*min_);
  *out += ';';
  if (max_) *out += FormatNumber(*max_);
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

std::string PrintPerformanceData() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // One allocation of about the right size: with many entries the text is megabytes long.
  size_t size = 0;
  for (const performanceData& e : r.entries) size += e.label_.size() + e.value_.size() + 48;
  std::string out;
  out.reserve(size);
  for (const performanceData& e : r.entries) {
    e.appendTo(&out);
    out += ' ';
  }
  return out;
}

}  // namespace verdict
