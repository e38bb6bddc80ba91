// The restart decision of a reload. The reload itself is a method of the pool manager
// (applyConfigChanges); the process state it touches (the process arguments, the record the
// main flow holds and the metrics listener) belongs to the worker's services.
#pragma once

#include <optional>
#include <string>

#include "tessel-worker/config/configcheck.h"
#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

// Whether a new record needs the pool to be restarted: job servers, duplicate servers and
// their backlog, the queues, the encryption settings (so flag and cipher always agree) and the
// TLS material (the settings and what their files hold).
bool needsRestart(const configurationStruct& current, const configurationStruct& next);

// What stops a reload from taking `next` over, read with `report`: a configuration file that
// could not be read, a file it names that cannot be used (the log file and its directory are
// created here, as the logger would), debug options that conflict, a key that cannot be read.
// On success `key` holds the key the record gives (none with encryption off).
Error checkBeforeReload(const configurationStruct& next, const ConfigReport& report,
                        std::optional<std::string>& key);

}  // namespace tessel
