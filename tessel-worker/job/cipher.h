// The AES-256 key and the process-wide cipher, which opens the jobs' payloads (decrypt.h) and
// seals the result messages (encrypt.h).
//
// The key comes from the `key` or `keyfile` setting and is always 32 bytes; the cipher applies
// it block by block (ECB, no IV, no padding scheme).
//
// Threads: every function here may run on any thread at the same time, with one exception:
// `getKey`, `createCipher` and `setCipher` belong to the main loop. The process-wide cipher is
// read-only once built and is replaced as a whole; a reader always sees either the old or the
// new cipher, and keeps the one it took for the rest of its call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

// Returned instead of touching a cipher that is not there (encryption turned on by a reload
// that did not rebuild the cipher).
inline constexpr std::string_view kNoCipherError =
    "encryption is enabled but no encryption key is loaded";

// AES-256 with one fixed key, applied block by block (ECB). Immutable and safe for concurrent
// use; each thread keeps its own OpenSSL context for the cipher it used last.
class Cipher {
 public:
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kKeySize = 32;

  // `key` must be exactly kKeySize bytes. Returns null when OpenSSL refuses the key.
  static std::shared_ptr<const Cipher> create(std::string_view key);

  // Each function works on `size` bytes, a multiple of kBlockSize; `out` may equal `in`.
  // They return false when OpenSSL fails (nothing sensible is in `out` then).
  bool encryptBlocks(const unsigned char* in, unsigned char* out, size_t size) const;
  bool decryptBlocks(const unsigned char* in, unsigned char* out, size_t size) const;

 private:
  Cipher(std::string_view key, uint64_t id);
  bool apply(bool encrypting, const unsigned char* in, unsigned char* out, size_t size) const;

  unsigned char key_[kKeySize];
  uint64_t id_;  // unique per cipher, so per-thread contexts know when to re-key
};

// The 32 key bytes derived from the `key` or `keyfile` setting, or nothing when encryption is
// off. No key at all while encryption is on is a Panic ("no key set but encyption enabled!");
// an unreadable key file ends the process inside readKeyFile.
std::optional<std::string> getKey(const configurationStruct& configuration);

// The same, with an error in place of the end of the process (for a reload, which must not end
// the worker): an unreadable key file, or no key at all.
std::pair<std::optional<std::string>, Error> loadKey(const configurationStruct& configuration);

// Zero-fills a short key, cuts a long one: always exactly 32 bytes.
std::string fixKeySize(std::string_view raw);

// The cipher for `key` (fixKeySize is applied), or null when encryption is off. A key OpenSSL
// cannot take is a Panic.
std::shared_ptr<const Cipher> createCipher(const std::optional<std::string>& key, bool encryption);

// The process-wide cipher: set by the main loop (at start and on reload), read by decrypt and
// encrypt. Null until set, and whenever encryption is off.
void setCipher(std::shared_ptr<const Cipher> cipher);
std::shared_ptr<const Cipher> getCipher();

}  // namespace tessel
