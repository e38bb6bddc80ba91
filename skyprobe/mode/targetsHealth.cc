/*
 * Asks the server for its active targets, counts those whose health is "up" and judges the healthy
 * share against the thresholds. The answer is decoded target by target into one reused record that
 * is handed to a visitor: the one in TargetsHealth turns it into an output line and a performance
 * data entry, the one in DecodeTargets collects copies. The visitor's restart clears whatever was
 * gathered so far. Performance data is registered only once the whole answer has decoded and its
 * status is "success".
 */
#include "skyprobe/mode/targetsHealth.h"

#include "skyprobe/helper/bound.h"
#include "skyprobe/helper/json.h"
#include "skyprobe/helper/prometheus.h"
#include "skyprobe/helper/url.h"
#include "verdict/Evaluator.h"
#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/States.h"
#include "verdict/Threshold.h"

namespace skyprobe::mode {
namespace {

namespace json = helper::json;
using json::od::value;

// A null object leaves the fields as they are. A label outside the four names gets no destination
// and is passed over without an error.
verdict::Error readDiscoveredLabels(value& v, discoveredLabels* d) {
  if (json::IsNull(v)) return {};
  return json::ForEachField(v, "discoveredLabels", "discoveredLabels",
                            [&](std::string_view name, value& lv) {
                              std::string* dst = name == "__address__"        ? &d->Address
                                                 : name == "__metrics_path__" ? &d->MetricsPath
                                                 : name == "__scheme__"       ? &d->Scheme
                                                 : name == "job"              ? &d->Job
                                                                              : nullptr;
                              return dst ? json::ReadText(lv, name, dst) : verdict::Error{};
                            });
}

// A key absent from the answer leaves the old content of `t` in place, so the caller has to hand
// in a fresh record.
verdict::Error readTarget(value& v, target* t) {
  return json::ForEachField(v, "activeTargets", "target", [&](std::string_view key, value& val) {
    if (key == "discoveredLabels") return readDiscoveredLabels(val, &t->DiscoveredLabels);
    if (key == "labels") {
      return json::ForEachLabel(val, "labels", [&](std::string_view name, std::string text) {
        t->Labels[std::string(name)] = std::move(text);
      });
    }
    if (key == "scrapeUrl") return json::ReadText(val, key, &t->ScrapeURL);
    if (key == "lastError") return json::ReadText(val, key, &t->LastError);
    if (key == "health") return json::ReadText(val, key, &t->Health);
    // A null time keeps the record's default, while a text that does not parse fails the decoding
    // as a whole.
    if (key != "lastScrape" || json::IsNull(val)) return verdict::Error{};
    std::string text;
    if (auto err = json::ReadText(val, key, &text)) return err;
    auto [point, perr] = ParseRFC3339(text);
    if (perr) return perr;
    t->LastScrape = point;
    return verdict::Error{};
  });
}

// Reads exactly `n` digits from `pos`; running past the end counts as a failure too. `ok` is only
// ever cleared, so several calls can share one flag and be checked once.
int digits(std::string_view s, size_t pos, size_t n, bool* ok) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Reads date and time at fixed columns, then an optional fraction, then a mandatory zone, and
// accepts no text after it. "2024-05-01T12:00:00.5+02:00" becomes 10:00:00 UTC with 500000000
// nanoseconds.
std::pair<wideTime, verdict::Error> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return std::pair<wideTime, verdict::Error>{
        wideTime{},
        verdict::Error("parsing time \"" + std::string(s) + "\": not an RFC 3339 time")};
  };
  bool ok = true;
  int year = digits(s, 0, 4, &ok);
  int month = digits(s, 5, 2, &ok);
  int day = digits(s, 8, 2, &ok);
  int hour = digits(s, 11, 2, &ok);
  int minute = digits(s, 14, 2, &ok);
  int second = digits(s, 17, 2, &ok);
  // The size test has to stand before the indexing. Twenty characters are the 19 fixed columns and
  // at least one more, which makes reading s[19] below valid.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which also keeps the number from
      // overflowing.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: ".25" gives 25, then seven multiplications by ten
    // make 250000000.
    for (size_t i = pos - start; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(s, pos + 1, 2, &ok);
    int om = digits(s, pos + 4, 2, &ok);
    if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    // "-01:30" gives -(3600 + 1800) = -5400; subtracting that below turns 12:00 local time into
    // 13:30 UTC.
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ymd.ok() turns down days the month does not have, such as 30 February. A leap second written
  // as 60 is refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  wideTime t;
  t.seconds = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) -
              std::chrono::seconds(offset);
  t.nanos = static_cast<int32_t>(nanos);
  return {t, {}};
}

// The record given to `each` is overwritten by the next target, so a visitor must copy what it
// keeps. The status may follow the targets in the answer, so visitors can run before it is known.
verdict::Error DecodeTargetsEach(const std::string& body, std::string* status,
                                 const targetVisitor& visit, size_t* budget) {
  target t;
  return json::DecodeObject(
      body, "targets",
      [&](std::string_view key, value& val) {
        if (key == "status") return json::ReadText(val, key, status);
        if (key != "data" || json::IsNull(val)) return verdict::Error{};
        return json::ForEachField(val, "data", "data", [&](std::string_view dkey, value& list) {
          if (dkey != "activeTargets" || json::IsNull(list)) return verdict::Error{};
          // Runs at the start of every non-null list, so a repeated list replaces the earlier one.
          // Without a list it is not called, and the visitor's initial state has to stand for "no
          // targets".
          visit.restart();
          return json::ForEachElement(list, "activeTargets", [&](value& tv) {
            // Without the reset, labels of the previous target would show up in this one.
            t = target{};
            if (auto err = readTarget(tv, &t)) return err;
            visit.each(t);
            return verdict::Error{};
          });
        });
      },
      budget);
}

std::pair<targets, verdict::Error> DecodeTargets(const std::string& body) {
  targets result;
  std::vector<target>& active = result.Data.ActiveTargets;
  auto err =
      DecodeTargetsEach(body, &result.Status,
                        {[&] { active.clear(); }, [&](const target& t) { active.push_back(t); }});
  if (err) return {targets{}, err};
  return {std::move(result), verdict::Error{}};
}

verdict::Error TargetsHealth(std::string_view address, std::string_view label,
                             std::string_view warning, std::string_view critical,
                             const helper::Connection& conn) {
  auto [warn, werr] = verdict::NewThreshold(warning);
  if (werr) return werr;
  auto [crit, cerr] = verdict::NewThreshold(critical);
  if (cerr) return cerr;
  auto [u, uerr] = helper::EndpointUrl(address, "/api/v1/targets");
  if (uerr) return uerr;
  auto [resp, herr] = helper::DoAPIRequestWithStatus(u, conn);
  if (herr) return herr;
  // simdjson may read past the end of the text by its padding. The decoder gets the body as const,
  // so the room must be reserved here.
  resp.body.reserve(resp.body.size() + simdjson::SIMDJSON_PADDING);

  // Each target is reported as it is decoded and then dropped: what is kept is the text to be
  // printed, within what the answer may hold.
  int healthy = 0, unhealthy = 0;
  // `left` counts targets whose text was left out, `count` all of them.
  size_t left = 0, count = 0;
  std::string longOutput;
  verdict::performanceDataBatch perTarget;
  auto labelOf = [](const target& t, const std::string& name) -> std::string {
    auto it = t.Labels.find(name);
    return it == t.Labels.end() ? "" : it->second;
  };
  const std::string perfLabel(label);
  size_t budget = helper::AnswerBound(conn);
  helper::OutputMeter meter;
  targetVisitor visit{
      [&] {
        healthy = unhealthy = 0;
        left = count = 0;
        longOutput.clear();
        perTarget = verdict::performanceDataBatch();
        // The decoder is given the same `budget` through a pointer, so the meter is set up here,
        // from its value when the list starts, and not at its declaration.
        meter = helper::OutputMeter(budget);
      },
      [&](const target& t) {
        ++count;
        // Any health other than "up", an empty one included, counts as unhealthy and is reported
        // as 1.
        int value = t.Health == "up" ? 0 : 1;
        ++(value == 0 ? healthy : unhealthy);
        // Once one target did not fit, all later ones are left out too, even shorter ones, so the
        // listing is an unbroken beginning of the server's list. They are still counted above, so
        // the rate covers every target.
        if (left > 0) {
          ++left;
          return;
        }
        std::string line = "Job: " + labelOf(t, "job") + ", Instance: " + labelOf(t, "instance") +
                           ", Health: " + t.Health + ", Last Error: " + t.LastError + "\n";
        auto it = t.Labels.find(perfLabel);
        // A target without the chosen label is named by its instance, or by an empty text if it
        // lacks that too.
        std::string name = it != t.Labels.end() ? it->second : labelOf(t, "instance");
        if (!meter.Take(line, true, name)) {
          left = 1;
          return;
        }
        longOutput += line;
        perTarget.Add(name, value, {}, {});
      }};
  std::string status;
  if (auto err = DecodeTargetsEach(resp.body, &status, visit, &budget)) return err;
  if (status != "success") return verdict::Error("The API target returnstatus was " + status);
  if (left > 0) longOutput += helper::LeftOutNote(left, "target", "targets");
  resp.body = std::string();
  perTarget.Commit();
  // Three healthy targets of four give 0.75. With no targets the rate is set to 0, since 0/0 would
  // be NaN, and that 0 is judged like any other rate.
  double rate = count == 0 ? 0 : static_cast<double>(healthy) / static_cast<double>(count);
  verdict::NewPerformanceData("health_rate", rate).Warn(warn).Crit(crit).Min(0).Max(1);
  verdict::NewPerformanceData("targets", static_cast<double>(count)).Min(0);
  verdict::State state = verdict::Evaluator{warn, crit}.Evaluate(rate);
  verdict::LongExit(state,
                    "There are " + std::to_string(healthy) + " healthy and " +
                        std::to_string(unhealthy) + " unhealthy targets",
                    longOutput);
}

}  // namespace skyprobe::mode
