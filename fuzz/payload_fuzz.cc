// Fuzzes the inbound job path: lenient base64 decoding, decryption and payload parsing, with
// encryption off and on. Input: one mode byte (bit 0: encryption), then the job data.
// Also checks that base64 and the cipher round-trip, and that the line-feed fill of encrypt
// never changes what a payload parses to.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/job/encrypt.h"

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
  return 0;
}
