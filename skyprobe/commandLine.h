// The plugin's command line: the command tree (global flags, `mode` and its subcommands), help
// and version output, usage errors, and the dispatch to a mode under the run-time limit.
#pragma once

#include <string>
#include <vector>

namespace skyprobe {

inline constexpr const char* kName = "skyprobe";
inline constexpr const char* kVersion = "0.0.2";

// Parses `args` (without the program path) and runs the selected mode, which ends the process
// itself. Returns the exit code when no mode ran: 0 after help or version, 3 after an unknown
// command name (a usage error ends the process as Unknown).
int Run(const std::vector<std::string>& args);

}  // namespace skyprobe
