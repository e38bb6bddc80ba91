// Health mode: asks the server whether it is healthy and ready to serve. Main flow only.
#pragma once

#include <string_view>

#include "skyprobe/helper/http.h"
#include "verdict/Error.h"

namespace skyprobe::mode {

// Returns only with an error; otherwise ends the process: OK when /-/healthy and /-/ready both
// answer 200, Warning when only /-/healthy does, Critical when it does not or when the server
// does not answer at all, Unknown when it turns the request down (4xx).
verdict::Error Health(std::string_view address, const helper::Connection& conn = {});

}  // namespace skyprobe::mode
