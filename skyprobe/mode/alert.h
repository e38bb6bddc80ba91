// Alert mode: the state of the server's alerting rules, judged as a whole and listed one alert
// per line. Main flow only.
#pragma once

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
  std::string State;  // "firing", "pending" or "inactive"
  labelPairs Labels;
  std::vector<activeAlert> Alerts;
};

struct rulesAnswer {
  std::string Status;
  std::string ErrorType;
  std::string Error;
  std::vector<alertingRule> Rules;  // alerting rules of every group, in the server's order
};

// Decodes the rules endpoint's answer; recording rules are left out. The body needs 64 bytes
// of spare capacity.
std::pair<rulesAnswer, verdict::Error> DecodeRules(const std::string& body);

// Returns only with an error; otherwise ends the process with the worst state of the selected
// rules. `name`: an anchored regular expression over rule names, empty for all rules.
// `problems`: list only pending and firing alerts. `severityLabel`: the label whose value
// "warning" or "critical" sets the state of a firing alert.
verdict::Error Alert(std::string_view address, std::string_view name, bool problems,
                     std::string_view severityLabel, const helper::Connection& conn = {});

}  // namespace skyprobe::mode
