// Ping mode: reports the server's build and how long one query took. Main flow only.
#pragma once

#include <string_view>

#include "skyprobe/helper/http.h"
#include "verdict/Error.h"

namespace skyprobe::mode {

// The query for the server's own build information.
inline constexpr std::string_view kPingQuery = "prometheus_build_info{job=\"prometheus\"}";

// Returns only with an error; otherwise ends the process with state OK.
verdict::Error Ping(std::string_view address, const helper::Connection& conn = {});

}  // namespace skyprobe::mode
