// The state of every job server and duplicate server as the worker last saw it, told to the
// operator once per change: a Warn line naming the server and the cause when it stops
// answering, an Info line when it answers again (for a duplicate server with the number of
// copies dropped meanwhile), and the gauge tesselworker_jobserver_up{server,role}. Reports that
// find the state unchanged (the retries of an outage) log nothing.
//
// Who reports what:
//   - job servers (role "job"): the probe and the queue workers' lost connections, through the
//     pool's server-status table, and the result senders' connection attempts: up while the
//     last probe or connection succeeded;
//   - duplicate servers (role "dup"): each duplicate sender's attempts to deliver a copy.
// A server is in no state (and has no gauge) until its first report. The state outlives pool
// restarts, so that a restart neither repeats a Warn line nor hides a recovery; keepServers
// forgets the servers a reload removed, whose gauge would otherwise alert for ever.
//
// Thread safety: every function may be called from any thread. The table is guarded by one
// mutex, taken for each report (reports come with probes, connection attempts and failures,
// never once per result); under it only the logger's and the metric families' locks are taken,
// so that lines keep the order of the changes. A duplicate server's series are updated without
// it.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <string>
#include <vector>

namespace tessel {

enum class ServerRole { kJob, kDup };

// The label value of a role: "job" or "dup".
const char* roleName(ServerRole role);

// What a probe, connection or delivery found of `address`: empty `error` when it answered,
// else the error text (as in the server-status table). `told`: the caller has logged this
// failure in a line of its own, so only the state and the gauge change.
void noteServerStatus(ServerRole role, const std::string& address, const std::string& error,
                      bool told = false);

// The servers of `role` in the settings in force. Others are forgotten with their up gauge;
// the duplicate servers given get the series that exist from the start (backlog and dropped
// copies, at 0 when new).
void keepServers(ServerRole role, const std::vector<std::string>& addresses);

// The series of one duplicate server (created at 0 when missing); they live as long as the
// process. Null members when the families failed to register.
struct DupServerSeries {
  prometheus::Gauge* backlog = nullptr;    // tesselworker_dupserver_backlog_length
  prometheus::Counter* dropped = nullptr;  // tesselworker_dupserver_dropped_total
};
DupServerSeries dupServerSeries(const std::string& address);

// Registers the families (once per process; registerMetrics calls it).
void registerServerHealthMetrics();

}  // namespace tessel
