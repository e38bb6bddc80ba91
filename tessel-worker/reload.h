// Process-wide state that a reload touches besides the pool: the process arguments (read again
// on SIGHUP), the settings record the main flow holds, and the metrics listener; plus the
// restart decision and the end of a CPU profile.
//
// Threads: the main flow writes these (start, reloads, the way out); the user-signal thread
// reads the current record. Every accessor is thread-safe.
#pragma once

#include <string>
#include <vector>

#include "configuration_parser.h"
#include "mainWorker.h"

namespace tessel {

// The arguments the process was started with (args[0] is the program).
void setProcessArguments(std::vector<std::string> args);
std::vector<std::string> processArguments();

// The settings record the main flow holds at this moment.
void setCurrentConfig(ConfigPtr config);
ConfigPtr currentConfig();

// The one metrics listener: started from `config` (none when it names no address), and closed.
void openMetricsListener(const configurationStruct& config);
void closeMetricsListener();

// Whether a new record needs the pool to be restarted: job servers, duplicate servers and
// their backlog, the queues, and the encryption settings (so flag and cipher always agree).
bool needsRestart(const configurationStruct& current, const configurationStruct& next);

}  // namespace tessel
