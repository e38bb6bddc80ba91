#include "tessel-worker/metrics/httpserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on a free loopback port, stopped and joined at the end of the test.
struct RunningServer {
  explicit RunningServer(HttpServer::Options options)
      : server({{"/small", [](const HttpRequest&) { return textResponse(200, "small\n"); }},
                {"/large",
                 [](const HttpRequest&) { return textResponse(200, std::string(16 << 20, 'x')); }}},
               options) {
    std::string err;
    fd = openHttpListener("127.0.0.1:0", &port, &err);
    EXPECT_TRUE(fd.valid()) << err;
    serving = std::thread([this] { EXPECT_FALSE(server.Serve(fd.get())); });
  }
  ~RunningServer() {
    server.Stop();
    serving.join();
  }

  HttpServer server;
  UniqueFd fd;
  int port = 0;
  std::thread serving;
};

UniqueFd Connect(int port, int receiveBuffer = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void Send(const UniqueFd& fd, const std::string& s) {
  ASSERT_EQ(::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Whether the server closes `fd` within `timeout` (what it sent before is read and dropped).
bool ClosedByServer(const UniqueFd& fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream, or reset
  }
}

// A GET of `path` on a fresh connection: the whole answer, "" when none came within 30 s.
std::string Get(int port, const std::string& path) {
  UniqueFd fd = Connect(port);
  Send(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string out;
  char buf[65536];
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(HttpServer, AFullHouseMakesRoomForANewClient) {
  // Long deadlines: only making room can serve the newcomer in time.
  RunningServer s({.maxConnections = 4, .headTimeout = 60s, .responseTimeout = 60s});
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(Connect(s.port));
  // Readers that do not read a large answer hold places too (a small window each).
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(Connect(s.port, 4096));
    Send(stalled.back(), "GET /large HTTP/1.1\r\n\r\n");
  }
  const auto start = Clock::now();
  std::string answer = Get(s.port, "/small");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nsmall\n")) << answer;
  // Waiting for a place would take the 60 s of a deadline.
  EXPECT_LT(Clock::now() - start, 20s);
  // The idle connections gave way, the oldest first.
  EXPECT_TRUE(ClosedByServer(idle.front(), 10s));
  EXPECT_FALSE(ClosedByServer(idle.back(), 200ms));

  // Full of readers that do not read: the slowest of them gives way.
  RunningServer r({.maxConnections = 2, .headTimeout = 60s, .responseTimeout = 60s});
  std::vector<UniqueFd> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(Connect(r.port, 4096));
    Send(readers.back(), "GET /large HTTP/1.1\r\n\r\n");
  }
  // Both are answering (a small first read proves it) before the newcomer comes.
  for (auto& fd : readers) {
    char c;
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::recv(fd.get(), &c, 1, 0), 1);
  }
  answer = Get(r.port, "/small");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nsmall\n")) << answer;
  EXPECT_TRUE(ClosedByServer(readers.front(), 10s));
}

TEST(HttpServer, ARequestHeadMustComeWithinItsDeadline) {
  RunningServer s({.maxConnections = 64, .headTimeout = 300ms, .responseTimeout = 60s});
  UniqueFd silent = Connect(s.port);
  UniqueFd slow = Connect(s.port);
  std::atomic<bool> done{false};
  // One byte every 500 ms: the head would take some 20 s.
  std::thread trickle([&] {
    const std::string head = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t i = 0; i < head.size() && !done; ++i) {
      if (::send(slow.get(), &head[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(500ms);
    }
  });
  EXPECT_TRUE(ClosedByServer(silent, 5s));
  EXPECT_TRUE(ClosedByServer(slow, 5s));
  done = true;
  trickle.join();
  // A head that comes at once is answered.
  EXPECT_TRUE(Get(s.port, "/small").ends_with("small\n"));
}

}  // namespace
}  // namespace tessel
