#include "skyprobe/mode/query.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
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

void appendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
}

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

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  while (!value.empty()) {
    // Runs of printable ASCII, by far the most common label text, go in one piece.
    size_t run = 0;
    while (run < value.size() && plain(static_cast<unsigned char>(value[run]))) ++run;
    if (run > 0) {
      out.append(value.data(), run);
      value.remove_prefix(run);
      continue;
    }
    auto c = static_cast<unsigned char>(value.front());
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      value.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          appendHex(out, c, 2);
      }
      value.remove_prefix(1);
      continue;
    }
    char32_t rune;
    size_t len = verdict::decodeUtf8(value, 0, &rune);
    if (len == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      value.remove_prefix(1);
      continue;
    }
    if (isNonPrintable(rune)) {
      if (rune < 0x10000) {
        out += "\\u";
        appendHex(out, rune, 4);
      } else {
        out += "\\U";
        appendHex(out, rune, 8);
      }
    } else {
      out.append(value.substr(0, len));
    }
    value.remove_prefix(len);
  }
  out += '"';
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

}  // namespace

std::string QuoteLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  appendQuoted(out, value);
  return out;
}

std::string LabelText(const helper::LabelSet& labels) {
  std::vector<const helper::Label*> order;
  order.reserve(labels.size());
  size_t size = 2;
  for (const auto& l : labels) {
    order.push_back(&l);
    size += l.first.size() + l.second.size() + 5;
  }
  std::sort(order.begin(), order.end(),
            [](const helper::Label* a, const helper::Label* b) { return itemLess(*a, *b); });
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ", ";
    out += order[i]->first;
    out += '=';
    appendQuoted(out, order[i]->second);
  }
  out += '}';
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

verdict::Error evalStates(verdict::States& states, std::string_view alias, std::string_view query) {
  auto [worst, err] = states.GetWorst();
  if (err) return err;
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
  auto [result, qerr] = client->Query(query, std::chrono::system_clock::now());
  if (qerr) return qerr;

  verdict::Evaluator evaluator{warn, crit};
  switch (result.type) {
    case helper::ValueType::Scalar: {
      helper::CheckTimestampFreshness(result.scalar.timestamp);
      double value = result.scalar.value;
      verdict::NewPerformanceData(replaceLabel(re.get(), replace, "scalar"), value)
          .Warn(warn)
          .Crit(crit);
      verdict::State state = evaluator.Evaluate(value);
      std::string text = verdict::FormatNumber(value);
      std::string message = alias.empty()
                                ? "Query: '" + std::string(query) + "' returned: '" + text + "'"
                                : "Alias: '" + std::string(alias) + "' returned: '" + text + "'";
      verdict::Exit(state, message);
    }
    case helper::ValueType::Vector: {
      verdict::States states;
      states.reserve(result.vector.size());
      for (const auto& sample : result.vector) {
        helper::CheckTimestampFreshness(sample.point.timestamp);
        std::string label = LabelText(sample.metric);
        if (re) label = replaceLabel(re.get(), replace, label);
        verdict::NewPerformanceData(std::move(label), sample.point.value).Warn(warn).Crit(crit);
        states.push_back(evaluator.Evaluate(sample.point.value));
      }
      return evalStates(states, alias, query);
    }
    case helper::ValueType::Matrix: {
      verdict::States states;
      for (const auto& series : result.matrix) {
        for (const auto& pair : series.values) {
          helper::CheckTimestampFreshness(pair.timestamp);
          states.push_back(evaluator.Evaluate(pair.value));
        }
      }
      return evalStates(states, alias, query);
    }
    default:
      verdict::Exit(verdict::Unknown,
                    "The query did not return a suppoted type(scalar, vector, matrix), instead: '" +
                        std::string(helper::ValueTypeName(result.type)) + "'. Query: '" +
                        std::string(query) + "'");
  }
}

}  // namespace skyprobe::mode
