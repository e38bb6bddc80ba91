// The bound on what one answer may make the plugin hold, and what the texts a mode prints
// cost against it. Pure functions, any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "skyprobe/helper/http.h"

namespace skyprobe::helper {

// The most one answer may make the plugin hold, the answer included: twice the body size
// limit, so that no answer under the limit takes more, whatever it holds. What a mode prints
// from it counts too: items past the bound are left out of the output (and said so). No bound
// without a limit.
inline size_t AnswerBound(const Connection& conn) {
  size_t limit = conn.bodySizeLimit;
  return limit == 0 || limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * limit;
}

// Counts what a mode's output will take, up to its exit, against the bytes left for it: the
// long output (written once more at the exit when it holds a "|", each then the two bytes of
// U+00A6) and the performance data entries. Belongs to one flow.
class OutputMeter {
 public:
  explicit OutputMeter(size_t budget = 0) : budget_(budget) {}

  // Whether a long output line and, with `entry`, a performance data entry labelled
  // `perfLabel` still fit; when they do, they are counted. Once something did not fit, nothing
  // more does, so that what is printed is a beginning of the whole.
  bool Take(std::string_view line, bool entry = false, std::string_view perfLabel = {}) {
    if (full_) return false;
    size_t lines = lines_ + line.size();
    size_t bars = bars_ + static_cast<size_t>(std::count(line.begin(), line.end(), '|'));
    size_t entries = entries_;
    if (entry) {
      entries += perfLabel.size() +
                 static_cast<size_t>(std::count(perfLabel.begin(), perfLabel.end(), '\'')) + 48;
    }
    size_t total = lines + (bars ? lines + bars : 0) + entries;
    if (total > budget_ || total < lines) {
      full_ = true;
      return false;
    }
    lines_ = lines;
    bars_ = bars;
    entries_ = entries;
    return true;
  }

 private:
  size_t budget_;
  size_t lines_ = 0, bars_ = 0, entries_ = 0;
  bool full_ = false;
};

// "1 <one>" or "<count> <many>".
inline std::string Count(size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The long output line that says how many items of an answer were left out of the output.
inline std::string LeftOutNote(size_t count, std::string_view one, std::string_view many) {
  return "(" + Count(count, "more " + std::string(one), "more " + std::string(many)) +
         " left out: the output would take more than twice the body size limit)\n";
}

}  // namespace skyprobe::helper
