/*
 * Asks the server for its alerting rules, turns each matching rule or its alerts into a check
 * state, and exits with the worst one. Alert builds the request and hands the body to DecodeRules,
 * which walks the JSON once through the nested read functions and copies what is needed into a
 * rulesAnswer. stateOf then maps each entry to a state, while rule counts and output lines are
 * gathered beside it. Errors travel upwards as verdict::Error values, and decoding stops at the
 * first one.
 */
#include "skyprobe/mode/alert.h"

#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <memory>

#include "skyprobe/helper/model.h"
#include "skyprobe/helper/prometheus.h"
#include "skyprobe/mode/query.h"
#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/States.h"

namespace skyprobe::mode {
namespace {

namespace od = simdjson::ondemand;

verdict::Error codeError(simdjson::error_code e, std::string_view what) {
  return verdict::Error("cannot decode " + std::string(what) + ": " + simdjson::error_message(e));
}

// Reads a text field; null leaves it empty.
verdict::Error readText(od::value& v, std::string_view what, std::string* out) {
  // The type is looked at first because get_string fails on null. Looking does not consume the
  // value, so it can still be read afterwards.
  od::json_type t;
  if (auto e = v.type().get(t)) return codeError(e, what);
  if (t == od::json_type::null) return {};
  std::string_view s;
  if (auto e = v.get_string().get(s)) return codeError(e, what);
  // Copies the text, since the view points into the parser's buffer and would dangle once the
  // parser is gone.
  out->assign(s);
  return {};
}

// A value whose type cannot be determined counts as not null, so the caller goes on to its typed
// read and reports the error there.
bool isNull(od::value& v) {
  od::json_type t;
  return !v.type().get(t) && t == od::json_type::null;
}

// Appends the labels in document order; a repeated name stays as a second pair. Null counts as no
// labels.
verdict::Error readLabels(od::value& v, labelPairs* out) {
  if (isNull(v)) return {};
  od::object obj;
  if (auto e = v.get_object().get(obj)) return codeError(e, "labels");
  for (auto field : obj) {
    std::string_view name;
    // The on-demand parser moves forward through the text, so the key has to be read before its
    // value.
    if (auto e = field.unescaped_key().get(name)) return codeError(e, "labels");
    od::value val;
    if (auto e = field.value().get(val)) return codeError(e, "labels");
    std::string value;
    if (auto err = readText(val, "labels", &value)) return err;
    out->emplace_back(std::string(name), std::move(value));
  }
  return {};
}

verdict::Error readAlert(od::value& v, activeAlert* a) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return codeError(e, "alerts");
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return codeError(e, "alerts");
    od::value val;
    if (auto e = field.value().get(val)) return codeError(e, "alerts");
    // Other members are ignored; the iterator steps over a value that was not read.
    if (key == "labels") {
      if (auto err = readLabels(val, &a->Labels)) return err;
    } else if (key == "state") {
      if (auto err = readText(val, "alert state", &a->State)) return err;
    }
  }
  return {};
}

// Reads one rule into `r`; `alerting` tells whether it is an alerting rule.
verdict::Error readRule(od::value& v, alertingRule* r, bool* alerting) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return codeError(e, "rules");
  // Held back until the loop ends, because JSON members come in any order and "type" may follow
  // the alerts.
  std::string type;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return codeError(e, "rule");
    od::value val;
    if (auto e = field.value().get(val)) return codeError(e, "rule");
    if (key == "name") {
      if (auto err = readText(val, "rule name", &r->Name)) return err;
    } else if (key == "state") {
      if (auto err = readText(val, "rule state", &r->State)) return err;
    } else if (key == "type") {
      if (auto err = readText(val, "rule type", &type)) return err;
    } else if (key == "labels") {
      if (auto err = readLabels(val, &r->Labels)) return err;
    } else if (key == "alerts") {
      if (isNull(val)) continue;
      od::array list;
      if (auto e = val.get_array().get(list)) return codeError(e, "alerts");
      for (auto element : list) {
        od::value av;
        if (auto e = element.get(av)) return codeError(e, "alerts");
        // The alert is filled in place in the list. If this fails a half-read entry remains, but
        // the error makes DecodeRules discard the whole result.
        if (auto err = readAlert(av, &r->Alerts.emplace_back())) return err;
      }
    }
  }
  *alerting = type == "alerting";
  return {};
}

verdict::Error readGroups(od::value& v, rulesAnswer* out) {
  if (isNull(v)) return {};
  od::array groups;
  if (auto e = v.get_array().get(groups)) return codeError(e, "groups");
  for (auto g : groups) {
    od::object group;
    if (auto e = g.get_object().get(group)) return codeError(e, "groups");
    for (auto field : group) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return codeError(e, "group");
      if (key != "rules") continue;
      od::value val;
      if (auto e = field.value().get(val)) return codeError(e, "group");
      if (isNull(val)) continue;
      od::array rules;
      if (auto e = val.get_array().get(rules)) return codeError(e, "rules");
      for (auto element : rules) {
        od::value rv;
        if (auto e = element.get(rv)) return codeError(e, "rules");
        // A fresh rule for each element, so that a member missing from one rule cannot keep the
        // value of the rule before.
        alertingRule rule;
        bool alerting = false;
        if (auto err = readRule(rv, &rule, &alerting)) return err;
        // Rules of another type are read in full and then dropped, so a malformed one still fails
        // the whole answer.
        if (alerting) out->Rules.push_back(std::move(rule));
      }
    }
  }
  return {};
}

// The state a listed alert stands for.
verdict::State stateOf(std::string_view state, const labelPairs& labels,
                       std::string_view severityLabel) {
  if (state == "inactive") return verdict::OK;
  if (state == "pending") return verdict::Warning;
  // Covers an empty state as well, which is what a missing or null member leaves behind.
  if (state != "firing") return verdict::Unknown;
  if (!severityLabel.empty()) {
    for (const auto& [name, value] : labels) {
      // The label name must match exactly, its value in any case: with "severity" as the label,
      // "WARNING" gives Warning. A value such as "info" matches neither word and falls through to
      // Critical.
      if (name != severityLabel) continue;
      std::string v = value;
      std::transform(v.begin(), v.end(), v.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
  return LabelText(helper::LabelSet(views.data(), views.size()));
}

}  // namespace

std::pair<rulesAnswer, verdict::Error> DecodeRules(const std::string& body) {
  rulesAnswer result;
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text. The caller's string
  // must have that much spare capacity, or the body is refused before parsing.
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    return {rulesAnswer{}, verdict::Error("answer buffer lacks padding")};
  }
  simdjson::padded_string_view json(body.data(), body.size(), body.capacity());
  // The document and the values taken from it refer to this parser and to the body, so both must
  // outlive the walk below.
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(json).get(doc)) return {rulesAnswer{}, codeError(e, "rules")};
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return {rulesAnswer{}, codeError(e, "rules")};
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return {rulesAnswer{}, codeError(e, "rules")};
    od::value val;
    if (auto e = field.value().get(val)) return {rulesAnswer{}, codeError(e, "rules")};
    verdict::Error err;
    if (key == "status") {
      err = readText(val, key, &result.Status);
    } else if (key == "errorType") {
      err = readText(val, key, &result.ErrorType);
    } else if (key == "error") {
      err = readText(val, key, &result.Error);
    } else if (key == "data") {
      if (isNull(val)) continue;
      od::object data;
      if (auto e = val.get_object().get(data)) return {rulesAnswer{}, codeError(e, "data")};
      for (auto df : data) {
        std::string_view dkey;
        if (auto e = df.unescaped_key().get(dkey)) return {rulesAnswer{}, codeError(e, "data")};
        if (dkey != "groups") continue;
        od::value groups;
        if (auto e = df.value().get(groups)) return {rulesAnswer{}, codeError(e, "data")};
        // If "groups" appears more than once, the last one replaces the earlier rules instead of
        // adding to them.
        result.Rules.clear();
        // This leaves only the inner loop; the check after the if chain returns the error.
        if ((err = readGroups(groups, &result))) break;
      }
    }
    if (err) return {rulesAnswer{}, err};
  }
  // Once the object has been read, the position must be at the end of the text. Anything left, as
  // in "{} x", makes the answer invalid.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return {rulesAnswer{}, codeError(simdjson::TRAILING_CONTENT, "rules")};
  }
  return {std::move(result), verdict::Error{}};
}

// Returns an Error when something fails. A completed check ends in LongExit instead, so nothing
// placed after that call would run.
verdict::Error Alert(std::string_view address, std::string_view name, bool problems,
                     std::string_view severityLabel, const helper::Connection& conn) {
  // Stays null without a name, which later means that no rule is filtered out.
  std::unique_ptr<re2::RE2> re;
  if (!name.empty()) {
    re2::RE2::Options options;
    // The bad pattern is reported through the returned Error, so RE2 must not also write it to its
    // log.
    options.set_log_errors(false);
    re = std::make_unique<re2::RE2>(re2::StringPiece(name.data(), name.size()), options);
    if (!re->ok()) return verdict::Error("error parsing regexp: " + re->error());
  }
  auto [url, uerr] = helper::EndpointUrl(address, "/api/v1/rules");
  if (uerr) return uerr;
  auto params = helper::ParseQuery(url.rawQuery);
  // Any "type" from the user's address is removed first, so that exactly one is sent:
  // "tenant=7&type=record" becomes "tenant=7&type=alert".
  std::erase_if(params, [](const auto& p) { return p.first == "type"; });
  params.emplace_back("type", "alert");
  url.rawQuery = helper::EncodeQuery(std::move(params));
  url.forceQuery = false;
  auto [resp, herr] = helper::DoAPIRequestWithStatus(url, conn);
  if (herr) return herr;
  // Integer division keeps the class of the status: 204 / 100 is 2 and passes, 404 / 100 is 4 and
  // fails.
  if (resp.status / 100 != 2) {
    std::string text = "bad_response: bad response code " + std::to_string(resp.status);
    std::string serverError = helper::ServerErrorText(resp.body);
    if (!serverError.empty()) text += ": " + serverError;
    return verdict::Error(text);
  }
  auto [answer, derr] = DecodeRules(resp.body);
  if (derr) return derr;
  if (answer.Status == "error") return verdict::Error(answer.ErrorType + ": " + answer.Error);
  if (answer.Status != "success") {
    return verdict::Error("The API rules returnstatus was " + answer.Status);
  }

  int firing = 0, pending = 0, inactive = 0;
  verdict::States states;
  std::string longOutput;
  // The problems filter affects only this text; entries left out here still count in the totals
  // and in the exit state.
  auto line = [&](const std::string& rule, const std::string& state, const labelPairs& labels) {
    if (problems && state != "firing" && state != "pending") return;
    longOutput += "Alert: " + rule + ", State: " + state + ", Labels: " + labelText(labels) + "\n";
  };
  for (const alertingRule& rule : answer.Rules) {
    // The pattern must cover the whole name: "High" does not select "HighLoad", "High.*" does.
    if (re && !re2::RE2::FullMatch(rule.Name, *re)) continue;
    // Counts rules, not alerts: a rule with three firing alerts adds 1 here but three entries to
    // states. An unrecognised rule state adds to no counter.
    if (rule.State == "firing") {
      ++firing;
    } else if (rule.State == "pending") {
      ++pending;
    } else if (rule.State == "inactive") {
      ++inactive;
    }
    // A rule without alerts, usually an inactive one, is judged by its own state and labels.
    // Otherwise its alerts are judged instead, so a firing rule can contribute pending alerts too.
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
  // Each rule that passes the filter adds at least one state, so an empty list means that no rule
  // was selected; the two messages tell an empty server from a name that matches nothing.
  if (states.empty()) {
    if (answer.Rules.empty()) return verdict::Error("The server has no alerting rules");
    return verdict::Error("No alerting rule matches --name '" + std::string(name) + "'");
  }
  auto [worst, werr] = states.GetWorst();
  if (werr) return werr;
  // The values must be registered before LongExit, which ends the run.
  verdict::NewPerformanceData("firing", firing).Min(0);
  verdict::NewPerformanceData("pending", pending).Min(0);
  verdict::NewPerformanceData("inactive", inactive).Min(0);
  verdict::LongExit(*worst,
                    "There are " + std::to_string(firing) + " firing, " + std::to_string(pending) +
                        " pending and " + std::to_string(inactive) + " inactive alerting rules",
                    longOutput);
}

}  // namespace skyprobe::mode
