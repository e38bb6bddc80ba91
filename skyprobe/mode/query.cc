#include "skyprobe/mode/query.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "skyprobe/helper/prometheus.h"
#include "verdict/Evaluator.h"
#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/Threshold.h"
#include "verdict/Utf8.h"

namespace skyprobe::mode {
namespace {

// Non-ASCII code points that are not printed as they are: controls, format characters,
// separators other than the ASCII space, private use and non-characters.
bool isNonPrintable(char32_t r) {
  if (r < 0xA0) return true;  // C1 controls (ASCII is handled by the caller)
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  return (r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
         (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r >= 0xFFFE && r <= 0xFFFF) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000 ||
         (r >= 0xFDD0 && r <= 0xFDEF);
}

// Writes into room made beforehand for the longest text possible: plain stores, no checks.
struct writer {
  char* p;
  void put(char c) { *p++ = c; }
  void put(std::string_view s) {
    // Label names and values are mostly short: copied with a few plain moves.
    char* to = p;
    size_t n = s.size();
    if (n >= 8 && n <= 16) {
      std::memcpy(to, s.data(), 8);
      std::memcpy(to + n - 8, s.data() + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, s.data(), 4);
      std::memcpy(to + n - 4, s.data() + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) to[i] = s[i];
    } else {
      std::memcpy(to, s.data(), n);
    }
    p = to + n;
  }
  void hex(unsigned long v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) put(kHex[(v >> (4 * i)) & 15]);
  }
};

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

bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Whether any byte of `w` is not printable ASCII or is '"', '\\' or, for performance data
// labels, a single quote (which they write doubled).
template <bool kDoubleQuotes>
bool anySpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto anyBelow = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  auto anyEqual = [&](uint64_t x, uint64_t b) { return anyBelow(x ^ (kOnes * b), 1); };
  uint64_t special =
      (w & kHigh) | anyBelow(w, 0x20) | anyEqual(w, 0x7F) | anyEqual(w, '"') | anyEqual(w, '\\');
  if (kDoubleQuotes) special |= anyEqual(w, '\'');
  return special != 0;
}

// Room for a quoted value: no input byte takes more than four output bytes ("\\xff").
size_t quotedBound(std::string_view value) { return 2 + 4 * value.size(); }

// A label value between double quotes; `kDoubleQuotes` also doubles single quotes.
template <bool kDoubleQuotes>
void writeQuoted(writer& w, std::string_view value) {
  w.put('"');
  const char* s = value.data();
  const char* end = s + value.size();
  while (s != end) {
    // Printable ASCII, by far the most common label text, is copied eight bytes at a time as
    // it is checked; the rest of a run is looked at first and then copied in one go.
    char* to = w.p;  // a local copy: stores through the char pointer would reload the member
    while (end - s >= 8) {
      uint64_t word;
      std::memcpy(&word, s, 8);
      if (anySpecial<kDoubleQuotes>(word)) break;
      std::memcpy(to, &word, 8);
      to += 8;
      s += 8;
    }
    w.p = to;
    const char* run = s;
    while (run != end && plain(static_cast<unsigned char>(*run)) &&
           !(kDoubleQuotes && *run == '\'')) {
      ++run;
    }
    w.put(std::string_view(s, static_cast<size_t>(run - s)));
    s = run;
    if (s == end) break;
    auto c = static_cast<unsigned char>(*s);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\' || c == '\'') w.put(static_cast<char>(c == '\'' ? '\'' : '\\'));
      w.put(static_cast<char>(c));
      ++s;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a':
          w.put("\\a");
          break;
        case '\b':
          w.put("\\b");
          break;
        case '\f':
          w.put("\\f");
          break;
        case '\n':
          w.put("\\n");
          break;
        case '\r':
          w.put("\\r");
          break;
        case '\t':
          w.put("\\t");
          break;
        case '\v':
          w.put("\\v");
          break;
        default:
          w.put("\\x");
          w.hex(c, 2);
      }
      ++s;
      continue;
    }
    std::string_view rest(s, static_cast<size_t>(end - s));
    char32_t rune;
    size_t len = verdict::decodeUtf8(rest, 0, &rune);
    if (len == 0) {
      w.put("\\x");
      w.hex(c, 2);
      ++s;
      continue;
    }
    if (isNonPrintable(rune)) {
      if (rune < 0x10000) {
        w.put("\\u");
        w.hex(rune, 4);
      } else {
        w.put("\\U");
        w.hex(rune, 8);
      }
    } else {
      w.put(rest.substr(0, len));
    }
    s += len;
  }
  w.put('"');
}

void appendQuoted(std::string& out, std::string_view value) {
  size_t old = out.size();
  out.resize(old + quotedBound(value));
  writer w{out.data() + old};
  writeQuoted<false>(w, value);
  out.resize(static_cast<size_t>(w.p - out.data()));
}

std::string itemText(const helper::Label& l) {
  std::string s(l.first);
  s += '=';
  appendQuoted(s, l.second);
  return s;
}

// Byte order of the items "name=\"value\"". Names are unique, so the names and the "=" after
// the shorter one decide, unless a name itself holds "=" at that place.
bool itemLess(const helper::Label& a, const helper::Label& b) {
  // Label names mostly differ in their first byte.
  if (!a.first.empty() && !b.first.empty() && a.first[0] != b.first[0]) {
    return static_cast<unsigned char>(a.first[0]) < static_cast<unsigned char>(b.first[0]);
  }
  size_t common = std::min(a.first.size(), b.first.size());
  int r = a.first.substr(0, common).compare(b.first.substr(0, common));
  if (r != 0) return r < 0;
  if (a.first.size() != b.first.size()) {
    auto next = [&](const helper::Label& l) {
      return static_cast<unsigned char>(l.first.size() > common ? l.first[common] : '=');
    };
    if (next(a) != next(b)) return next(a) < next(b);
  }
  return itemText(a) < itemText(b);
}

template <bool kDoubleQuotes>
void writeItem(writer& w, const helper::Label& l, bool first) {
  if (!first) w.put(", ");
  if (kDoubleQuotes && std::find(l.first.begin(), l.first.end(), '\'') != l.first.end()) {
    for (char c : l.first) {
      w.put(c);
      if (c == '\'') w.put(c);
    }
  } else {
    w.put(l.first);
  }
  w.put('=');
  writeQuoted<kDoubleQuotes>(w, l.second);
}

// Room for the label text of `labels`, also with doubled single quotes.
size_t labelTextBound(const helper::LabelSet& labels) {
  size_t size = 2;
  for (const auto& l : labels) size += 3 + 2 * l.first.size() + quotedBound(l.second);
  return size;
}

// Writes the label text of `labels` into room of at least labelTextBound(labels) bytes and
// returns its end. `kDoubleQuotes`: as a performance data label, single quotes doubled.
template <bool kDoubleQuotes>
char* writeLabelText(char* at, const helper::LabelSet& labels) {
  writer w{at};
  w.put('{');
  // Prometheus sends label sets ordered by name, which is nearly always the order wanted.
  bool sorted = true;
  for (size_t i = 1; i < labels.size() && sorted; ++i) sorted = itemLess(labels[i - 1], labels[i]);
  if (sorted) {
    for (size_t i = 0; i < labels.size(); ++i) writeItem<kDoubleQuotes>(w, labels[i], i == 0);
  } else {
    std::vector<const helper::Label*> order;
    order.reserve(labels.size());
    for (const auto& l : labels) order.push_back(&l);
    std::sort(order.begin(), order.end(),
              [](const helper::Label* a, const helper::Label* b) { return itemLess(*a, *b); });
    for (size_t i = 0; i < order.size(); ++i) writeItem<kDoubleQuotes>(w, *order[i], i == 0);
  }
  w.put('}');
  return w.p;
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
  judge(const verdict::Evaluator& evaluator, const re2::RE2* search, std::string_view replace)
      : evaluator_(evaluator), search_(search), replace_(replace) {}

  void Restart() override { judged_ = judged{}; }

  void Scalar(const helper::SamplePair& value) override { judged_.scalar = value; }

  void VectorSample(helper::LabelSet metric, const helper::SamplePair& point) override {
    if (tooOld(point.timestamp)) return;
    size_t bound = labelTextBound(metric);
    if (search_) {
      // The label is written into room kept from sample to sample, then searched.
      if (label_.size() < bound) label_.resize(std::max(bound, 2 * label_.size()));
      std::string_view label(
          label_.data(),
          static_cast<size_t>(writeLabelText<false>(label_.data(), metric) - label_.data()));
      judged_.perfData.Add(replaceLabel(search_, replace_, label), point.value, evaluator_.warning,
                           evaluator_.critical);
    } else {
      // Written straight into the performance data.
      char* at = judged_.perfData.Open(bound);
      judged_.perfData.Close(writeLabelText<true>(at, metric), point.value, evaluator_.warning,
                             evaluator_.critical);
    }
    judged_.worst.add(evaluator_.Evaluate(point.value));
  }

  void MatrixSeries(helper::LabelSet, std::span<const helper::SamplePair> values) override {
    for (const helper::SamplePair& p : values) {
      if (tooOld(p.timestamp)) return;
      judged_.worst.add(evaluator_.Evaluate(p.value));
    }
  }

  const helper::SamplePair& scalar() const { return judged_.scalar; }
  const verdict::State* worst() const { return judged_.worst.get(); }
  // How many seconds too old the first stale value was, if one was.
  const std::optional<int64_t>& excess() const { return judged_.excess; }
  // Registers the performance data of the samples judged.
  void commit() { judged_.perfData.Commit(); }

 private:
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
  };

  const verdict::Evaluator& evaluator_;
  const re2::RE2* search_;
  std::string_view replace_;
  judged judged_;
  std::string label_;  // room for label texts to be searched, reused from sample to sample
};

}  // namespace

std::string QuoteLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  appendQuoted(out, value);
  return out;
}

void AppendLabelText(std::string& out, const helper::LabelSet& labels) {
  size_t old = out.size();
  out.resize(old + labelTextBound(labels));
  char* end = writeLabelText<false>(out.data() + old, labels);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string LabelText(const helper::LabelSet& labels) {
  std::string out;
  AppendLabelText(out, labels);
  return out;
}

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
                          std::string_view query) {
  if (!worst) return verdict::ErrNoStates();
  std::string message =
      alias.empty() ? "Query: '" + std::string(query) + "'" : "Alias: '" + std::string(alias) + "'";
  verdict::Exit(*worst, message);
}

verdict::Error Query(std::string_view address, std::string_view query, std::string_view warning,
                     std::string_view critical, std::string_view alias, std::string_view search,
                     std::string_view replace, const helper::Connection& conn) {
  auto [warn, werr] = verdict::NewThreshold(warning);
  if (werr) return werr;
  auto [crit, cerr] = verdict::NewThreshold(critical);
  if (cerr) return cerr;
  std::unique_ptr<re2::RE2> re;
  if (!search.empty()) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    re = std::make_unique<re2::RE2>(re2::StringPiece(search.data(), search.size()), options);
    if (!re->ok()) return verdict::Error("error parsing regexp: " + re->error());
  }
  auto [client, nerr] = helper::NewAPIClientV1(address, conn);
  if (nerr) return nerr;

  // The values are judged while the answer is decoded; only an answer that decodes as a whole
  // counts.
  verdict::Evaluator evaluator{warn, crit};
  judge judged(evaluator, re.get(), replace);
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
      return evalStates(judged.worst(), alias, query);
    default:
      verdict::Exit(verdict::Unknown,
                    "The query did not return a suppoted type(scalar, vector, matrix), instead: '" +
                        std::string(helper::ValueTypeName(type)) + "'. Query: '" +
                        std::string(query) + "'");
  }
}

}  // namespace skyprobe::mode
