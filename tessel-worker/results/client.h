// The Gearman client connections of the result senders: open a connection to one job server,
// submit a result as a background job and wait for the server's acknowledgement; and the unique
// id and mark that every result carries.
//
// Each result carries a unique id of its own, given when it is queued and kept across retries,
// fail-over, duplicate servers and the spool: a job server merges a background job into a queued
// one with the same function and unique id, so a result that reaches a server twice (a stalled
// server that answers late, a retry) is kept once. The id names the worker, the process and the
// result: "<identifier>:<start>-<pid>:<seq>", the start mark in hex microseconds since the
// epoch, the pid in hex, the sequence number in decimal; at most 63 bytes (the server keeps no
// more). The mark (start, seq) orders results over every run of the worker.
//
// Thread safety: stampResult and the start mark may be used from any thread; a connection
// belongs to one sender at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gearman/client.h"
#include "tessel-worker/base/error.h"
#include "tessel-worker/job/answer.h"

namespace tessel {

using GearmanClient = gearman::Client;

// Connects to `address` (host:port) over TCP, with `tls` TLS after it, both within the job
// servers' connect limit (30 s); a connect in flight ends at once when `cancelFd` (when not -1)
// becomes readable.
Error newGearmanClient(const std::string& address, std::unique_ptr<GearmanClient>* out,
                       const std::shared_ptr<const gearman::TlsContext>& tls = nullptr,
                       int cancelFd = -1);

// Submits `payload` as a background job at normal priority under `function` and `unique` and
// waits up to one second for JOB_CREATED. Errors: the server's "code: text", or "Lost
// connection with Gearmand". `refused`, when given, tells whether the submission was refused for
// what it carries (see refusedForContent).
Error submitBackgroundJob(GearmanClient& client, const std::string& function,
                          const std::string& unique, const std::string& payload,
                          bool* refused = nullptr);

// Whether a failed submission was refused for what it carries, so that no server will take it:
// an ERROR answer other than a full queue. A lost or silent server is no refusal.
bool refusedForContent(const gearman::Error& e);

// The longest function name a job server takes: gearmand 1.1 drops the connection of a request
// whose function name (as any argument before the last) is 8192 bytes or longer.
inline constexpr size_t kMaxResultQueueName = 8191;
// Why no job server can take a result under `name`; empty when one can.
std::string resultQueueProblem(const std::string& name);

// Gives `result` the unique id and mark of the next result of this process, under `identifier`
// (the host name when empty).
void stampResult(answer& result, const std::string& identifier);

// A unique id for one submission of an answer that was never stamped.
std::string freshUniqueId();

// The unique id of the copies of a result for the duplicate servers: the result's own with its
// last ':' made a '/', the same length, kept across the copy's retries and never the id of a
// result (those have two ':'). A server that is both a job server and a duplicate server keeps
// a job per unique id in a queue, so under the result's own id it would keep only the first of
// the result and its copy.
std::string duplicateUniqueId(const std::string& uniqueId);

// The start mark of this process (microseconds since the epoch when first asked). Raising it
// before the first result is stamped keeps this run's marks above those of earlier runs whose
// results are still spooled, whatever the clock did meanwhile.
uint64_t resultStartMark();
void raiseResultStartMark(uint64_t atLeast);

// The identifier part of the unique ids: `identifier` itself when short and plain, else a
// prefix and a hash of it, so that the whole id stays within the server's limit.
std::string uniqueIdPart(const std::string& identifier);

}  // namespace tessel
