#include "tessel-worker/job/receivedStruct.h"

#include <fmt/format.h>

namespace tessel {

std::string receivedStruct::String() const {
  return fmt::format(
      "\n\t type: {}\n\t result_queue: {}\n\t host_name: {}\n\t service_description: {}"
      "\n\t start_time: {:f}\n\t next_check: {:f}\n\t core_time: {:f}\n\t timeout: {}"
      "\n\t command_line: {}\n\n",
      typ, resultQueue, hostName, serviceDescription, startTime, nextCheck, coreTime, timeout,
      commandLine);
}

}  // namespace tessel
