#include "skyprobe/mode/alert.h"

#include <re2/re2.h>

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
    if (key == "labels") return readLabels(val, &a->Labels);
    if (key == "state") return json::ReadText(val, "alert state", &a->State);
    return verdict::Error{};
  });
}

// Reads one rule into `r`; `alerting` tells whether it is an alerting rule.
verdict::Error readRule(value& v, alertingRule* r, bool* alerting) {
  std::string type;
  auto err = json::ForEachField(v, "rules", "rule", [&](std::string_view key, value& val) {
    if (key == "name") return json::ReadText(val, "rule name", &r->Name);
    if (key == "state") return json::ReadText(val, "rule state", &r->State);
    if (key == "type") return json::ReadText(val, "rule type", &type);
    if (key == "labels") return readLabels(val, &r->Labels);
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

verdict::Error readGroups(value& v, rulesAnswer* out) {
  if (json::IsNull(v)) return {};
  return json::ForEachElement(v, "groups", [&](value& group) {
    return json::ForEachField(group, "groups", "group", [&](std::string_view key, value& val) {
      if (key != "rules" || json::IsNull(val)) return verdict::Error{};
      return json::ForEachElement(val, "rules", [&](value& rv) {
        alertingRule rule;
        bool alerting = false;
        if (auto err = readRule(rv, &rule, &alerting)) return err;
        if (alerting) out->Rules.push_back(std::move(rule));
        return verdict::Error{};
      });
    });
  });
}

// The state a listed alert stands for.
verdict::State stateOf(std::string_view state, const labelPairs& labels,
                       std::string_view severityLabel) {
  if (state == "inactive") return verdict::OK;
  if (state == "pending") return verdict::Warning;
  if (state != "firing") return verdict::Unknown;
  if (!severityLabel.empty()) {
    for (const auto& [name, value] : labels) {
      if (name != severityLabel) continue;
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

std::pair<rulesAnswer, verdict::Error> DecodeRules(const std::string& body) {
  rulesAnswer result;
  auto err = json::DecodeObject(body, "rules", [&](std::string_view key, value& val) {
    if (key == "status") return json::ReadText(val, key, &result.Status);
    if (key == "errorType") return json::ReadText(val, key, &result.ErrorType);
    if (key == "error") return json::ReadText(val, key, &result.Error);
    if (key != "data" || json::IsNull(val)) return verdict::Error{};
    return json::ForEachField(val, "data", "data", [&](std::string_view dkey, value& groups) {
      if (dkey != "groups") return verdict::Error{};
      result.Rules.clear();
      return readGroups(groups, &result);
    });
  });
  if (err) return {rulesAnswer{}, err};
  return {std::move(result), verdict::Error{}};
}

verdict::Error Alert(std::string_view address, std::string_view name, bool problems,
                     std::string_view severityLabel, const helper::Connection& conn) {
  auto [re, rerr] = helper::CompileRegex(name);
  if (rerr) return rerr;
  auto [url, uerr] = helper::EndpointUrl(address, "/api/v1/rules");
  if (uerr) return uerr;
  auto params = helper::ParseQuery(url.rawQuery);
  std::erase_if(params, [](const auto& p) { return p.first == "type"; });
  params.emplace_back("type", "alert");
  url.rawQuery = helper::EncodeQuery(std::move(params));
  url.forceQuery = false;
  auto [resp, herr] = helper::DoAPIRequestWithStatus(url, conn);
  if (herr) return herr;
  if (resp.status / 100 != 2) return helper::BadResponseCode(resp.status, resp.body);
  auto [answer, derr] = DecodeRules(resp.body);
  if (derr) return derr;
  if (answer.Status == "error") return verdict::Error(answer.ErrorType + ": " + answer.Error);
  if (answer.Status != "success") {
    return verdict::Error("The API rules returnstatus was " + answer.Status);
  }

  int firing = 0, pending = 0, inactive = 0;
  verdict::States states;
  std::string longOutput;
  auto line = [&](const std::string& rule, const std::string& state, const labelPairs& labels) {
    if (problems && state != "firing" && state != "pending") return;
    longOutput += "Alert: " + rule + ", State: " + state + ", Labels: " + labelText(labels) + "\n";
  };
  for (const alertingRule& rule : answer.Rules) {
    if (re && !re2::RE2::FullMatch(rule.Name, *re)) continue;
    if (rule.State == "firing") {
      ++firing;
    } else if (rule.State == "pending") {
      ++pending;
    } else if (rule.State == "inactive") {
      ++inactive;
    }
    if (rule.Alerts.empty()) {
      states.push_back(stateOf(rule.State, rule.Labels, severityLabel));
      line(rule.Name, rule.State, rule.Labels);
      continue;
    }
    for (const activeAlert& a : rule.Alerts) {
      states.push_back(stateOf(a.State, a.Labels, severityLabel));
      line(rule.Name, a.State, a.Labels);
    }
  }
  if (states.empty()) {
    if (answer.Rules.empty()) return verdict::Error("The server has no alerting rules");
    return verdict::Error("No alerting rule matches --name '" + std::string(name) + "'");
  }
  auto [worst, werr] = states.GetWorst();
  if (werr) return werr;
  verdict::NewPerformanceData("firing", firing).Min(0);
  verdict::NewPerformanceData("pending", pending).Min(0);
  verdict::NewPerformanceData("inactive", inactive).Min(0);
  verdict::LongExit(*worst,
                    "There are " + std::to_string(firing) + " firing, " + std::to_string(pending) +
                        " pending and " + std::to_string(inactive) + " inactive alerting rules",
                    longOutput);
}

}  // namespace skyprobe::mode
