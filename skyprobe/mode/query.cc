#include "skyprobe/mode/query.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "skyprobe/helper/bound.h"
#include "skyprobe/helper/labelText.h"
#include "skyprobe/helper/prometheus.h"
#include "skyprobe/helper/text.h"
#include "verdict/Evaluator.h"
#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/Threshold.h"
#include "verdict/Utf8.h"

namespace skyprobe::mode {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the replacement for one match, expanding group references.
void expand(std::string& out, std::string_view tmpl, const re2::RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  const auto& names = re.NamedCapturingGroups();
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    out.append(tmpl.substr(0, dollar));
    if (dollar == std::string_view::npos) return;
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl.front() == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name;
    bool ok = false;
    if (!tmpl.empty() && tmpl.front() == '{') {
      size_t i = 1;
      while (i < tmpl.size() && isNameChar(tmpl[i])) ++i;
      if (i > 1 && i < tmpl.size() && tmpl[i] == '}') {
        name = tmpl.substr(1, i - 1);
        tmpl.remove_prefix(i + 1);
        ok = true;
      }
    } else {
      size_t i = 0;
      while (i < tmpl.size() && isNameChar(tmpl[i])) ++i;
      if (i > 0) {
        name = tmpl.substr(0, i);
        tmpl.remove_prefix(i);
        ok = true;
      }
    }
    if (!ok) {
      // Not a reference: the dollar sign stays as written.
      out += '$';
      continue;
    }
    long index = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      index = 0;
      for (char c : name) {
        index = index * 10 + (c - '0');
        if (index >= 100000000) {
          index = -1;
          break;
        }
      }
    }
    if (index < 0) {
      auto it = names.find(std::string(name));
      if (it != names.end()) index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data()) {
      out.append(groups[index].data(), groups[index].size());
    }
  }
}

// The worst of the states judged so far; the states are the toolkit's constants.
class worstState {
 public:
  void add(const verdict::State& s) {
    if (!worst_ || s.code > worst_->code) worst_ = &s;
  }
  const verdict::State* get() const { return worst_; }

 private:
  const verdict::State* worst_ = nullptr;
};

// Judges the values of an answer while it is decoded, in the order of the answer: the first
// value that is too old ends the judging. Nothing is registered or ended here, since the
// answer may still turn out to be an error; the caller does that once it has decoded. The
// calls may come from a thread of the decoder's own, one at a time.
class judge : public helper::ResultVisitor {
 public:
  // `bound`: the most the answer may make us hold, the printed performance data included.
  judge(const verdict::Evaluator& evaluator, const re2::RE2* search, std::string_view replace,
        size_t bound)
      : evaluator_(evaluator), search_(search), replace_(replace), bound_(bound) {
    judged_.room = bound;
  }

  // What the decoder holds is taken off the room beside what the judged entries took: a decode
  // that starts over keeps its holding, and a holding told late still counts the entries.
  void Restart() override {
    judged_ = judged{};
    judged_.room = held_ < bound_ ? bound_ - held_ : 0;
  }

  void Holding(size_t bytes) override {
    const size_t more = bytes > held_ ? bytes - held_ : 0;
    held_ = bytes;
    judged_.room = more < judged_.room ? judged_.room - more : 0;
  }

  void Scalar(const helper::SamplePair& value) override { judged_.scalar = value; }

  void VectorSample(helper::LabelSet metric, const helper::SamplePair& point) override {
    if (tooOld(point.timestamp)) return;
    judged_.worst.add(evaluator_.Evaluate(point.value));
    // An entry that might not fit in what is left is left out; the values are all judged.
    size_t bound = helper::LabelTextBound(metric);
    if (judged_.leftOut > 0 || bound + kEntryRoom > judged_.room) {
      ++judged_.leftOut;
      return;
    }
    if (search_) {
      // The label is written into room kept from sample to sample, then searched.
      if (label_.size() < bound) label_.resize(std::max(bound, 2 * label_.size()));
      std::string_view label(
          label_.data(),
          static_cast<size_t>(helper::WriteLabelText(label_.data(), metric) - label_.data()));
      std::string replaced = replaceLabel(search_, replace_, label);
      take(2 * replaced.size());
      judged_.perfData.Add(replaced, point.value, evaluator_.warning, evaluator_.critical);
    } else {
      // Written straight into the performance data.
      char* at = judged_.perfData.Open(bound);
      char* end = helper::WritePerformanceDataLabel(at, metric);
      take(static_cast<size_t>(end - at));
      judged_.perfData.Close(end, point.value, evaluator_.warning, evaluator_.critical);
    }
  }

  void MatrixSeries(helper::LabelSet, std::span<const helper::SamplePair> values) override {
    for (const helper::SamplePair& p : values) {
      if (tooOld(p.timestamp)) return;
      judged_.worst.add(evaluator_.Evaluate(p.value));
    }
  }

  const helper::SamplePair& scalar() const { return judged_.scalar; }
  // How many samples' performance data was left out to keep within the bound.
  size_t leftOut() const { return judged_.leftOut; }
  const verdict::State* worst() const { return judged_.worst.get(); }
  // How many seconds too old the first stale value was, if one was.
  const std::optional<int64_t>& excess() const { return judged_.excess; }
  // Registers the performance data of the samples judged.
  void commit() { judged_.perfData.Commit(); }

 private:
  // Room for an entry beside its label: the value, separators and threshold texts.
  static constexpr size_t kEntryRoom = 64;

  void take(size_t labelBytes) {
    size_t cost = labelBytes + kEntryRoom +
                  (evaluator_.warning ? evaluator_.warning->input.size() : 0) +
                  (evaluator_.critical ? evaluator_.critical->input.size() : 0);
    judged_.room = cost < judged_.room ? judged_.room - cost : 0;
  }

  bool tooOld(int64_t timestamp) {
    if (judged_.excess) return true;
    // Reading the clock costs about as much as judging a sample: with many thousands of them,
    // it is read afresh every few samples only, microseconds apart.
    if (judged_.count++ % 64 == 0) judged_.now = std::chrono::system_clock::now();
    judged_.excess = helper::TimestampFreshnessExcess(judged_.now, timestamp);
    return judged_.excess.has_value();
  }

  // What the values handed over so far come to.
  struct judged {
    helper::SamplePair scalar;
    worstState worst;
    std::optional<int64_t> excess;
    uint64_t count = 0;
    std::chrono::system_clock::time_point now;
    verdict::performanceDataBatch perfData;
    size_t room = 0;     // bytes the performance data may still take
    size_t leftOut = 0;  // samples whose entry did not fit
  };

  const verdict::Evaluator& evaluator_;
  const re2::RE2* search_;
  std::string_view replace_;
  size_t bound_;
  size_t held_ = 0;  // what the decoder said it holds
  judged judged_;
  std::string label_;  // room for label texts to be searched, reused from sample to sample
};

// What the status line says when entries were left out to keep within the bound.
std::string leftOutNote(size_t count) {
  return " (" + helper::Count(count, "sample", "samples") +
         " left out of the performance data: it would take more than twice the body size limit)";
}

}  // namespace

std::string replaceLabel(const re2::RE2* search, std::string_view replace, std::string_view label) {
  if (!search) return std::string(label);
  const re2::RE2& re = *search;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  re2::StringPiece text(label.data(), label.size());
  std::string out;
  size_t searchPos = 0, lastMatchEnd = 0;
  bool matchedBefore = false;
  while (searchPos <= label.size()) {
    if (!re.Match(text, searchPos, label.size(), re2::RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      break;
    }
    size_t start = static_cast<size_t>(groups[0].data() - label.data());
    size_t end = start + groups[0].size();
    out.append(label.substr(lastMatchEnd, start - lastMatchEnd));
    // An empty match right after the previous match is not replaced.
    if (end > lastMatchEnd || !matchedBefore) expand(out, replace, re, groups);
    lastMatchEnd = end;
    matchedBefore = true;
    // Advance past the match, by at least one character.
    size_t width = 1;
    char32_t rune;
    if (searchPos < label.size()) {
      size_t len = verdict::decodeUtf8(label.substr(searchPos), 0, &rune);
      if (len > 0) width = len;
    }
    if (searchPos + width > end) {
      searchPos += width;
    } else if (searchPos + 1 > end) {
      ++searchPos;
    } else {
      searchPos = end;
    }
  }
  out.append(label.substr(lastMatchEnd));
  return out;
}

verdict::Error evalStates(const verdict::State* worst, std::string_view alias,
                          std::string_view query, std::string_view note) {
  if (!worst) return verdict::ErrNoStates();
  std::string message =
      alias.empty() ? "Query: '" + std::string(query) + "'" : "Alias: '" + std::string(alias) + "'";
  message += note;
  verdict::Exit(*worst, message);
}

verdict::Error Query(std::string_view address, std::string_view query, std::string_view warning,
                     std::string_view critical, std::string_view alias, std::string_view search,
                     std::string_view replace, const helper::Connection& conn) {
  auto [warn, werr] = verdict::NewThreshold(warning);
  if (werr) return werr;
  auto [crit, cerr] = verdict::NewThreshold(critical);
  if (cerr) return cerr;
  auto [re, rerr] = helper::CompileRegex(search);
  if (rerr) return rerr;
  auto [client, nerr] = helper::NewAPIClientV1(address, conn);
  if (nerr) return nerr;

  // The values are judged while the answer is decoded; only an answer that decodes as a whole
  // counts.
  verdict::Evaluator evaluator{warn, crit};
  judge judged(evaluator, re.get(), replace, helper::AnswerBound(conn));
  helper::ValueType type;
  if (auto err = client->Query(query, std::chrono::system_clock::now(), &type, judged)) {
    return err;
  }
  switch (type) {
    case helper::ValueType::Scalar: {
      helper::CheckTimestampFreshness(judged.scalar().timestamp);
      double value = judged.scalar().value;
      verdict::NewPerformanceData(replaceLabel(re.get(), replace, "scalar"), value)
          .Warn(warn)
          .Crit(crit);
      const verdict::State& state = evaluator.Evaluate(value);
      std::string text = verdict::FormatNumber(value);
      std::string message = alias.empty()
                                ? "Query: '" + std::string(query) + "' returned: '" + text + "'"
                                : "Alias: '" + std::string(alias) + "' returned: '" + text + "'";
      verdict::Exit(state, message);
    }
    case helper::ValueType::Vector:
    case helper::ValueType::Matrix:
      // A stale value ends the run with the performance data of the samples before it.
      judged.commit();
      if (judged.excess()) {
        verdict::Exit(verdict::Unknown, helper::FreshnessMessage(*judged.excess()));
      }
      return evalStates(judged.worst(), alias, query,
                        judged.leftOut() ? leftOutNote(judged.leftOut()) : std::string());
    default:
      verdict::Exit(verdict::Unknown,
                    "The query did not return a suppoted type(scalar, vector, matrix), instead: '" +
                        std::string(helper::ValueTypeName(type)) + "'. Query: '" +
                        std::string(query) + "'");
  }
}

}  // namespace skyprobe::mode
