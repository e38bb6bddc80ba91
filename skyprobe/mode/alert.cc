/*
 * Asks a Prometheus server for its alerting rules and turns them into one plugin status with
 * counts and a listing. Alert builds the request and a visitor, and DecodeRules walks the JSON,
 * handing over one alerting rule at a time, so the rules are never all held at once. The visitor's
 * two callbacks share Alert's counters, worst state and output text by reference. What they gather
 * counts only once the answer's status has proved to be "success". Failures come back as errors,
 * while a judged answer ends in LongExit.
 */
#include "skyprobe/mode/alert.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "skyprobe/helper/bound.h"
#include "skyprobe/helper/json.h"
#include "skyprobe/helper/labelText.h"
#include "skyprobe/helper/model.h"
#include "skyprobe/helper/prometheus.h"
#include "skyprobe/helper/text.h"
#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/States.h"

namespace skyprobe::mode {
namespace {

namespace json = helper::json;
using json::od::value;

verdict::Error readLabels(value& v, labelPairs* out) {
  return json::ForEachLabel(v, "labels", [&](std::string_view name, std::string text) {
    out->emplace_back(std::string(name), std::move(text));
  });
}

verdict::Error readAlert(value& v, activeAlert* a) {
  return json::ForEachField(v, "alerts", "alerts", [&](std::string_view key, value& val) {
    // Keys other than these two are passed over without an error.
    if (key == "labels") return readLabels(val, &a->Labels);
    if (key == "state") return json::ReadText(val, "alert state", &a->State);
    return verdict::Error{};
  });
}

// Reads one rule into `r`; `alerting` tells whether it is an alerting rule.
verdict::Error readRule(value& v, alertingRule* r, bool* alerting) {
  // Fields may come in any order, so the type is held back and judged after the whole object is
  // read.
  std::string type;
  auto err = json::ForEachField(v, "rules", "rule", [&](std::string_view key, value& val) {
    if (key == "name") return json::ReadText(val, "rule name", &r->Name);
    if (key == "state") return json::ReadText(val, "rule state", &r->State);
    if (key == "type") return json::ReadText(val, "rule type", &type);
    if (key == "health") return json::ReadText(val, "rule health", &r->Health);
    if (key == "lastError") return json::ReadText(val, "rule lastError", &r->LastError);
    if (key == "labels") return readLabels(val, &r->Labels);
    // A null list is treated like a missing one and leaves Alerts empty, which makes the rule
    // itself be judged later.
    if (key == "alerts" && !json::IsNull(val)) {
      return json::ForEachElement(
          val, "alerts", [&](value& av) { return readAlert(av, &r->Alerts.emplace_back()); });
    }
    return verdict::Error{};
  });
  if (err) return err;
  *alerting = type == "alerting";
  return {};
}

verdict::Error readGroups(value& v, const ruleVisitor& visit) {
  if (json::IsNull(v)) return {};
  // One object serves all rules in turn, so the reference a visitor gets holds its content only
  // until the next rule is read.
  alertingRule rule;
  return json::ForEachElement(v, "groups", [&](value& group) {
    return json::ForEachField(group, "groups", "group", [&](std::string_view key, value& val) {
      if (key != "rules" || json::IsNull(val)) return verdict::Error{};
      return json::ForEachElement(val, "rules", [&](value& rv) {
        // Without this reset, labels and alerts of the previous rule would stay in the list and be
        // added to.
        rule = alertingRule{};
        bool alerting = false;
        if (auto err = readRule(rv, &rule, &alerting)) return err;
        // Other kinds of rules are read but never reach the visitor, so they don't count as rules
        // found.
        if (alerting) visit.each(rule);
        return verdict::Error{};
      });
    });
  });
}

// The state a listed alert stands for.
verdict::State stateOf(std::string_view state, const labelPairs& labels,
                       std::string_view severityLabel) {
  // Only a firing alert looks at its labels. Any state besides these three, an empty one included,
  // is Unknown.
  if (state == "inactive") return verdict::OK;
  if (state == "pending") return verdict::Warning;
  if (state != "firing") return verdict::Unknown;
  if (!severityLabel.empty()) {
    for (const auto& [name, value] : labels) {
      if (name != severityLabel) continue;
      // The comparison ignores case, so "Warning" counts as warning. A value such as "info"
      // matches neither and falls through to Critical, as does a missing label.
      std::string v = helper::Lower(value);
      if (v == "warning") return verdict::Warning;
      if (v == "critical") return verdict::Critical;
    }
  }
  return verdict::Critical;
}

std::string labelText(const labelPairs& labels) {
  std::vector<helper::Label> views;
  views.reserve(labels.size());
  for (const auto& [name, value] : labels) views.emplace_back(name, value);
  return helper::LabelText(helper::LabelSet(views.data(), views.size()));
}

}  // namespace

// The envelope is filled in whatever order the keys arrive, and rules may be visited before
// "status" is read. Callers must therefore check the envelope before using what the visitor
// gathered.
verdict::Error DecodeRules(const std::string& body, rulesAnswer* envelope, const ruleVisitor& visit,
                           size_t* budget) {
  return json::DecodeObject(
      body, "rules",
      [&](std::string_view key, value& val) {
        if (key == "status") return json::ReadText(val, key, &envelope->Status);
        if (key == "errorType") return json::ReadText(val, key, &envelope->ErrorType);
        if (key == "error") return json::ReadText(val, key, &envelope->Error);
        if (key != "data" || json::IsNull(val)) return verdict::Error{};
        return json::ForEachField(val, "data", "data", [&](std::string_view dkey, value& groups) {
          if (dkey != "groups") return verdict::Error{};
          // Runs before each "groups" value, so a repeated key starts the tally again instead of
          // adding to it.
          visit.restart();
          return readGroups(groups, visit);
        });
      },
      budget);
}

verdict::Error Alert(std::string_view address, std::string_view name, bool problems,
                     std::string_view severityLabel, bool errorCritical,
                     const helper::Connection& conn) {
  // Compiled before the request, so a bad pattern fails without any network traffic. `re` points
  // into `compiled`, which has to outlive the visitor.
  auto compiled = helper::CompileRegex(name);
  if (compiled.second) return compiled.second;
  const re2::RE2* re = compiled.first.get();
  auto [url, uerr] = helper::EndpointUrl(address, "/api/v1/rules");
  if (uerr) return uerr;
  auto params = helper::ParseQuery(url.rawQuery);
  // Query parameters already on the address survive, except "type", which is replaced so that it
  // occurs once.
  std::erase_if(params, [](const auto& p) { return p.first == "type"; });
  params.emplace_back("type", "alert");
  url.rawQuery = helper::EncodeQuery(std::move(params));
  url.forceQuery = false;
  auto [resp, herr] = helper::DoAPIRequestWithStatus(url, conn);
  if (herr) return herr;
  if (resp.status / 100 != 2) return helper::BadResponseCode(resp.status, resp.body);

  // Each rule is judged and listed as it is decoded, and then dropped; only the text to be
  // printed is kept, within what the answer may hold.
  int firing = 0, pending = 0, inactive = 0, errors = 0;
  // `rules` counts alerting rules before the name filter, and `worst` stays unset until something
  // is judged; together they tell an empty server from a name that matches nothing.
  size_t rules = 0, left = 0;
  std::optional<verdict::State> worst;
  std::string longOutput;
  size_t budget = helper::AnswerBound(conn);
  helper::OutputMeter meter;
  auto judge = [&](const verdict::State& s) {
    // States rank by their numeric code, and on a tie the first one stays.
    if (!worst || s.code > worst->code) worst = s;
  };
  auto list = [&](std::string line) {
    // After the first line that doesn't fit, later ones are only counted, even if short enough.
    // The listing is thus an unbroken beginning and `left` is the exact number missing.
    if (left > 0 || !meter.Take(line)) {
      ++left;
      return;
    }
    longOutput += line;
  };
  auto line = [&](const std::string& rule, const std::string& state, const labelPairs& labels) {
    // `problems` shortens the listing only; hidden alerts were already judged and their rules
    // counted.
    if (problems && state != "firing" && state != "pending") return;
    list("Alert: " + rule + ", State: " + state + ", Labels: " + labelText(labels) + "\n");
  };
  ruleVisitor visit{[&] {
                      firing = pending = inactive = errors = 0;
                      rules = left = 0;
                      worst.reset();
                      longOutput.clear();
                      // `budget` is captured by reference and is the same variable DecodeRules
                      // gets a pointer to, so the new meter starts from what it holds at this
                      // moment.
                      meter = helper::OutputMeter(budget);
                    },
                    [&](const alertingRule& rule) {
                      ++rules;
                      // The pattern must cover the whole name: "Disk" does not select "DiskFull".
                      if (re && !re2::RE2::FullMatch(rule.Name, *re)) return;
                      // A rule the server cannot evaluate never fires: it counts apart, whatever
                      // state it was left in.
                      if (!rule.Health.empty() && rule.Health != "ok") {
                        // There is no early return, so the rule's state or alerts are judged below
                        // as well. An unhealthy inactive rule gives Warning here by default, and
                        // the OK that follows can't lower it.
                        ++errors;
                        judge(errorCritical ? verdict::Critical : verdict::Warning);
                        std::string error = rule.LastError;
                        // A line break in the error text would split one listed entry into
                        // several.
                        std::replace(error.begin(), error.end(), '\n', ' ');
                        list("Alert: " + rule.Name + ", Health: " + rule.Health +
                             ", Last Error: " + error + "\n");
                      } else if (rule.State == "firing") {
                        ++firing;
                      } else if (rule.State == "pending") {
                        ++pending;
                      } else if (rule.State == "inactive") {
                        ++inactive;
                      }
                      // The counters count rules, while judging and listing go by alert: a firing
                      // rule with three alerts adds 1 to `firing` but gives three lines. A rule
                      // without alerts stands for itself, with its own labels.
                      if (rule.Alerts.empty()) {
                        judge(stateOf(rule.State, rule.Labels, severityLabel));
                        line(rule.Name, rule.State, rule.Labels);
                        return;
                      }
                      for (const activeAlert& a : rule.Alerts) {
                        judge(stateOf(a.State, a.Labels, severityLabel));
                        line(rule.Name, a.State, a.Labels);
                      }
                    }};
  rulesAnswer answer;
  if (auto derr = DecodeRules(resp.body, &answer, visit, &budget)) return derr;
  // The server's own error text is passed on before the general status check, which would hide it.
  if (answer.Status == "error") return verdict::Error(answer.ErrorType + ": " + answer.Error);
  if (answer.Status != "success") {
    return verdict::Error("The API rules returnstatus was " + answer.Status);
  }
  if (!worst) {
    // Reached when no rule was judged, so `worst` is known to be set further down.
    if (rules == 0) return verdict::Error("The server has no alerting rules");
    return verdict::Error("No alerting rule matches --name '" + std::string(name) + "'");
  }
  if (left > 0) longOutput += helper::LeftOutNote(left, "alert", "alerts");
  // The body is no longer needed, since the listing holds its own text; dropping it lowers memory
  // use before the output is put together.
  resp.body = std::string();
  verdict::NewPerformanceData("firing", firing).Min(0);
  verdict::NewPerformanceData("pending", pending).Min(0);
  verdict::NewPerformanceData("inactive", inactive).Min(0);
  verdict::NewPerformanceData("error", errors).Min(0);
  std::string message = "There are " + std::to_string(firing) + " firing, " +
                        std::to_string(pending) + " pending and " + std::to_string(inactive) +
                        " inactive alerting rules";
  // Named only when there are some, though the performance data carries the count even at 0.
  if (errors > 0) message += ", " + std::to_string(errors) + " cannot be evaluated";
  verdict::LongExit(*worst, message, longOutput);
}

}  // namespace skyprobe::mode
