#include "tessel-worker/job/answer.h"

#include <fmt/format.h>

#include <iterator>

#include "tessel-worker/job/encrypt.h"

namespace tessel {

std::string answer::String() const {
  std::string text;
  text.reserve(160 + hostName.size() + serviceDescription.size() + source.size() + output.size() +
               active.size());
  auto out = std::back_inserter(text);
  fmt::format_to(out, "type={}\nhost_name={}", active, hostName);
  if (!serviceDescription.empty())
    fmt::format_to(out, "\nservice_description={}", serviceDescription);
  if (coreStartTime > 0) fmt::format_to(out, "\ncore_start_time={:f}", coreStartTime);
  fmt::format_to(
      out,
      "\nstart_time={:f}\nfinish_time={:f}\nreturn_code={}\nexited_ok=1\nsource={}\noutput={}\n",
      startTime, finishTime, returnCode, source, output);
  return text;
}

Error createAnswer(const answer& result, bool encryption, std::string* payload) {
  std::string bytes;
  if (Error err = encrypt(result.String(), encryption, &bytes)) return err;
  *payload = encodeBase64(bytes);
  return Error();
}

}  // namespace tessel
