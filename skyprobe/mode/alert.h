// Alert mode: the state of the server's alerting rules, judged as a whole and listed one alert
// per line. Main flow only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skyprobe/helper/http.h"
#include "verdict/Error.h"

namespace skyprobe::mode {

using labelPairs = std::vector<std::pair<std::string, std::string>>;

// One active alert of a rule: its labels (the rule's and the series') and its state.
struct activeAlert {
  labelPairs Labels;
  std::string State;
};

struct alertingRule {
  std::string Name;
  std::string State;   // "firing", "pending" or "inactive"
  std::string Health;  // "ok", "err" or "unknown"; empty when the server does not say
  std::string LastError;
  labelPairs Labels;
  std::vector<activeAlert> Alerts;
};

// The envelope of the rules endpoint's answer.
struct rulesAnswer {
  std::string Status;
  std::string ErrorType;
  std::string Error;
};

// Receives the alerting rules of every group while the answer is decoded, in the server's
// order.
struct ruleVisitor {
  std::function<void()> restart;                  // the groups start again: forget the rules
  std::function<void(const alertingRule&)> each;  // one rule; the record is reused afterwards
};

// Decodes the rules endpoint's answer into `envelope`, handing each alerting rule to `visit`
// (recording rules are left out). The body needs 64 bytes of spare capacity. With `budget`,
// what the decoding holds is taken from it (see helper::AnswerBound).
verdict::Error DecodeRules(const std::string& body, rulesAnswer* envelope, const ruleVisitor& visit,
                           size_t* budget = nullptr);

// Returns only with an error; otherwise ends the process with the worst state of the selected
// rules. `name`: an anchored regular expression over rule names, empty for all rules.
// `problems`: list only pending and firing alerts. `severityLabel`: the label whose value
// "warning" or "critical" sets the state of a firing alert. A rule that the server cannot
// evaluate (health other than "ok") makes the state Warning at least, Critical with
// `errorCritical`.
verdict::Error Alert(std::string_view address, std::string_view name, bool problems,
                     std::string_view severityLabel, bool errorCritical = false,
                     const helper::Connection& conn = {});

}  // namespace skyprobe::mode
