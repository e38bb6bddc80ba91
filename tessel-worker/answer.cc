/*
 * Renders a check result as key=value lines and turns that text into the base64 payload to submit;
 * an error return leaves *payload untouched.
 */
#include "answer.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace tessel {

std::string answer::String() const {
  std::string optional;
  if (!serviceDescription.empty()) optional += "\nservice_description=" + serviceDescription;
  if (coreStartTime > 0) optional += fmt::format("\ncore_start_time={:f}", coreStartTime);
  return fmt::format(
      "type={}\nhost_name={}{}\nstart_time={:f}\nfinish_time={:f}\nreturn_code={}\nexited_ok=1\n"
      "source={}\noutput={}\n",
      active, hostName, optional, startTime, finishTime, returnCode, source, output);
}

Error createAnswer(const answer& result, bool encryption, std::string* payload) {
  if (encryption) return Error("encryption is not available");
  std::string text = result.String();
  // Base64 turns 3 bytes, or a shorter rest, into 4 characters, and EVP_EncodeBlock adds a NUL: 10
  // bytes need 16 + 1. The length it returns leaves the NUL out, so the resize below drops it.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  *payload = std::move(out);
  return Error();
}

}  // namespace tessel
