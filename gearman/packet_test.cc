/*
 * Exercises the packet encoder and decoder with tables of cases. Encoding is compared with bytes
 * spelled out by hand; decoding mostly runs on streams built with Encode and cut into several
 * chunk sizes, so that packet boundaries fall at different places in the input. The decoding loops
 * follow the calling pattern the decoder expects: feed one chunk, then call Next until it wants
 * more. The remaining tests cover streams that must fail for good, data parts above the limit, and
 * NULs in arguments.
 */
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
  // The s suffix keeps the embedded NULs, which would end a plain C string. In the SUBMIT_JOB_BG
  // row the size 0x0d is 7 + 1 + 0 + 1 + 4, and the two adjacent NULs enclose the empty unique id.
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
  // Mixes a packet without arguments, a last argument holding a NUL, and an empty last argument,
  // which must come out as "" and not go missing.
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
      // One Packet serves all Next calls of a feed, so arguments left over from ERROR would show
      // up in JOB_CREATED if Next did not clear them.
      Packet p;
      Decoder::Status st;
      while ((st = d.Next(&p)) == Decoder::Status::kPacket) got.push_back(p);
      ASSERT_EQ(st, Decoder::Status::kNeedMore) << d.error();
    }
    // Must stop the test on a mismatch, because the lines below index both vectors.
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
  // Type 43 is the first number past the table. The handle that never ends claims a size of
  // 0xffffffff, so it takes the oversized path and fails at 65537 leading bytes, one over
  // kMaxLeadingSize. In the last row the literal is split before "abc" because a, b and c are hex
  // digits and would be read as part of the \x03 escape.
  const Case cases[] = {
      {"request magic on a response stream", Encode(Magic::kRequest, kNoop), "magic"},
      {"text instead of a packet", "HTTP/1.1 200 OK\r\n\r\n", "magic"},
      {"type 0", "\0RES\0\0\0\0\0\0\0\0"s, "type 0"},
      {"type 43", "\0RES\0\0\0\x2b\0\0\0\0"s, "type 43"},
      {"oversized packet whose handle never ends",
       "\0RES\0\0\0\x0b\xff\xff\xff\xff"s + std::string(kMaxLeadingSize + 1, 'h'),
       "malformed JOB_ASSIGN"},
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
    // Feed drops bytes once the decoder has failed, so the extra NOOP must not enlarge the buffer.
    EXPECT_LE(d.buffered(), c.bytes.size()) << c.name;
  }
}

TEST(PacketTest, OversizedDataPartIsReadPastAndTheStreamStaysInSync) {
  const std::string workload(1000, 'w');
  // The JOB_ASSIGN packets below have 5 + 1 + 2 + 1 = 9 leading bytes. A workload of limit - 9 =
  // 90 thus makes a data part of exactly 99, and one of 91 makes 100, which is over.
  const uint32_t limit = 99;
  std::string stream =
      Encode(Magic::kResponse, kJobAssignUniq, {"H:h:1", "fn", "u-1", workload}) +
      Encode(Magic::kResponse, kNoop) +
      // Exactly at the limit: whole. One byte above: discarded.
      Encode(Magic::kResponse, kJobAssign, {"H:h:2", "fn", std::string(limit - 9, 'x')}) +
      Encode(Magic::kResponse, kJobAssign, {"H:h:3", "fn", std::string(limit - 8, 'x')}) +
      "\0RES\0\0\0\x06\0\0\0\xc8"s + std::string(200, 'z') +  // a NOOP with a data part
      Encode(Magic::kResponse, kError, {"CODE", std::string(500, 't')}) +
      Encode(Magic::kResponse, kJobCreated, {"H:h:4"});

  struct Want {
    uint32_t type;
    std::vector<std::string> args;
    uint32_t discarded;
  };
  // An oversized packet keeps its leading arguments and gets an empty last one. The NOOP with 200
  // bytes of data has no arguments to keep, so its list stays empty and only the discarded count
  // tells.
  const std::vector<Want> want = {
      {kJobAssignUniq, {"H:h:1", "fn", "u-1", ""}, 1000},
      {kNoop, {}, 0},
      {kJobAssign, {"H:h:2", "fn", std::string(limit - 9, 'x')}, 0},
      {kJobAssign, {"H:h:3", "fn", ""}, limit - 8},
      {kNoop, {}, 200},
      {kError, {"CODE", ""}, 500},
      {kJobCreated, {"H:h:4"}, 0},
  };
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, stream.size()}) {
    Decoder d(Magic::kResponse, limit);
    std::vector<Packet> got;
    size_t most = 0;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      d.Feed(stream.data() + off, std::min(chunk, stream.size() - off));
      Packet p;
      Decoder::Status st;
      while ((st = d.Next(&p)) == Decoder::Status::kPacket) got.push_back(p);
      ASSERT_EQ(st, Decoder::Status::kNeedMore) << d.error();
      // Taken after Next has drained the chunk, so it measures what the decoder holds between
      // feeds.
      most = std::max(most, d.buffered());
    }
    ASSERT_EQ(got.size(), want.size()) << "chunk " << chunk;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].type) << i;
      EXPECT_EQ(got[i].args, want[i].args) << i;
      EXPECT_EQ(got[i].discarded, want[i].discarded) << i;
    }
    // Stricter than checking buffered(), which can be 0 in the middle of a skipped data part.
    EXPECT_FALSE(d.partial());
    // Discarded bytes are never held: at most a whole packet under the limit stays buffered.
    if (chunk < stream.size()) {
      EXPECT_LE(most, kHeaderSize + limit + chunk) << chunk;
    }
  }
}

TEST(PacketTest, NulOnlyInTrailingData) {
  struct Case {
    uint32_t type;
    std::vector<std::string_view> args;
    bool ok;
  };
  // CAN_DO and WORK_FAIL carry no opaque data, so even their sole argument must be free of NULs.
  // The sv suffix counts the NUL at the end of "H:1\0", giving a length of 4.
  const Case cases[] = {
      {kSubmitJobBg, {"results", "id-1", "a\0b"sv}, true},
      {kSubmitJobBg, {"results\0evil"sv, "id-1", "w"}, false},
      {kSubmitJobBg, {"results", "id\0x"sv, "w"}, false},
      {kCanDo, {"host\0x"sv}, false},
      {kWorkComplete, {"H:1", "r\0s"sv}, true},
      {kWorkFail, {"H:1\0"sv}, false},
  };
  for (const auto& c : cases) {
    // Existing content shows that a refusal leaves the buffer alone, header bytes included.
    std::string out = "kept";
    Error e = EncodeTo(out, Magic::kRequest, c.type, c.args);
    EXPECT_EQ(e.ok(), c.ok) << TypeName(c.type) << " " << e.text();
    if (!c.ok) {
      EXPECT_EQ(e.kind(), ErrorKind::kUsage);
      EXPECT_EQ(out, "kept");  // nothing appended
      // An empty string is unambiguous as a refusal, since even a packet without arguments has a
      // 12-byte header.
      EXPECT_EQ(Encode(Magic::kRequest, c.type, c.args), "");
    }
  }
}

}  // namespace
}  // namespace gearman
