// The job payload codec, inbound side: the lenient base64 decoder and the parsing of a job's
// key=value text into a `receivedStruct`.
//
// A job's data is base64 text; when encryption is on, it decodes to AES-256-ECB ciphertext
// (whole 16-byte blocks, no IV, no padding scheme) that the process-wide cipher (cipher.h)
// opens; the plain text starts with "type=" and holds one key=value pair per line.
//
// Threads: every function here may run on any thread at the same time.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "tessel-worker/base/error.h"
#include "tessel-worker/job/cipher.h"  // kNoCipherError, which decrypt returns
#include "tessel-worker/job/receivedStruct.h"

namespace tessel {

// The text of every refused payload; a wrong key ends up here too.
inline constexpr std::string_view kInvalidDataError =
    "decrypt error, invalid data package received, check encryption key";

// Lenient base64 (standard alphabet, "=" fill): CR and LF are skipped, decoding stops without
// error at the first malformed group (keeping the groups before it), and anything after a
// completed "=" group is ignored.
std::string decodeBase64(std::string_view text);

// Turns the base64-decoded job data into a record. With `encryption` on, every 16-byte block is
// decrypted with the process-wide cipher; data that is not a whole number of blocks, or that
// does not decrypt to a text starting with "type=", gives kInvalidDataError, and a missing
// cipher gives kNoCipherError. `*received` is written only on success.
Error decrypt(std::string_view data, bool encryption, receivedStruct* received);

// Validates and parses a plain text; kInvalidDataError unless it starts with "type=".
Error createReceived(std::string_view plaintext, receivedStruct* received);

// Key to value for every line holding "=", split at its first "=", both sides stripped of
// spaces (only 0x20); the last occurrence of a key wins.
std::unordered_map<std::string, std::string> createMap(std::string_view plaintext);

// A decimal float; 0 when the text is empty, malformed or out of range.
double parseTimeStringToFloat64(std::string_view text);

}  // namespace tessel
