// One check result on its way back to the monitoring core, and its encoding as the payload of
// the background job that the result senders submit.
//
// An answer is filled by the check runner (readAndExecute and the outcome functions) in the
// task that runs the job; once handed to the senders it is read-only, except that the copies
// made for duplicate servers may change `active`. String and createAnswer only read it and may
// run on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "tessel-worker/base/error.h"

namespace tessel {

// Where a result stands among every result of this worker, over all of its runs: the start
// mark of the process that made it (microseconds since the epoch, rising from run to run), then
// its number in that run. A greater mark is a newer result.
struct ResultMark {
  uint64_t start = 0;
  uint64_t seq = 0;
  auto operator<=>(const ResultMark&) const = default;
};

struct answer {
  std::string hostName;
  std::string serviceDescription;  // empty for a host result
  double coreStartTime = 0;        // the job's core_time; left out of the message unless > 0
  double startTime = 0;            // whole seconds since the epoch
  double finishTime = 0;           // whole seconds since the epoch
  int returnCode = 0;              // plugin state 0..3 (after a timeout: timeout_return)
  std::string source;              // "Tessel Worker @ " + identifier
  std::string output;              // one line: inner line feeds already written as "\n"
  std::string resultQueue;         // function name the result is submitted under
  std::string active;              // "active", or "passive" for duplicate copies

  // Delivery, not part of the message: the unique id the result is submitted under, kept across
  // retries, fail-over and the spool (its copies for duplicate servers get one of their own),
  // and its mark; set when it is queued.
  std::string uniqueId;
  ResultMark mark;
  // The worker's stop ended the check: a job still in hand is given back rather than answered.
  bool interrupted = false;

  // The result message: key=value lines, each ending in a line feed, in the order type,
  // host_name, [service_description], [core_start_time], start_time, finish_time, return_code,
  // exited_ok, source, output. Values are written as they are, without escaping.
  std::string String() const;
};

// The payload to submit: String(), encrypted when `encryption` is on (see encrypt), then
// base64-encoded on one line. Fails only when encryption is on and no cipher is loaded;
// `*payload` is written only on success.
Error createAnswer(const answer& result, bool encryption, std::string* payload);

}  // namespace tessel
