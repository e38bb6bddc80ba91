// One check result on its way back to the monitoring core, and its encoding as the payload of
// the background job that the result senders submit. Read-only once handed to the senders,
// except `active` of the copies for duplicate servers. Safe to use from any thread.
#pragma once

#include <string>

#include "error.h"

namespace tessel {

struct answer {
  std::string hostName;
  std::string serviceDescription;  // empty for a host result
  double coreStartTime = 0;        // left out of the message unless > 0
  double startTime = 0;
  double finishTime = 0;
  int returnCode = 0;
  std::string source;
  std::string output;
  std::string resultQueue;  // function name the result is submitted under
  std::string active;       // "active", or "passive" for duplicate copies

  // The result message: key=value lines, each ending in a line feed.
  std::string String() const;
};

// The payload to submit: String(), base64-encoded on one line. Encryption is not available in
// this build and is reported as an error.
Error createAnswer(const answer& result, bool encryption, std::string* payload);

}  // namespace tessel
