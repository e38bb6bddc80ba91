#include "tessel-worker/results/spoolrecord.h"

#include <zlib.h>

#include <cstring>

namespace tessel {
namespace {

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putDouble(std::string& out, double d) {
  uint64_t v;
  std::memcpy(&v, &d, sizeof v);
  putU64(out, v);
}

void putText(std::string& out, const std::string& s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

uint32_t crcOf(std::string_view body) {
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(body.data()),
                                       static_cast<uInt>(body.size())));
}

// Reads the fields of a body in order; any read past the end fails the whole body.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool u8(uint8_t* v) {
    if (s_.size() < 1) return false;
    *v = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t* v) {
    if (s_.size() < 4) return false;
    *v = getU32(s_.data());
    s_.remove_prefix(4);
    return true;
  }
  bool u64(uint64_t* v) {
    uint32_t lo, hi;
    if (!u32(&lo) || !u32(&hi)) return false;
    *v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  bool f64(double* d) {
    uint64_t v;
    if (!u64(&v)) return false;
    std::memcpy(d, &v, sizeof v);
    return true;
  }
  bool i32(int* v) {
    uint32_t u;
    if (!u32(&u)) return false;
    *v = static_cast<int>(u);
    return true;
  }
  bool text(std::string* out) {
    uint32_t n;
    if (!u32(&n) || s_.size() < n) return false;
    out->assign(s_.data(), n);
    s_.remove_prefix(n);
    return true;
  }
  bool atEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

}  // namespace

std::string encodeSpoolRecord(const SpoolRecord& r) {
  std::string body;
  body.push_back(static_cast<char>(r.kind));
  putU64(body, r.mark.start);
  putU64(body, r.mark.seq);
  const answer& a = r.result;
  if (r.kind == SpoolRecordKind::kResult) {
    putText(body, a.uniqueId);
    putText(body, a.resultQueue);
    putText(body, a.hostName);
    putText(body, a.serviceDescription);
    putDouble(body, a.coreStartTime);
    putDouble(body, a.startTime);
    putDouble(body, a.finishTime);
    putU32(body, static_cast<uint32_t>(a.returnCode));
    putText(body, a.source);
    putText(body, a.output);
    putText(body, a.active);
  } else if (r.kind == SpoolRecordKind::kSupersede) {
    putText(body, a.hostName);
    putText(body, a.serviceDescription);
  }
  std::string out;
  out.reserve(kSpoolRecordHeader + body.size());
  putU32(out, static_cast<uint32_t>(body.size()));
  putU32(out, crcOf(body));
  out.append(body);
  return out;
}

bool decodeSpoolRecordBody(std::string_view body, SpoolRecord* out) {
  Reader in(body);
  uint8_t kind;
  SpoolRecord r;
  if (!in.u8(&kind) || !in.u64(&r.mark.start) || !in.u64(&r.mark.seq)) return false;
  answer& a = r.result;
  switch (static_cast<SpoolRecordKind>(kind)) {
    case SpoolRecordKind::kResult:
      if (!in.text(&a.uniqueId) || !in.text(&a.resultQueue) || !in.text(&a.hostName) ||
          !in.text(&a.serviceDescription) || !in.f64(&a.coreStartTime) || !in.f64(&a.startTime) ||
          !in.f64(&a.finishTime) || !in.i32(&a.returnCode) || !in.text(&a.source) ||
          !in.text(&a.output) || !in.text(&a.active)) {
        return false;
      }
      a.mark = r.mark;
      break;
    case SpoolRecordKind::kDone:
      break;
    case SpoolRecordKind::kSupersede:
      if (!in.text(&a.hostName) || !in.text(&a.serviceDescription)) return false;
      break;
    default:
      return false;
  }
  if (!in.atEnd()) return false;
  r.kind = static_cast<SpoolRecordKind>(kind);
  *out = std::move(r);
  return true;
}

bool readSpoolRecord(std::string_view bytes, SpoolRecord* out) {
  if (bytes.size() < kSpoolRecordHeader) return false;
  const uint32_t len = getU32(bytes.data());
  const uint32_t crc = getU32(bytes.data() + 4);
  if (len > kSpoolMaxBody || bytes.size() - kSpoolRecordHeader != len) return false;
  std::string_view body = bytes.substr(kSpoolRecordHeader);
  return crcOf(body) == crc && decodeSpoolRecordBody(body, out);
}

SpoolScan scanSpoolSegment(
    std::string_view bytes,
    const std::function<void(SpoolRecord&& record, uint64_t offset, uint32_t size)>& each) {
  SpoolScan scan;
  if (bytes.substr(0, kSpoolSegmentMagic.size()) != kSpoolSegmentMagic) {
    scan.damaged = !bytes.empty();
    return scan;
  }
  size_t at = kSpoolSegmentMagic.size();
  scan.end = at;
  while (at < bytes.size()) {
    if (bytes.size() - at < kSpoolRecordHeader) break;
    const uint32_t len = getU32(bytes.data() + at);
    if (len > kSpoolMaxBody || bytes.size() - at - kSpoolRecordHeader < len) break;
    const size_t size = kSpoolRecordHeader + len;
    SpoolRecord r;
    if (!readSpoolRecord(bytes.substr(at, size), &r)) break;
    each(std::move(r), at, static_cast<uint32_t>(size));
    at += size;
    scan.end = at;
  }
  scan.damaged = scan.end != bytes.size();
  return scan;
}

}  // namespace tessel
