#include "tessel-worker/job/decrypt.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "tessel-worker/config/loader.h"
#include "tessel-worker/config/logger.h"

namespace tessel {

namespace {

const EVP_CIPHER* aes256Ecb() {
  // Fetched once: an implicit fetch on every init would cost a provider lookup per job.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

// OpenSSL contexts are not safe to share, so every thread keeps one per direction, keyed
// by the id of the cipher it was last set up for.
struct ThreadContexts {
  EVP_CIPHER_CTX* ctx[2] = {nullptr, nullptr};  // [0] decrypting, [1] encrypting
  uint64_t id[2] = {0, 0};
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(ctx[0]);
    EVP_CIPHER_CTX_free(ctx[1]);
  }
};
thread_local ThreadContexts threadContexts;

std::atomic<uint64_t> nextCipherId{1};
// Guarded by a plain mutex rather than std::atomic<std::shared_ptr>: the critical sections are a
// pointer copy, and libstdc++'s lock-bit implementation of the latter is opaque to TSan.
std::mutex processCipherMutex;
std::shared_ptr<const Cipher> processCipher;

constexpr std::string_view kNoKeyPanic = "no key set but encyption enabled!";

std::string_view stripSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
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

std::string takeValue(std::unordered_map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : std::move(it->second);
}

}  // namespace

Cipher::Cipher(std::string_view key, uint64_t id) : id_(id) {
  std::memcpy(key_, key.data(), kKeySize);
}

std::shared_ptr<const Cipher> Cipher::create(std::string_view key) {
  if (key.size() != kKeySize || aes256Ecb() == nullptr) return nullptr;
  std::shared_ptr<const Cipher> cipher(new Cipher(key, nextCipherId.fetch_add(1)));
  // Set the key up once here so that a key OpenSSL refuses is found now, not per job.
  unsigned char block[kBlockSize] = {};
  if (!cipher->encryptBlocks(block, block, kBlockSize)) return nullptr;
  return cipher;
}

bool Cipher::encryptBlocks(const unsigned char* in, unsigned char* out, size_t size) const {
  return apply(true, in, out, size);
}

bool Cipher::decryptBlocks(const unsigned char* in, unsigned char* out, size_t size) const {
  return apply(false, in, out, size);
}

bool Cipher::apply(bool encrypting, const unsigned char* in, unsigned char* out,
                   size_t size) const {
  if (size % kBlockSize != 0) return false;
  EVP_CIPHER_CTX*& ctx = threadContexts.ctx[encrypting];
  uint64_t& ctxId = threadContexts.id[encrypting];
  if (ctx == nullptr && (ctx = EVP_CIPHER_CTX_new()) == nullptr) return false;
  if (ctxId != id_) {
    ctxId = 0;
    if (EVP_CipherInit_ex2(ctx, aes256Ecb(), key_, nullptr, encrypting ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      return false;
    }
    ctxId = id_;
  }
  // ECB without padding: every block is transformed on its own, nothing is held back.
  while (size > 0) {
    int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX - kBlockSize + 1));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk) {
      ctxId = 0;
      return false;
    }
    in += chunk;
    out += chunk;
    size -= static_cast<size_t>(chunk);
  }
  return true;
}

std::optional<std::string> getKey(const configurationStruct& configuration) {
  if (!configuration.encryption) return std::nullopt;
  if (!configuration.key.empty()) return fixKeySize(configuration.key);
  if (!configuration.keyfile.empty()) return fixKeySize(readKeyFile(configuration.keyfile));
  LOG_PANIC("%s", std::string(kNoKeyPanic));
  return std::nullopt;  // not reached: a Panic does not return
}

std::string fixKeySize(std::string_view raw) {
  std::string key(raw.substr(0, Cipher::kKeySize));
  key.resize(Cipher::kKeySize, '\0');
  return key;
}

std::shared_ptr<const Cipher> createCipher(const std::optional<std::string>& key, bool encryption) {
  if (!encryption) return nullptr;
  if (!key) {
    LOG_PANIC("%s", std::string(kNoKeyPanic));
    return nullptr;
  }
  auto cipher = Cipher::create(fixKeySize(*key));
  if (!cipher) LOG_PANIC("%s", "could not create AES-256 cipher from the key");
  return cipher;
}

void setCipher(std::shared_ptr<const Cipher> cipher) {
  std::lock_guard<std::mutex> lock(processCipherMutex);
  // The old cipher is released after the lock, by the caller's copy going out of scope.
  processCipher.swap(cipher);
}

std::shared_ptr<const Cipher> getCipher() {
  std::lock_guard<std::mutex> lock(processCipherMutex);
  return processCipher;
}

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
  auto map = createMap(plaintext);
  receivedStruct r;
  r.typ = takeValue(map, "type");
  r.resultQueue = takeValue(map, "result_queue");
  r.hostName = takeValue(map, "host_name");
  r.serviceDescription = takeValue(map, "service_description");
  r.startTime = parseTimeStringToFloat64(takeValue(map, "start_time"));
  r.nextCheck = parseTimeStringToFloat64(takeValue(map, "next_check"));
  r.coreTime = parseTimeStringToFloat64(takeValue(map, "core_time"));
  r.timeout = getInt(takeValue(map, "timeout"));
  r.commandLine = takeValue(map, "command_line");
  *received = std::move(r);
  return Error();
}

std::unordered_map<std::string, std::string> createMap(std::string_view plaintext) {
  std::unordered_map<std::string, std::string> map;
  size_t pos = 0;
  for (;;) {
    size_t end = plaintext.find('\n', pos);
    std::string_view line = plaintext.substr(pos, end == std::string_view::npos ? end : end - pos);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      map.insert_or_assign(std::string(stripSpaces(line.substr(0, eq))),
                           std::string(stripSpaces(line.substr(eq + 1))));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return map;
}

double parseTimeStringToFloat64(std::string_view text) { return parseFloat(text).value_or(0); }

}  // namespace tessel
