// The records of the result spool and the format of its segment files.
//
// A segment file begins with the 8 bytes "TSPOOL1\n" and holds records one after the other,
// each a header of two little-endian 32-bit numbers, the length of its body and the CRC-32
// (zlib's) of its body, then the body. The body's first byte is its kind:
//   result     a result to deliver: its mark, unique id and every field of the answer;
//   done       the result with this mark is no longer waiting (delivered, refused or expired);
//   supersede  a result of this host and service with this mark went to a job server live:
//              every spooled result of theirs with an older mark is no longer wanted.
// Numbers are little-endian, texts a 32-bit length and their bytes, times IEEE doubles.
//
// A record is only ever appended, so damage shows as a record that does not check out (a
// crash or a full disk cut it short, stray bytes): scanSegment reads the records before it and
// reports where it begins; what follows is not trusted.
//
// Thread safety: pure functions on the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tessel-worker/job/answer.h"

namespace tessel {

inline constexpr std::string_view kSpoolSegmentMagic = "TSPOOL1\n";
inline constexpr size_t kSpoolRecordHeader = 8;
// A body longer than this is damage: no result comes near it (two captured streams of 16 MiB).
inline constexpr uint32_t kSpoolMaxBody = 64u << 20;

enum class SpoolRecordKind : uint8_t { kResult = 1, kDone = 2, kSupersede = 3 };

struct SpoolRecord {
  SpoolRecordKind kind = SpoolRecordKind::kResult;
  ResultMark mark;
  answer result;  // kResult: the answer with its unique id; kSupersede: hostName and
                  // serviceDescription only
};

// The header and body of one record.
std::string encodeSpoolRecord(const SpoolRecord& record);

// Decodes one body (without its header); false when it is no record of a known kind.
bool decodeSpoolRecordBody(std::string_view body, SpoolRecord* out);

// Where a scan of a segment's bytes ended.
struct SpoolScan {
  size_t end = 0;        // the first byte not read as part of a good record
  bool damaged = false;  // something other than the end of the bytes stopped the scan
};

// Reads the records of a segment's bytes (the header included) in order, calling `each` with
// every good record, its offset and its whole size, until the end or the first damage.
SpoolScan scanSpoolSegment(
    std::string_view bytes,
    const std::function<void(SpoolRecord&& record, uint64_t offset, uint32_t size)>& each);

// One record read back from `bytes` (header and body): false when it does not check out.
bool readSpoolRecord(std::string_view bytes, SpoolRecord* out);

}  // namespace tessel
