// Query mode: runs one PromQL instant query, judges every returned value against the warning
// and critical thresholds and ends the run with the worst state. Main flow only.
#pragma once

#include <string>
#include <string_view>

#include "skyprobe/helper/http.h"
#include "skyprobe/helper/model.h"
#include "verdict/Error.h"
#include "verdict/States.h"

namespace re2 {
class RE2;
}

namespace skyprobe::mode {

// Returns only with an error; otherwise ends the process with the judged state.
verdict::Error Query(std::string_view address, std::string_view query, std::string_view warning,
                     std::string_view critical, std::string_view alias, std::string_view search,
                     std::string_view replace, const helper::Connection& conn = {});

// Ends the process with `worst`, the worst of the judged states; returns the error of an empty
// list when nothing was judged (nullptr). `note` follows the message.
verdict::Error evalStates(const verdict::State* worst, std::string_view alias,
                          std::string_view query, std::string_view note = {});

// Replaces every non-overlapping match of `search` in `label` by `replace`, expanding "$1",
// "${name}" and "$$"; `label` unchanged without an expression.
std::string replaceLabel(const re2::RE2* search, std::string_view replace, std::string_view label);

}  // namespace skyprobe::mode
