#include "skyprobe/helper/labelText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "verdict/Utf8.h"

namespace skyprobe::helper {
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

std::string itemText(const Label& l) {
  std::string s(l.first);
  s += '=';
  appendQuoted(s, l.second);
  return s;
}

// Byte order of the items "name=\"value\"". Names are unique, so the names and the "=" after
// the shorter one decide, unless a name itself holds "=" at that place.
bool itemLess(const Label& a, const Label& b) {
  // Label names mostly differ in their first byte.
  if (!a.first.empty() && !b.first.empty() && a.first[0] != b.first[0]) {
    return static_cast<unsigned char>(a.first[0]) < static_cast<unsigned char>(b.first[0]);
  }
  size_t common = std::min(a.first.size(), b.first.size());
  int r = a.first.substr(0, common).compare(b.first.substr(0, common));
  if (r != 0) return r < 0;
  if (a.first.size() != b.first.size()) {
    auto next = [&](const Label& l) {
      return static_cast<unsigned char>(l.first.size() > common ? l.first[common] : '=');
    };
    if (next(a) != next(b)) return next(a) < next(b);
  }
  return itemText(a) < itemText(b);
}

template <bool kDoubleQuotes>
void writeItem(writer& w, const Label& l, bool first) {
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
size_t labelTextBound(const LabelSet& labels) {
  size_t size = 2;
  for (const auto& l : labels) size += 3 + 2 * l.first.size() + quotedBound(l.second);
  return size;
}

// Writes the label text of `labels` into room of at least labelTextBound(labels) bytes and
// returns its end. `kDoubleQuotes`: as a performance data label, single quotes doubled.
template <bool kDoubleQuotes>
char* writeLabelText(char* at, const LabelSet& labels) {
  writer w{at};
  w.put('{');
  // Prometheus sends label sets ordered by name, which is nearly always the order wanted.
  bool sorted = true;
  for (size_t i = 1; i < labels.size() && sorted; ++i) sorted = itemLess(labels[i - 1], labels[i]);
  if (sorted) {
    for (size_t i = 0; i < labels.size(); ++i) writeItem<kDoubleQuotes>(w, labels[i], i == 0);
  } else {
    std::vector<const Label*> order;
    order.reserve(labels.size());
    for (const auto& l : labels) order.push_back(&l);
    std::sort(order.begin(), order.end(),
              [](const Label* a, const Label* b) { return itemLess(*a, *b); });
    for (size_t i = 0; i < order.size(); ++i) writeItem<kDoubleQuotes>(w, *order[i], i == 0);
  }
  w.put('}');
  return w.p;
}

}  // namespace

size_t LabelTextBound(const LabelSet& labels) { return labelTextBound(labels); }

char* WriteLabelText(char* at, const LabelSet& labels) { return writeLabelText<false>(at, labels); }

char* WritePerformanceDataLabel(char* at, const LabelSet& labels) {
  return writeLabelText<true>(at, labels);
}

std::string QuoteLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  appendQuoted(out, value);
  return out;
}

void AppendLabelText(std::string& out, const LabelSet& labels) {
  size_t old = out.size();
  out.resize(old + labelTextBound(labels));
  char* end = writeLabelText<false>(out.data() + old, labels);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string LabelText(const LabelSet& labels) {
  std::string out;
  AppendLabelText(out, labels);
  return out;
}

}  // namespace skyprobe::helper
