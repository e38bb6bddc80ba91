// The Gearman client connections of the result senders: open a connection to one job server,
// submit a result as a background job and wait for the server's acknowledgement.
//
// Each submission carries a unique id of its own. The job server merges a background job into a
// queued one with the same function and unique id, so an id that repeats while the first job
// is still queued silently loses a result. A counter alone is unique only inside one process;
// the id therefore also names the host and the process: "<host>:<pid>:<counter>", the counter
// starting from the clock, at most 63 bytes (the server keeps no more).
//
// Thread safety: nextUniqueId may be called from any thread; a connection belongs to one
// sender at a time.
#pragma once

#include <memory>
#include <string>

#include "gearman/client.h"
#include "tessel-worker/base/error.h"

namespace tessel {

using GearmanClient = gearman::Client;

// Connects to `address` (host:port) over TCP, with `tls` TLS after it, both within the job
// servers' connect limit (30 s); a connect in flight ends at once when `cancelFd` (when not -1)
// becomes readable.
Error newGearmanClient(const std::string& address, std::unique_ptr<GearmanClient>* out,
                       const std::shared_ptr<const gearman::TlsContext>& tls = nullptr,
                       int cancelFd = -1);

// Submits `payload` as a background job at normal priority under `function` and waits up to
// one second for JOB_CREATED. Errors: the server's "code: text", or
// "Lost connection with Gearmand".
Error submitBackgroundJob(GearmanClient& client, const std::string& function,
                          const std::string& payload);

// The unique id for the next submission of this process.
std::string nextUniqueId();

// The host part of the unique ids: `host` itself when short, else a prefix and a hash of it,
// so that the whole id stays within the server's limit.
std::string uniqueIdHostPart(const std::string& host);

}  // namespace tessel
