// One decoded job (`receivedStruct`): what the payload codec (decrypt.h) makes of a job's data
// and what the check runner reads. Owned by the task that runs the job.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

struct receivedStruct {
  std::string typ;                 // "type": "host", "service", "eventhandler", ...
  std::string resultQueue;         // "result_queue": empty means no result is sent
  std::string hostName;            // "host_name"
  std::string serviceDescription;  // "service_description": empty for host checks
  double startTime = 0;            // "start_time", seconds since the epoch
  double nextCheck = 0;            // "next_check", seconds since the epoch
  double coreTime = 0;             // "core_time", when the core scheduled the job
  int64_t timeout = 0;             // "timeout" in seconds; below 1 means the default applies
  std::string commandLine;         // "command_line"
  bool ballooning = false;         // set once the queue worker moves the job to the background

  // Multi-line description for the Trace log of an incoming job.
  std::string String() const;
  bool operator==(const receivedStruct&) const = default;
};

}  // namespace tessel
