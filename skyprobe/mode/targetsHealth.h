// Targets health mode: fetches the server's active scrape targets, reports each one and
// judges the share of healthy targets. Main flow only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skyprobe/helper/http.h"
#include "verdict/Error.h"

namespace skyprobe::mode {

struct discoveredLabels {
  std::string Address;      // "__address__"
  std::string MetricsPath;  // "__metrics_path__"
  std::string Scheme;       // "__scheme__"
  std::string Job;          // "job"
};

// A point in time of any year an RFC 3339 text can name (0000-9999): whole seconds since the
// Unix epoch and the nanoseconds after them. The system clock's nanosecond count spans only the
// years 1678-2262, and Prometheus reports a target never scraped as "0001-01-01T00:00:00Z".
struct wideTime {
  std::chrono::sys_seconds seconds{};
  int32_t nanos = 0;
};

struct target {
  discoveredLabels DiscoveredLabels;
  std::map<std::string, std::string> Labels;
  std::string ScrapeURL;
  std::string LastError;
  wideTime LastScrape;
  std::string Health;
};

struct targets {
  std::string Status;
  struct {
    std::vector<target> ActiveTargets;
  } Data;
};

// Reads an RFC 3339 time ("2006-01-02T15:04:05.999999999Z07:00"), any year from 0000 to 9999.
std::pair<wideTime, verdict::Error> ParseRFC3339(std::string_view s);

// Decodes the targets endpoint's answer; the body needs 64 bytes of spare capacity.
std::pair<targets, verdict::Error> DecodeTargets(const std::string& body);

// Receives the active targets of an answer while it is decoded, in the server's order.
struct targetVisitor {
  std::function<void()> restart;            // the list starts again: forget the targets so far
  std::function<void(const target&)> each;  // one target; the record is reused afterwards
};

// The same without keeping the targets: each goes to `visit`, the status to `status`. With
// `budget`, what the decoding holds is taken from it (see helper::AnswerBound).
verdict::Error DecodeTargetsEach(const std::string& body, std::string* status,
                                 const targetVisitor& visit, size_t* budget = nullptr);

// Returns only with an error; otherwise ends the process with the judged health rate.
verdict::Error TargetsHealth(std::string_view address, std::string_view label,
                             std::string_view warning, std::string_view critical,
                             const helper::Connection& conn = {});

}  // namespace skyprobe::mode
