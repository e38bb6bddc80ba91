// Performance data entries and the process-wide registry that collects them in creation
// order. Creation and `PrintPerformanceData` may run on any thread and are serialised by the
// registry lock; the setters take the same lock, so that the run-time limit task can print the
// registry while the main flow is still filling in an entry. A handle returned by the
// New... functions stays valid until the process ends: the registry only appends and never
// moves or frees an entry.
#pragma once

#include <optional>
#include <string>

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
  friend std::string PrintPerformanceData();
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

// Every registered entry's text followed by one space, in creation order; empty when there is
// none.
std::string PrintPerformanceData();

}  // namespace verdict
