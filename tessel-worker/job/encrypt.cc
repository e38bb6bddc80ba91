/*
 * Prepares outgoing text in two independent steps: encrypt fills and seals it with the
 * process-wide cipher, and encodeBase64 turns bytes into one line of text. Neither keeps state
 * between calls.
 */
#include "tessel-worker/job/encrypt.h"

#include <openssl/evp.h>

#include <algorithm>

#include "tessel-worker/job/cipher.h"

namespace tessel {

Error encrypt(std::string_view data, bool encryption, std::string* out) {
  if (!encryption) {
    out->assign(data);
    return Error();
  }
  // Holding the shared pointer keeps this cipher alive even if another thread replaces it during
  // the call.
  std::shared_ptr<const Cipher> cipher = getCipher();
  if (!cipher) return Error(std::string(kNoCipherError));
  // Line feeds as fill: the receiver reads them as empty lines.
  size_t size = (data.size() + Cipher::kBlockSize - 1) / Cipher::kBlockSize * Cipher::kBlockSize;
  // Work happens in a separate buffer, so a failure leaves `*out` untouched.
  std::string buffer(size, '\n');
  buffer.replace(0, data.size(), data);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  if (!cipher->encryptBlocks(bytes, bytes, size)) return Error("AES encryption failed");
  *out = std::move(buffer);
  return Error();
}

std::string encodeBase64(std::string_view data) {
  // The extra byte is for the zero that EVP_EncodeBlock writes after its text: 2 bytes need 4 + 1.
  // The final resize drops it.
  std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t written = 0;
  // EVP_EncodeBlock counts in int; whole groups of three keep the pieces seamless.
  constexpr size_t kPiece = size_t{3} << 28;
  for (size_t left = data.size(); left > 0;) {
    size_t piece = std::min(left, kPiece);
    written += static_cast<size_t>(EVP_EncodeBlock(out + written, in, static_cast<int>(piece)));
    in += piece;
    left -= piece;
  }
  text.resize(written);
  return text;
}

}  // namespace tessel
