// The restart decision of a reload. The reload itself is a method of the pool manager
// (applyConfigChanges); the process state it touches (the process arguments, the record the
// main flow holds and the metrics listener) belongs to the worker's services.
#pragma once

#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

// Whether a new record needs the pool to be restarted: job servers, duplicate servers and
// their backlog, the queues, the encryption settings (so flag and cipher always agree) and the
// TLS material (the settings and what their files hold).
bool needsRestart(const configurationStruct& current, const configurationStruct& next);

}  // namespace tessel
