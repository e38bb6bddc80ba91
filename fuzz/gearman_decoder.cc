// Feeds arbitrary bytes to the packet decoder in pieces whose sizes come from the input
// itself, in both directions, and checks that every packet it returns re-encodes to bytes
// that decode to the same packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gearman/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 17 + 1;
  gearman::Magic magic = (data[0] & 0x80) ? gearman::Magic::kRequest : gearman::Magic::kResponse;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  gearman::Decoder d(magic, 1 << 16);
  for (size_t off = 0; off < n; off += chunk) {
    d.Feed(bytes + off, std::min(chunk, n - off));
    gearman::Packet p;
    gearman::Decoder::Status st;
    while ((st = d.Next(&p)) == gearman::Decoder::Status::kPacket) {
      std::vector<std::string_view> args(p.args.begin(), p.args.end());
      if (static_cast<int>(args.size()) != gearman::ArgumentCount(p.type)) std::abort();
      std::string again = gearman::Encode(magic, p.type, args);
      gearman::Decoder d2(magic, 1 << 16);
      d2.Feed(again.data(), again.size());
      gearman::Packet q;
      if (d2.Next(&q) != gearman::Decoder::Status::kPacket || q.type != p.type ||
          q.args != p.args || d2.buffered() != 0) {
        std::abort();
      }
    }
    if (st == gearman::Decoder::Status::kError) return 0;
  }
  return 0;
}
