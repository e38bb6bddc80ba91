// Fuzzes the reader of the result spool's segment files, fed the bytes a crash, a full disk or
// stray writes may leave. Checks that a scan reads nothing past the end, that the records it
// reports lie end to end from the header on, that each reads back alone and encodes to exactly
// its bytes again, and that damage is reported exactly when bytes are left unread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel-worker/results/spoolrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t next = kSpoolSegmentMagic.size();
  SpoolScan scan = scanSpoolSegment(bytes, [&](SpoolRecord&& record, uint64_t offset,
                                               uint32_t length) {
    if (offset != next || offset + length > bytes.size()) std::abort();
    std::string_view slice = bytes.substr(offset, length);
    SpoolRecord again;
    if (!readSpoolRecord(slice, &again) || again.kind != record.kind || again.mark != record.mark) {
      std::abort();
    }
    if (encodeSpoolRecord(record) != slice) std::abort();
    next = offset + length;
  });
  if (scan.end > bytes.size()) std::abort();
  if (scan.damaged != (scan.end != bytes.size())) std::abort();
  const bool headed = bytes.substr(0, kSpoolSegmentMagic.size()) == kSpoolSegmentMagic;
  if (headed && scan.end != next) std::abort();
  if (!headed && scan.end != 0) std::abort();
  return 0;
}
