#include "gearman/packet.h"

#include <cstring>

namespace gearman {
namespace {

struct TypeInfo {
  const char* name;
  int args;
};

constexpr TypeInfo kTypes[] = {
    {"UNKNOWN", -1},
    {"CAN_DO", 1},
    {"CANT_DO", 1},
    {"RESET_ABILITIES", 0},
    {"PRE_SLEEP", 0},
    {"UNUSED", 0},
    {"NOOP", 0},
    {"SUBMIT_JOB", 3},
    {"JOB_CREATED", 1},
    {"GRAB_JOB", 0},
    {"NO_JOB", 0},
    {"JOB_ASSIGN", 3},
    {"WORK_STATUS", 3},
    {"WORK_COMPLETE", 2},
    {"WORK_FAIL", 1},
    {"GET_STATUS", 1},
    {"ECHO_REQ", 1},
    {"ECHO_RES", 1},
    {"SUBMIT_JOB_BG", 3},
    {"ERROR", 2},
    {"STATUS_RES", 5},
    {"SUBMIT_JOB_HIGH", 3},
    {"SET_CLIENT_ID", 1},
    {"CAN_DO_TIMEOUT", 2},
    {"ALL_YOURS", 0},
    {"WORK_EXCEPTION", 2},
    {"OPTION_REQ", 1},
    {"OPTION_RES", 1},
    {"WORK_DATA", 2},
    {"WORK_WARNING", 2},
    {"GRAB_JOB_UNIQ", 0},
    {"JOB_ASSIGN_UNIQ", 4},
    {"SUBMIT_JOB_HIGH_BG", 3},
    {"SUBMIT_JOB_LOW", 3},
    {"SUBMIT_JOB_LOW_BG", 3},
    {"SUBMIT_JOB_SCHED", 8},
    {"SUBMIT_JOB_EPOCH", 4},
    {"SUBMIT_REDUCE_JOB", 4},
    {"SUBMIT_REDUCE_JOB_BACKGROUND", 4},
    {"GRAB_JOB_ALL", 0},
    {"JOB_ASSIGN_ALL", 5},
    {"GET_STATUS_UNIQUE", 1},
    {"STATUS_RES_UNIQUE", 6},
};
constexpr uint32_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

const char* MagicBytes(Magic m) { return m == Magic::kRequest ? "\0REQ" : "\0RES"; }

}  // namespace

int ArgumentCount(uint32_t type) {
  if (type == 0 || type == 5 || type >= kTypeCount) return -1;
  return kTypes[type].args;
}

const char* TypeName(uint32_t type) { return type < kTypeCount ? kTypes[type].name : "UNKNOWN"; }

void EncodeTo(std::string& out, Magic magic, uint32_t type,
              const std::vector<std::string_view>& args) {
  size_t size = args.empty() ? 0 : args.size() - 1;
  for (auto a : args) size += a.size();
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
}

std::string Encode(Magic magic, uint32_t type, const std::vector<std::string_view>& args) {
  std::string out;
  EncodeTo(out, magic, type, args);
  return out;
}

void Decoder::Feed(const char* data, size_t n) {
  if (!error_.empty()) return;
  // Drop consumed bytes before the buffer grows, so a long stream does not accumulate.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

Decoder::Status Decoder::Next(Packet* out) {
  if (!error_.empty()) return Status::kError;
  if (buffered() < kHeaderSize) return Status::kNeedMore;
  const char* h = buf_.data() + pos_;
  if (std::memcmp(h, MagicBytes(expect_), 4) != 0) {
    error_ = "invalid magic in packet header";
    return Status::kError;
  }
  uint32_t type = GetU32(h + 4);
  uint32_t size = GetU32(h + 8);
  int nargs = ArgumentCount(type);
  if (nargs < 0) {
    error_ = "invalid packet type " + std::to_string(type);
    return Status::kError;
  }
  if (size > max_data_size_) {
    error_ = "packet data size " + std::to_string(size) + " exceeds limit of " +
             std::to_string(max_data_size_);
    return Status::kError;
  }
  if (buffered() - kHeaderSize < size) return Status::kNeedMore;
  std::string_view data(h + kHeaderSize, size);
  out->magic = expect_;
  out->type = type;
  out->args.clear();
  if (nargs > 0) {
    for (int i = 0; i < nargs - 1; ++i) {
      size_t nul = data.find('\0');
      if (nul == std::string_view::npos) {
        error_ = std::string("malformed ") + TypeName(type) + " packet: " + std::to_string(nargs) +
                 " arguments expected";
        return Status::kError;
      }
      out->args.emplace_back(data.substr(0, nul));
      data.remove_prefix(nul + 1);
    }
    out->args.emplace_back(data);
  }
  pos_ += kHeaderSize + size;
  return Status::kPacket;
}

}  // namespace gearman
