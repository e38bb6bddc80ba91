#include "tessel-worker/job/decrypt.h"

#include <array>
#include <cmath>
#include <iterator>
#include <utility>

#include "tessel-worker/job/cipher.h"

namespace tessel {

namespace {

std::string_view stripSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// Calls `fn(key, value)` for every line holding "=", split at its first "=", both sides stripped
// of spaces, in the order of the text.
template <typename Fn>
void forEachPair(std::string_view plaintext, Fn&& fn) {
  size_t pos = 0;
  for (;;) {
    size_t end = plaintext.find('\n', pos);
    std::string_view line = plaintext.substr(pos, end == std::string_view::npos ? end : end - pos);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      fn(stripSpaces(line.substr(0, eq)), stripSpaces(line.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

// Base64 symbol values; the rest mark the fill character, skipped bytes and invalid bytes.
constexpr unsigned char kPad = 64, kSkip = 65, kBad = 255;
constexpr std::array<unsigned char, 256> kDecodeTable = [] {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  t['='] = kPad;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}();

// Decodes into `out` (room for len/4*3 bytes) and returns the number of bytes written.
size_t decodeLenient(const unsigned char* s, size_t len, unsigned char* out) {
  size_t i = 0, n = 0;
  for (;;) {
    // Fast path: whole groups of four symbols. Every non-symbol value has bit 6 or 7 set.
    while (i + 4 <= len) {
      uint32_t a = kDecodeTable[s[i]], b = kDecodeTable[s[i + 1]], c = kDecodeTable[s[i + 2]],
               d = kDecodeTable[s[i + 3]];
      if ((a | b | c | d) & 0xC0) break;
      uint32_t v = a << 18 | b << 12 | c << 6 | d;
      out[n++] = static_cast<unsigned char>(v >> 16);
      out[n++] = static_cast<unsigned char>(v >> 8);
      out[n++] = static_cast<unsigned char>(v);
      i += 4;
    }
    // One group symbol by symbol: line breaks, fill, the end, or a malformed group.
    uint32_t q[4];
    int j = 0;
    while (j < 4) {
      if (i == len) return n;  // end of text; an incomplete group is dropped
      unsigned char c = kDecodeTable[s[i++]];
      if (c < 64) {
        q[j++] = c;
        continue;
      }
      if (c == kSkip) continue;
      if (c == kBad || j < 2) return n;
      // "=" after two or three symbols: the final group, once it is complete.
      if (j == 2) {
        while (i < len && kDecodeTable[s[i]] == kSkip) ++i;
        if (i == len || s[i] != '=') return n;
      }
      uint32_t v = q[0] << 18 | q[1] << 12 | (j == 3 ? q[2] << 6 : 0);
      out[n++] = static_cast<unsigned char>(v >> 16);
      if (j == 3) out[n++] = static_cast<unsigned char>(v >> 8);
      return n;
    }
    uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
    out[n++] = static_cast<unsigned char>(v >> 16);
    out[n++] = static_cast<unsigned char>(v >> 8);
    out[n++] = static_cast<unsigned char>(v);
  }
}

}  // namespace

std::string decodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  size_t n = decodeLenient(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           reinterpret_cast<unsigned char*>(out.data()));
  out.resize(n);
  return out;
}

Error decrypt(std::string_view data, bool encryption, receivedStruct* received) {
  if (!encryption) return createReceived(data, received);
  std::shared_ptr<const Cipher> cipher = getCipher();
  if (!cipher) return Error(std::string(kNoCipherError));
  if (data.empty() || data.size() % Cipher::kBlockSize != 0) {
    return Error(std::string(kInvalidDataError));
  }
  std::string plain(data.size(), '\0');
  if (!cipher->decryptBlocks(reinterpret_cast<const unsigned char*>(data.data()),
                             reinterpret_cast<unsigned char*>(plain.data()), data.size())) {
    return Error(std::string(kInvalidDataError));
  }
  return createReceived(plain, received);
}

Error createReceived(std::string_view plaintext, receivedStruct* received) {
  if (plaintext.size() < 5 || plaintext.substr(0, 5) != "type=") {
    return Error(std::string(kInvalidDataError));
  }
  // Only the nine keys are kept, as views into the text (the last occurrence wins): a payload
  // of millions of other lines costs no more than the text itself.
  enum Key { kType, kResultQueue, kHostName, kService, kStart, kNext, kCore, kTimeout, kCommand };
  static constexpr std::string_view kKeys[] = {
      "type",       "result_queue", "host_name", "service_description", "start_time",
      "next_check", "core_time",    "timeout",   "command_line"};
  std::string_view values[std::size(kKeys)];
  forEachPair(plaintext, [&](std::string_view key, std::string_view value) {
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (key == kKeys[k]) values[k] = value;
    }
  });
  receivedStruct r;
  r.typ = values[kType];
  r.resultQueue = values[kResultQueue];
  r.hostName = values[kHostName];
  r.serviceDescription = values[kService];
  r.startTime = parseTimeStringToFloat64(values[kStart]);
  r.nextCheck = parseTimeStringToFloat64(values[kNext]);
  r.coreTime = parseTimeStringToFloat64(values[kCore]);
  // An endless time limit reads as none given, as the other times do.
  r.timeout =
      std::isfinite(parseFloat(values[kTimeout]).value_or(0)) ? getInt(values[kTimeout]) : 0;
  r.commandLine = values[kCommand];
  *received = std::move(r);
  return Error();
}

std::unordered_map<std::string, std::string> createMap(std::string_view plaintext) {
  std::unordered_map<std::string, std::string> map;
  forEachPair(plaintext, [&](std::string_view key, std::string_view value) {
    map.insert_or_assign(std::string(key), std::string(value));
  });
  return map;
}

double parseTimeStringToFloat64(std::string_view text) {
  double v = parseFloat(text).value_or(0);
  return std::isfinite(v) ? v : 0;  // "inf" and "nan" are no points in time
}

}  // namespace tessel
