// Feeds arbitrary bytes to the decoders of the plugin's server answers (query API envelope with
// its value model, targets list, rules list) and to the label text of every decoded sample.
// Where the shortcut for plain vector answers takes an answer, the general decoder must reach the
// same values; and the answer read as it arrives, in pieces of a size the input picks, must come to
// what the whole answer comes to.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "skyprobe/helper/json.h"
#include "skyprobe/helper/labelText.h"
#include "skyprobe/helper/model.h"
#include "skyprobe/helper/plainVector.h"
#include "skyprobe/mode/alert.h"
#include "skyprobe/mode/targetsHealth.h"

namespace {

class Pieces : public skyprobe::helper::ByteSource {
 public:
  Pieces(const std::string& text, size_t piece) : text_(text), piece_(piece) {}
  ssize_t Read(char* buf, size_t n, std::string*) override {
    size_t take = std::min({n, piece_, text_.size() - pos_});
    std::copy(text_.data() + pos_, text_.data() + pos_ + take, buf);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  const std::string& text_;
  size_t piece_;
  size_t pos_ = 0;
};

// Every value handed over, flattened for comparison.
struct recorder : skyprobe::helper::ResultVisitor {
  void Restart() override { seen.clear(); }
  void Scalar(const skyprobe::helper::SamplePair& p) override { add(p); }
  void VectorSample(skyprobe::helper::LabelSet metric,
                    const skyprobe::helper::SamplePair& p) override {
    for (const auto& [name, value] : metric) {
      seen.emplace_back(name);
      seen.emplace_back(value);
    }
    add(p);
  }
  void MatrixSeries(skyprobe::helper::LabelSet,
                    std::span<const skyprobe::helper::SamplePair>) override {
    seen.emplace_back("series");
  }
  void add(const skyprobe::helper::SamplePair& p) {
    uint64_t bits;
    std::memcpy(&bits, &p.value, sizeof bits);
    seen.push_back(std::to_string(p.timestamp) + "@" +
                   (std::isnan(p.value) ? "NaN" : std::to_string(bits)));
  }
  std::vector<std::string> seen;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the HTTP status the answer came with and the size of the pieces it
  // arrives in.
  static const int kStatus[] = {200, 422, 204, 503};
  int status = kStatus[data[0] % 4];
  size_t piece = data[0] / 4 + 1;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  body.reserve(body.size() + 64);

  skyprobe::helper::QueryResult result;
  if (!skyprobe::helper::DecodeQueryAnswer(status, body, &result)) {
    size_t total = 0;
    for (const auto& s : result.vector) total += skyprobe::helper::LabelText(s.metric).size();
    for (const auto& s : result.matrix) total += skyprobe::helper::LabelText(s.metric).size();
    if (total == 1) __builtin_trap();  // a label text is never shorter than "{}"
  }

  recorder shortcut;
  bool taken = skyprobe::helper::DecodePlainVector(body, shortcut);
  if (taken) {
    recorder full;
    skyprobe::helper::ValueType type;
    if (skyprobe::helper::DecodeQueryAnswerInFull(200, body, &type, full) ||
        type != skyprobe::helper::ValueType::Vector || full.seen != shortcut.seen) {
      __builtin_trap();
    }
  }
  recorder whole, streamed;
  skyprobe::helper::ValueType wholeType, streamedType;
  verdict::Error wholeErr = skyprobe::helper::DecodeQueryAnswer(status, body, &wholeType, whole);
  Pieces source(body, piece);
  verdict::Error streamedErr;
  std::string readErr;
  if (!skyprobe::helper::DecodeQueryAnswerStream(status, source, &streamedType, streamed,
                                                 &streamedErr, &readErr) ||
      streamedErr.text() != wholeErr.text() ||
      (!wholeErr && (streamedType != wholeType || streamed.seen != whole.seen))) {
    __builtin_trap();
  }

  auto [targets, err] = skyprobe::mode::DecodeTargets(body);
  (void)targets;
  (void)err;

  // The rules answer, each rule as it is decoded; within a bound of twice the body, which
  // denser answers do not get past.
  skyprobe::mode::rulesAnswer envelope;
  size_t rules = 0, budget = 2 * body.size();
  skyprobe::mode::DecodeRules(
      body, &envelope, {[&] { rules = 0; }, [&](const skyprobe::mode::alertingRule&) { ++rules; }},
      &budget);
  if (budget > 2 * body.size()) __builtin_trap();
  size_t decoding = skyprobe::helper::json::DecodingSize(body);
  if (decoding < body.size() || decoding > 5 * body.size()) __builtin_trap();
  return 0;
}
