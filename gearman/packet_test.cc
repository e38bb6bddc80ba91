#include "gearman/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace gearman {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(PacketTest, EncodesWireBytes) {
  struct Case {
    Magic magic;
    uint32_t type;
    std::vector<std::string_view> args;
    std::string want;
  };
  const Case cases[] = {
      {Magic::kRequest, kCanDo, {"reverse"}, "\0REQ\0\0\0\x01\0\0\0\x07reverse"s},
      {Magic::kRequest, kGrabJobUniq, {}, "\0REQ\0\0\0\x1e\0\0\0\0"s},
      {Magic::kRequest, kPreSleep, {}, "\0REQ\0\0\0\x04\0\0\0\0"s},
      {Magic::kResponse, kNoop, {}, "\0RES\0\0\0\x06\0\0\0\0"s},
      {Magic::kRequest,
       kSubmitJobBg,
       {"reverse", "", "test"},
       "\0REQ\0\0\0\x12\0\0\0\x0dreverse\0\0test"s},
      // The last argument may hold NULs; it is not terminated.
      {Magic::kRequest,
       kWorkComplete,
       {"H:x:1", "a\0b"sv},
       "\0REQ\0\0\0\x0d\0\0\0\x09H:x:1\0a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.magic, c.type, c.args), c.want) << TypeName(c.type);
  }
}

TEST(PacketTest, DecodesWhateverWayTheBytesArrive) {
  std::string stream =
      Encode(Magic::kResponse, kNoop) +
      Encode(Magic::kResponse, kJobAssignUniq, {"H:h:7", "fn", "u-1", "w\0x"s}) +
      Encode(Magic::kResponse, kError, {"JOB_NOT_FOUND", "Job given in work result not found"}) +
      Encode(Magic::kResponse, kJobCreated, {"H:h:8"}) +
      Encode(Magic::kResponse, kJobAssign, {"H:h:9", "fn", ""});
  const std::vector<std::vector<std::string>> want = {
      {},
      {"H:h:7", "fn", "u-1", "w\0x"s},
      {"JOB_NOT_FOUND", "Job given in work result not found"},
      {"H:h:8"},
      {"H:h:9", "fn", ""},
  };
  // One byte at a time, odd-sized chunks, everything at once.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{13}, stream.size()}) {
    Decoder d(Magic::kResponse);
    std::vector<Packet> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      d.Feed(stream.data() + off, std::min(chunk, stream.size() - off));
      Packet p;
      Decoder::Status st;
      while ((st = d.Next(&p)) == Decoder::Status::kPacket) got.push_back(p);
      ASSERT_EQ(st, Decoder::Status::kNeedMore) << d.error();
    }
    ASSERT_EQ(got.size(), want.size()) << "chunk " << chunk;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].args, want[i]) << i;
    EXPECT_EQ(got[1].type, kJobAssignUniq);
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(PacketTest, RejectsBrokenStreamsWithoutAllocating) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {"request magic on a response stream", Encode(Magic::kRequest, kNoop), "magic"},
      {"text instead of a packet", "HTTP/1.1 200 OK\r\n\r\n", "magic"},
      {"type 0", "\0RES\0\0\0\0\0\0\0\0"s, "type 0"},
      {"type 43", "\0RES\0\0\0\x2b\0\0\0\0"s, "type 43"},
      {"4 GiB data size", "\0RES\0\0\0\x0b\xff\xff\xff\xff"s, "exceeds"},
      {"leading argument without NUL",
       "\0RES\0\0\0\x0b\0\0\0\x03"
       "abc"s,
       "malformed JOB_ASSIGN"},
  };
  for (const auto& c : cases) {
    Decoder d(Magic::kResponse);
    d.Feed(c.bytes.data(), c.bytes.size());
    Packet p;
    EXPECT_EQ(d.Next(&p), Decoder::Status::kError) << c.name;
    EXPECT_NE(d.error().find(c.error_part), std::string::npos) << c.name << ": " << d.error();
    // A failed stream stays failed: nothing after the fault is trusted.
    std::string more = Encode(Magic::kResponse, kNoop);
    d.Feed(more.data(), more.size());
    EXPECT_EQ(d.Next(&p), Decoder::Status::kError) << c.name;
    EXPECT_LE(d.buffered(), c.bytes.size()) << c.name;
  }
}

TEST(PacketTest, SizeLimitIsConfigurable) {
  std::string big = Encode(Magic::kResponse, kJobCreated, {std::string(100, 'h')});
  Decoder small(Magic::kResponse, 99);
  small.Feed(big.data(), kHeaderSize);  // the header alone decides
  Packet p;
  EXPECT_EQ(small.Next(&p), Decoder::Status::kError);
  Decoder enough(Magic::kResponse, 100);
  enough.Feed(big.data(), big.size());
  ASSERT_EQ(enough.Next(&p), Decoder::Status::kPacket);
  EXPECT_EQ(p.args[0].size(), 100u);
}

}  // namespace
}  // namespace gearman
