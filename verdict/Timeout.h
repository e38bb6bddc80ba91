// The plugin's run-time limit.
#pragma once

#include <chrono>

#include "verdict/Error.h"

namespace verdict {

// Starts one background task and returns at once. After `d` (at once when `d` is zero or
// less) the task ends the run through Exit(Unknown, "Timeout reached after <seconds>s"), the
// seconds printed with six decimals. The task is never cancelled. Returns an error when no
// thread can be started.
Error StartTimeout(std::chrono::duration<double> d);

}  // namespace verdict
