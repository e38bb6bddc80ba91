#include "tessel-worker/pool/profiler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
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

struct Page {
  int status = 0;
  std::string type;
  std::string body;
};

Page Fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "60",
                                   "-o",   "-",  "-w",         "\n%{http_code} %{content_type}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = testutil::Run(argv);
  Page p;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return p;
  p.body = r.out.substr(0, nl);
  std::string tail = r.out.substr(nl + 1);
  p.status = std::atoi(tail.c_str());
  auto sp = tail.find(' ');
  if (sp != std::string::npos) p.type = tail.substr(sp + 1);
  return p;
}

// The profiler on a free port (on loopback, or with `host` empty on every interface), stopped
// and joined at the end of the test.
struct RunningProfiler {
  explicit RunningProfiler(const std::string& host = "127.0.0.1")
      : port(testutil::FreePort()), server(profilerRoutes()) {
    address = host + ":" + std::to_string(port);
    serving = std::thread([this] { serveProfiler(address, server); });
  }
  ~RunningProfiler() {
    server.Stop();
    serving.join();
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  int port;
  std::string address;
  HttpServer server;
  std::thread serving;
};

TEST(Profiler, PagesWithTheirStatusAndType) {
  RunningProfiler p;
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::PortOpen(p.port); }));
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    int status;
    std::string type;
    std::string bodyStart;  // empty: no body
  } cases[] = {
      {"/debug/pprof/", {}, 200, "text/html; charset=utf-8", "<html><body><h1>tessel_worker"},
      {"/debug/pprof/?debug=1", {}, 200, "text/html; charset=utf-8", "<html>"},
      {"/debug/pprof/heap", {}, 200, "application/xml", "<malloc"},
      {"/debug/pprof/heap", {"-I"}, 200, "application/xml", ""},  // HEAD: no body
      {"/debug/pprof/other", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/debug/pprof", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/metrics", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Page got = Fetch(p.url(c.path), c.extra);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.type, c.type) << c.path;
    if (c.bodyStart.empty()) {
      // curl -I prints the headers as the body.
      EXPECT_EQ(got.body.find("<malloc"), std::string::npos) << c.path;
    } else {
      EXPECT_TRUE(got.body.starts_with(c.bodyStart)) << c.path << ": " << got.body;
    }
  }
}

TEST(Profiler, ASecondClientIsServedWhileASlowOneHoldsAConnection) {
  RunningProfiler p;
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::PortOpen(p.port); }));
  int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(p.port));
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A request head one byte every 150 ms: about 35 s, unless the test is done first.
  const std::string head =
      "GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x');
  std::atomic<size_t> sent{0};
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < head.size() && !done; ++i) {
      if (::send(slow, &head[i], 1, MSG_NOSIGNAL) != 1) break;
      sent = i + 1;
      std::this_thread::sleep_for(150ms);
    }
  });
  struct EndTrickle {
    std::atomic<bool>& done;
    std::thread& trickle;
    int fd;
    ~EndTrickle() {
      done = true;
      trickle.join();
      ::close(fd);
    }
  } endTrickle{done, trickle, slow};
  ASSERT_TRUE(testutil::WaitFor([&] { return sent.load() >= 3; }));
  auto start = std::chrono::steady_clock::now();
  Page got = Fetch(p.url("/debug/pprof/"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.starts_with("<html>")) << got.body;
  // One connection at a time would serve it only after the slow head, some 35 s.
  EXPECT_LT(took, 10s);
}

TEST(Profiler, APortAloneListensOnEveryInterface) {
  RunningProfiler p("");
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::PortOpen(p.port); }));
  EXPECT_EQ(Fetch(p.url("/debug/pprof/")).status, 200);
  if (testutil::HasIpv6Loopback()) {
    EXPECT_EQ(Fetch(p.url("/debug/pprof/", "[::1]")).status, 200);
  }
}

}  // namespace
}  // namespace tessel
