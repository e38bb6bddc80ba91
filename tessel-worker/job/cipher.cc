#include "tessel-worker/job/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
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

std::pair<std::optional<std::string>, Error> loadKey(const configurationStruct& configuration) {
  if (!configuration.encryption) return {std::nullopt, Error()};
  if (!configuration.key.empty()) return {fixKeySize(configuration.key), Error()};
  if (configuration.keyfile.empty()) return {std::nullopt, Error(std::string(kNoKeyPanic))};
  auto [raw, err] = loadKeyFile(configuration.keyfile);
  if (err) return {std::nullopt, err};
  return {fixKeySize(raw), Error()};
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

}  // namespace tessel
