/*
 * Converts between argument lists and wire bytes, with one table indexed by packet type number
 * driving both directions. EncodeTo checks the arguments before it touches the output, then
 * appends the header and the joined arguments. On the receiving side Feed appends to a buffer and
 * Next consumes from it by moving pos_, so a caller repeats Next until it stops returning kPacket.
 * A data part above the limit puts the decoder into a skipping state, held in the skip_ fields
 * between calls, which NextOversized finishes before Next looks at another header.
 */
#include "gearman/packet.h"

#include <algorithm>
#include <cstring>

namespace gearman {
namespace {

struct TypeInfo {
  const char* name;
  int args;
  bool data_last;  // the last argument is opaque data (workload, result, text) and may hold NULs
};

// The row index is the type number, so rows must stay in order and gaps need a placeholder. The
// UNUSED row at index 5 exists to keep NOOP at 6.
constexpr TypeInfo kTypes[] = {
    {"UNKNOWN", -1, false},
    {"CAN_DO", 1, false},
    {"CANT_DO", 1, false},
    {"RESET_ABILITIES", 0, false},
    {"PRE_SLEEP", 0, false},
    {"UNUSED", 0, false},
    {"NOOP", 0, false},
    {"SUBMIT_JOB", 3, true},
    {"JOB_CREATED", 1, false},
    {"GRAB_JOB", 0, false},
    {"NO_JOB", 0, false},
    {"JOB_ASSIGN", 3, true},
    {"WORK_STATUS", 3, false},
    {"WORK_COMPLETE", 2, true},
    {"WORK_FAIL", 1, false},
    {"GET_STATUS", 1, false},
    {"ECHO_REQ", 1, true},
    {"ECHO_RES", 1, true},
    {"SUBMIT_JOB_BG", 3, true},
    {"ERROR", 2, true},
    {"STATUS_RES", 5, false},
    {"SUBMIT_JOB_HIGH", 3, true},
    {"SET_CLIENT_ID", 1, false},
    {"CAN_DO_TIMEOUT", 2, false},
    {"ALL_YOURS", 0, false},
    {"WORK_EXCEPTION", 2, true},
    {"OPTION_REQ", 1, false},
    {"OPTION_RES", 1, false},
    {"WORK_DATA", 2, true},
    {"WORK_WARNING", 2, true},
    {"GRAB_JOB_UNIQ", 0, false},
    {"JOB_ASSIGN_UNIQ", 4, true},
    {"SUBMIT_JOB_HIGH_BG", 3, true},
    {"SUBMIT_JOB_LOW", 3, true},
    {"SUBMIT_JOB_LOW_BG", 3, true},
    {"SUBMIT_JOB_SCHED", 8, true},
    {"SUBMIT_JOB_EPOCH", 4, true},
    {"SUBMIT_REDUCE_JOB", 4, true},
    {"SUBMIT_REDUCE_JOB_BACKGROUND", 4, true},
    {"GRAB_JOB_ALL", 0, false},
    {"JOB_ASSIGN_ALL", 5, true},
    {"GET_STATUS_UNIQUE", 1, false},
    {"STATUS_RES_UNIQUE", 6, false},
};
constexpr uint32_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetU32(const char* p) {
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the higher bits.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The strings begin with a NUL, so they must be copied or compared as exactly four bytes, not with
// C string functions.
const char* MagicBytes(Magic m) { return m == Magic::kRequest ? "\0REQ" : "\0RES"; }

}  // namespace

int ArgumentCount(uint32_t type) {
  // Type 5 has a row with 0 arguments, so it must be ruled out by number. The range check precedes
  // the table access.
  if (type == 0 || type == 5 || type >= kTypeCount) return -1;
  return kTypes[type].args;
}

const char* TypeName(uint32_t type) { return type < kTypeCount ? kTypes[type].name : "UNKNOWN"; }

Error EncodeTo(std::string& out, Magic magic, uint32_t type,
               const std::vector<std::string_view>& args) {
  // Starts with the separators, one fewer than the arguments: "reverse", "" and "test" give 2 + 7
  // + 0 + 4 = 13. The empty list is handled apart because size() - 1 would wrap around.
  size_t size = args.empty() ? 0 : args.size() - 1;
  const bool data_last = type < kTypeCount && kTypes[type].data_last;
  for (size_t i = 0; i < args.size(); ++i) {
    bool may_hold_nul = data_last && i + 1 == args.size();
    // This loop finishes before the first append, which is how a refusal leaves `out` untouched.
    if (!may_hold_nul && args[i].find('\0') != std::string_view::npos) {
      return Error(ErrorKind::kUsage, std::string(TypeName(type)) + ": argument " +
                                          std::to_string(i + 1) + " contains a NUL byte");
    }
    size += args[i].size();
  }
  char header[kHeaderSize];
  std::memcpy(header, MagicBytes(magic), 4);
  PutU32(header + 4, type);
  PutU32(header + 8, static_cast<uint32_t>(size));
  out.reserve(out.size() + kHeaderSize + size);
  out.append(header, kHeaderSize);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out.append(args[i]);
  }
  return Error();
}

std::string Encode(Magic magic, uint32_t type, const std::vector<std::string_view>& args) {
  std::string out;
  // An Error converts to true when it holds a failure, so this branch is the refusal.
  if (EncodeTo(out, magic, type, args)) return std::string();
  return out;
}

void Decoder::Feed(const char* data, size_t n) {
  if (!error_.empty()) return;
  // Drop consumed bytes before the buffer grows, so a long stream does not accumulate.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    // Moves the unread tail to the front. Waiting until the buffer is used up or over 64 KiB is
    // consumed avoids a move for each small packet.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

Decoder::Status Decoder::Fail(std::string error) {
  // The text must not be empty, because an empty error_ means the stream is healthy.
  error_ = std::move(error);
  return Status::kError;
}

namespace {

std::string Malformed(uint32_t type, int nargs) {
  return std::string("malformed ") + TypeName(type) + " packet: " + std::to_string(nargs) +
         " arguments expected";
}

}  // namespace

Decoder::Status Decoder::Next(Packet* out) {
  if (!error_.empty()) return Status::kError;
  if (skip_type_ != 0) return NextOversized(out);
  if (buffered() < kHeaderSize) return Status::kNeedMore;
  const char* h = buf_.data() + pos_;
  if (std::memcmp(h, MagicBytes(expect_), 4) != 0) return Fail("invalid magic in packet header");
  uint32_t type = GetU32(h + 4);
  uint32_t size = GetU32(h + 8);
  int nargs = ArgumentCount(type);
  if (nargs < 0) return Fail("invalid packet type " + std::to_string(type));
  // A data part exactly as large as the limit still takes the normal path below.
  if (size > max_data_size_) {
    // Read past it rather than give up: the stream stays in sync and the job can be answered.
    pos_ += kHeaderSize;
    // A nonzero type doubles as the flag for skipping; type 0 was already refused above.
    skip_type_ = type;
    skip_size_ = size;
    skip_left_ = size;
    skip_leading_ = 0;
    skip_args_.clear();
    return NextOversized(out);
  }
  // Nothing has been consumed yet, so the same header is simply parsed again once more bytes
  // arrive.
  if (buffered() - kHeaderSize < size) return Status::kNeedMore;
  std::string_view data(h + kHeaderSize, size);
  out->magic = expect_;
  out->type = type;
  out->discarded = 0;
  out->args.clear();
  if (nargs > 0) {
    // Splits at the first nargs - 1 NULs only; later NULs stay in the last argument.
    for (int i = 0; i < nargs - 1; ++i) {
      size_t nul = data.find('\0');
      if (nul == std::string_view::npos) return Fail(Malformed(type, nargs));
      out->args.emplace_back(data.substr(0, nul));
      data.remove_prefix(nul + 1);
    }
    out->args.emplace_back(data);
  }
  pos_ += kHeaderSize + size;
  return Status::kPacket;
}

Decoder::Status Decoder::NextOversized(Packet* out) {
  const int nargs = ArgumentCount(skip_type_);
  while (static_cast<int>(skip_args_.size()) < nargs - 1) {
    // Limited to this packet's remaining bytes, so a NUL in the following packet is not taken for
    // a separator.
    std::string_view avail(buf_.data() + pos_, std::min<size_t>(buffered(), skip_left_));
    size_t nul = avail.find('\0');
    // An unfinished argument stays in the buffer and is measured again from its start on the next
    // call; skip_leading_ grows only when its NUL is found.
    size_t leading = skip_leading_ + (nul == std::string_view::npos ? avail.size() : nul + 1);
    if (leading > kMaxLeadingSize ||
        (nul == std::string_view::npos && avail.size() == skip_left_)) {
      return Fail(Malformed(skip_type_, nargs));
    }
    if (nul == std::string_view::npos) return Status::kNeedMore;
    skip_args_.emplace_back(avail.substr(0, nul));
    pos_ += nul + 1;
    skip_left_ -= static_cast<uint32_t>(nul + 1);
    skip_leading_ = static_cast<uint32_t>(leading);
  }
  if (skip_left_ > 0 && buffered() == 0) return Status::kNeedMore;
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(buffered(), skip_left_));
  pos_ += n;
  skip_left_ -= n;
  if (skip_left_ > 0) return Status::kNeedMore;
  out->magic = expect_;
  out->type = skip_type_;
  out->args = std::move(skip_args_);
  skip_args_.clear();
  // Stands in for the discarded argument, so the argument count still matches the type.
  if (nargs > 0) out->args.emplace_back();
  // For "H:h:1", "fn", "u-1" and a 1000-byte workload the size is 1013 and the leading part 6 + 3
  // + 4 = 13, which leaves 1000.
  out->discarded = skip_size_ - skip_leading_;
  skip_type_ = 0;
  return Status::kPacket;
}

}  // namespace gearman
