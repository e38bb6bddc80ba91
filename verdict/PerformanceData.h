// Performance data entries and the process-wide registry that collects them in creation
// order. Creation, batch commits and printing may run on any thread and are serialised by the
// registry lock; the setters take the same lock, so that the run-time limit task can print the
// registry while the main flow is still filling in an entry. A handle returned by the
// New... functions stays valid until the process ends: the registry only appends and never
// moves or frees an entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verdict/Number.h"
#include "verdict/Threshold.h"

namespace verdict {

class performanceData {
 public:
  performanceData(std::string label, std::string value)
      : label_(std::move(label)), value_(std::move(value)) {}
  performanceData(const performanceData&) = delete;
  performanceData& operator=(const performanceData&) = delete;

  // Each setter stores one attribute (the last call wins) and returns this entry.
  performanceData& Unit(std::string unit);
  performanceData& Warn(ThresholdRef warn);  // an empty reference prints an empty field
  performanceData& Crit(ThresholdRef crit);
  performanceData& Min(double min);
  performanceData& Max(double max);

  // "'label'=value[unit];[warn];[crit];[min];[max]" - always four ";" after the value. A single
  // quote in the label is doubled; nothing else is escaped. Not locked: for an entry in the
  // registry, call it only from the flow that sets its attributes.
  std::string toString() const;

 private:
  friend class registryText;
  void appendTo(std::string* out) const;

  std::string label_;
  std::string value_;
  std::optional<std::string> unit_;
  std::optional<ThresholdRef> warn_;
  std::optional<ThresholdRef> crit_;
  std::optional<double> min_;
  std::optional<double> max_;
};

// Appends a new entry to the registry and returns a handle to it.
performanceData& NewPerformanceDataString(std::string label, std::string value);
// Same, with the value written as FormatNumber(value).
performanceData& NewPerformanceData(std::string label, double value);

// Many entries registered in one step, for callers with thousands of them: their text is built
// here without the registry lock and without an object per entry, and Commit() appends them
// all to the registry under one lock. Until then the registry (and so any exit) does not show
// them. Belongs to one flow; not synchronised.
class performanceDataBatch {
 public:
  performanceDataBatch() = default;
  performanceDataBatch(performanceDataBatch&&) = default;
  performanceDataBatch& operator=(performanceDataBatch&&) = default;

  // Adds the entry that NewPerformanceData(label, value).Warn(warn).Crit(crit) would register.
  void Add(std::string_view label, double value, const ThresholdRef& warn,
           const ThresholdRef& crit);

  // The same for callers that write the label themselves, in place: Open gives room for a
  // label of up to `maxLabel` bytes, to be written with every single quote doubled; Close
  // ends the entry after the label's last byte.
  char* Open(size_t maxLabel);
  void Close(char* labelEnd, double value, const ThresholdRef& warn, const ThresholdRef& crit);

  // Moves the entries of `later` behind the ones added here so far.
  void Append(performanceDataBatch&& later);

  // Registers the entries added since the last commit, after every entry registered before.
  void Commit();

  // A part of the text: written with plain stores, never moved or copied while it grows.
  struct piece {
    std::unique_ptr<char[]> text;
    size_t size = 0;
    size_t capacity = 0;
  };

 private:
  // The text of the entries added, each followed by a space, in pieces of about a megabyte.
  std::vector<piece> pieces_;
};

// Every registered entry's text followed by one space, in creation order; empty when there is
// none.
std::string PrintPerformanceData();

// The same text as consecutive pieces, for writing it without one more copy: views of
// `scratch` (which receives the text of single entries) and of committed batches, which the
// registry never changes or frees.
std::vector<std::string_view> PerformanceDataPieces(std::string* scratch);

}  // namespace verdict
