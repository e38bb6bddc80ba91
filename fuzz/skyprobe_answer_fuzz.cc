// Feeds arbitrary bytes to the decoders of the plugin's two server answers (query API envelope
// with its value model, targets list) and to the label text of every decoded sample.
#include <cstddef>
#include <cstdint>
#include <string>

#include "skyprobe/helper/model.h"
#include "skyprobe/mode/query.h"
#include "skyprobe/mode/targetsHealth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the HTTP status the answer came with.
  static const int kStatus[] = {200, 422, 204, 503};
  int status = kStatus[data[0] % 4];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  body.reserve(body.size() + 64);

  skyprobe::helper::QueryResult result;
  if (!skyprobe::helper::DecodeQueryAnswer(status, body, &result)) {
    size_t total = 0;
    for (const auto& s : result.vector) total += skyprobe::mode::LabelText(s.metric).size();
    for (const auto& s : result.matrix) total += skyprobe::mode::LabelText(s.metric).size();
    if (total == 1) __builtin_trap();  // a label text is never shorter than "{}"
  }
  auto [targets, err] = skyprobe::mode::DecodeTargets(body);
  (void)targets;
  (void)err;
  return 0;
}
