// Fuzzes the inbound job path: lenient base64 decoding, decryption and payload parsing, with
// encryption off and on. Input: one mode byte (bit 0: encryption), then the job data.
// Also checks that base64 and the cipher round-trip, that the line-feed fill of encrypt never
// changes what a payload parses to, that the record keeps each key's last value and finite
// times only, and that the intake's refusal texts stay one line.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/job/encrypt.h"
#include "tessel-worker/pool/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    tessel::setLogDestinationForTest(::open("/dev/null", O_WRONLY | O_CLOEXEC),
                                     tessel::Severity::Trace);
    tessel::setCipher(tessel::createCipher(std::string("fuzzing key"), true));
    return true;
  }();
  (void)init;
  if (size == 0) return 0;
  const bool encryption = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string bytes = tessel::decodeBase64(text);
  if (bytes.size() > text.size() / 4 * 3) std::abort();
  tessel::receivedStruct received;
  tessel::Error err = tessel::decrypt(bytes, encryption, &received);
  if (!err && !encryption && bytes.compare(0, 5, "type=") != 0) std::abort();
  if (err && err.text() != tessel::kInvalidDataError) std::abort();
  (void)received.String();

  if (tessel::decodeBase64(tessel::encodeBase64(text)) != text) std::abort();

  // The raw input as a plain text: sealing and opening it must parse to the same record.
  tessel::receivedStruct plain, opened;
  bool plainOk = !tessel::createReceived(text, &plain);
  std::string sealed;
  if (tessel::encrypt(text, true, &sealed)) std::abort();
  if (sealed.size() % 16 != 0) std::abort();
  bool openedOk = !tessel::decrypt(sealed, true, &opened);
  if (plainOk != openedOk || (plainOk && !(plain == opened))) std::abort();
  if (!plainOk) return 0;

  // The record holds each job key's last value, as the table of every key has it, and no time
  // that is not finite.
  auto map = tessel::createMap(text);
  auto value = [&](const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  if (plain.typ != value("type") || plain.resultQueue != value("result_queue") ||
      plain.hostName != value("host_name") ||
      plain.serviceDescription != value("service_description") ||
      plain.commandLine != value("command_line")) {
    std::abort();
  }
  for (double t : {plain.startTime, plain.nextCheck, plain.coreTime}) {
    if (!std::isfinite(t)) std::abort();
  }
  // The intake judges any record, from any queue, without failing.
  for (const char* queue : {"host", "service", "eventhandler", "hostgroup_x", "servicegroup_y"}) {
    std::string why = tessel::refusedJob(plain, queue);
    if (why.find('\n') != std::string::npos || why.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
