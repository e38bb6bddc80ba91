// Feeds arbitrary bytes to the packet decoder in pieces whose sizes come from the input itself,
// in both directions and under small packet limits (so that oversized data parts, read past and
// discarded, and truncated ones are common), and checks what comes out:
// - every packet has its type's number of arguments;
// - a whole packet re-encodes to bytes that decode to the same packet, unless it carries a NUL
//   where the encoder refuses one (then Encode must refuse it);
// - an oversized packet has an empty last argument and accounts for every byte of its data part;
// - nothing is held beyond a packet under the limit plus one piece.
//
// Input: byte 0 = piece size (bits 0-3, 1..16), limit (bits 4-6), magic (bit 7); the rest is
// the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gearman/packet.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kLimits[] = {0,   8,    16,      64,
                                     256, 4096, 1 << 16, gearman::kDefaultMaxDataSize};
  const size_t chunk = (data[0] & 0x0f) + 1;
  const uint32_t limit = kLimits[(data[0] >> 4) & 0x07];
  const gearman::Magic magic =
      (data[0] & 0x80) ? gearman::Magic::kRequest : gearman::Magic::kResponse;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;

  gearman::Decoder d(magic, limit);
  for (size_t off = 0; off < n; off += chunk) {
    d.Feed(bytes + off, std::min(chunk, n - off));
    gearman::Packet p;
    gearman::Decoder::Status st;
    while ((st = d.Next(&p)) == gearman::Decoder::Status::kPacket) {
      check(static_cast<int>(p.args.size()) == std::max(gearman::ArgumentCount(p.type), 0));
      if (p.discarded > 0) {
        check(p.args.empty() || p.args.back().empty());
        size_t leading = 0;
        for (size_t i = 0; i + 1 < p.args.size(); ++i) leading += p.args[i].size() + 1;
        check(leading + p.discarded > limit);
        continue;
      }
      std::vector<std::string_view> args(p.args.begin(), p.args.end());
      std::string again;
      gearman::Error e = gearman::EncodeTo(again, magic, p.type, args);
      if (e) {
        // Only a NUL in an argument that is not trailing data is refused.
        check(e.kind() == gearman::ErrorKind::kUsage && !p.args.empty() &&
              p.args.back().find('\0') != std::string::npos);
        check(gearman::Encode(magic, p.type, args).empty());
        continue;
      }
      gearman::Decoder d2(magic, std::max<uint32_t>(limit, static_cast<uint32_t>(again.size())));
      d2.Feed(again.data(), again.size());
      gearman::Packet q;
      check(d2.Next(&q) == gearman::Decoder::Status::kPacket && q.type == p.type &&
            q.args == p.args && q.discarded == 0 && d2.buffered() == 0);
    }
    if (st == gearman::Decoder::Status::kError) {
      check(!d.error().empty());
      return 0;
    }
    check(d.buffered() <=
          gearman::kHeaderSize + std::max<size_t>(limit, gearman::kMaxLeadingSize) + chunk);
  }
  return 0;
}
