// The job payload codec, outbound side: encryption of result messages with the process-wide
// cipher and their one-line base64 encoding. Safe to call from any thread at the same time.
#pragma once

#include <string>
#include <string_view>

#include "tessel-worker/base/error.h"

namespace tessel {

// With `encryption` off, `*out` becomes `data` unchanged. With it on, line feeds are appended
// until the length is a multiple of 16 (none for a length that already is, the empty text
// included) and every 16-byte block is encrypted on its own (AES-256-ECB) with the process-wide
// cipher. Without a process-wide cipher the result is an error and `*out` is left alone.
Error encrypt(std::string_view data, bool encryption, std::string* out);

// Standard base64 with "=" fill, on one line.
std::string encodeBase64(std::string_view data);

}  // namespace tessel
