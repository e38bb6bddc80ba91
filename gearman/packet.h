// Gearman binary packets: a 12-byte header ("\0REQ" or "\0RES" magic, type and data size,
// both big-endian) followed by the data part, whose arguments are separated by NUL bytes and
// whose last argument runs to the end of the packet (so only it may contain NULs).
//
// EncodeTo() builds the bytes of one packet and refuses a NUL in any argument that is not opaque
// data (a function name, unique id or handle with a NUL would be split by the server into other
// fields); only the last argument of a packet that carries a workload, result or text may hold
// NULs.
// Decoder takes bytes in whatever pieces the socket delivers them (a header split over two
// reads, several packets in one read) and hands out whole packets. A data part larger than the
// decoder's limit is not buffered: its leading arguments (handle, function, unique id) are kept,
// the rest is read past and discarded, and the packet comes out marked with the discarded size,
// so the stream stays in sync and the owner can still answer the job. A bad magic, an unknown
// type or a leading argument without its NUL is an error, reported before anything is allocated
// for that packet. After an error the stream has lost sync and the decoder stays failed.
//
// Thread safety: plain values; a Decoder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gearman/error.h"

namespace gearman {

enum class Magic : uint8_t { kRequest, kResponse };

enum PacketType : uint32_t {
  kCanDo = 1,
  kCantDo = 2,
  kResetAbilities = 3,
  kPreSleep = 4,
  kNoop = 6,
  kSubmitJob = 7,
  kJobCreated = 8,
  kGrabJob = 9,
  kNoJob = 10,
  kJobAssign = 11,
  kWorkStatus = 12,
  kWorkComplete = 13,
  kWorkFail = 14,
  kGetStatus = 15,
  kEchoReq = 16,
  kEchoRes = 17,
  kSubmitJobBg = 18,
  kError = 19,
  kStatusRes = 20,
  kSubmitJobHigh = 21,
  kSetClientId = 22,
  kCanDoTimeout = 23,
  kAllYours = 24,
  kWorkException = 25,
  kOptionReq = 26,
  kOptionRes = 27,
  kWorkData = 28,
  kWorkWarning = 29,
  kGrabJobUniq = 30,
  kJobAssignUniq = 31,
  kSubmitJobHighBg = 32,
  kSubmitJobLow = 33,
  kSubmitJobLowBg = 34,
  kSubmitJobSched = 35,
  kSubmitJobEpoch = 36,
  kSubmitReduceJob = 37,
  kSubmitReduceJobBackground = 38,
  kGrabJobAll = 39,
  kJobAssignAll = 40,
  kGetStatusUnique = 41,
  kStatusResUnique = 42,
};

inline constexpr size_t kHeaderSize = 12;
// Default ceiling for one packet's data part; far above any job or result this system
// moves, far below what a corrupt size field can claim.
inline constexpr uint32_t kDefaultMaxDataSize = 64u << 20;
// Most bytes the leading arguments of an oversized packet may take (handles are 64 bytes at
// most, function names and unique ids are short); beyond this the stream makes no sense.
inline constexpr uint32_t kMaxLeadingSize = 64u << 10;

// Number of arguments the data part of `type` carries (0 for types without arguments,
// -1 for types that do not exist).
int ArgumentCount(uint32_t type);
// Protocol name of `type` ("JOB_ASSIGN_UNIQ"), or "UNKNOWN".
const char* TypeName(uint32_t type);

struct Packet {
  Magic magic = Magic::kRequest;
  uint32_t type = 0;
  std::vector<std::string> args;
  // Bytes of the last argument (or, for a type without arguments, of the data part) that were
  // read past and discarded because the data part exceeded the decoder's limit; the last
  // argument is then empty. 0 for a whole packet.
  uint32_t discarded = 0;
};

// Appends the encoded packet (header, then `args` joined by NUL bytes) to `out`. A NUL in an
// argument other than trailing data is refused (kUsage) and nothing is appended.
[[nodiscard]] Error EncodeTo(std::string& out, Magic magic, uint32_t type,
                             const std::vector<std::string_view>& args = {});
// The bytes of one packet; empty when EncodeTo refuses the arguments.
std::string Encode(Magic magic, uint32_t type, const std::vector<std::string_view>& args = {});

class Decoder {
 public:
  enum class Status { kPacket, kNeedMore, kError };

  // Accepts packets whose magic is `expect` only.
  explicit Decoder(Magic expect, uint32_t max_data_size = kDefaultMaxDataSize)
      : expect_(expect), max_data_size_(max_data_size) {}

  // Appends received bytes.
  void Feed(const char* data, size_t n);
  // Takes the next whole packet out of the buffered bytes into `out`.
  Status Next(Packet* out);
  // Why the stream was rejected (after Next returned kError).
  const std::string& error() const { return error_; }
  // Bytes held that do not yet form a whole packet.
  size_t buffered() const { return buf_.size() - pos_; }
  // Whether a packet has begun and not yet ended.
  bool partial() const { return buffered() > 0 || skip_type_ != 0; }

 private:
  Status Fail(std::string error);
  Status NextOversized(Packet* out);

  Magic expect_;
  uint32_t max_data_size_;
  std::string buf_;
  size_t pos_ = 0;
  std::string error_;
  // An oversized packet in progress (skip_type_ != 0): its leading arguments found so far and
  // the bytes of its data part not yet consumed.
  uint32_t skip_type_ = 0;
  uint32_t skip_size_ = 0;
  uint32_t skip_left_ = 0;
  uint32_t skip_leading_ = 0;  // bytes of leading arguments consumed so far
  std::vector<std::string> skip_args_;
};

}  // namespace gearman
