// The metrics endpoint under clients that would starve it, in-process against a real gearmand:
// 2,000 idle connections and 200 that send a byte every 3 s, each coming again when the server
// closes it, while a scraper takes /metrics and checks flow through the pool. Loopback only;
// bounded in connections and time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/testing/pool_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef TESSEL_SANITIZED
constexpr auto kScrapeBound = 3s;  // the sanitizers slow every step
#else
constexpr auto kScrapeBound = 1s;
#endif

constexpr int kIdle = 2000;
constexpr int kSlow = 200;
// The clients come again at most this often, and no more often than this in all.
constexpr int kReconnectsPerSecond = 1000;
constexpr int kMaxConnections = 20000;

// A connection to 127.0.0.1:port within 2 s (a server whose queue is full would hold a
// blocking connect for minutes); -1 when none.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int err = 0;
  socklen_t len = sizeof err;
  pollfd p{fd, POLLOUT, 0};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      (errno != EINPROGRESS || ::poll(&p, 1, 2000) != 1 ||
       ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The clients that hold places: idle ones, then slow ones, each coming again when the server
// closes it (at most kReconnectsPerSecond a second, kMaxConnections in all).
class Crowd {
 public:
  explicit Crowd(int port) : port_(port) {
    const auto deadline = Clock::now() + 10s;
    for (int i = 0; i < kIdle + kSlow; ++i) {
      fds_.push_back(Clock::now() < deadline ? ConnectTo(port_) : -1);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop();
    for (int fd : fds_) ::close(fd);
  }
  // Ends the coming again; the connections stay open until the end.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections made after the first ones.
  int reconnects() const { return reconnects_.load(); }
  // Connections open now; only after stop().
  int open() const {
    return static_cast<int>(
        std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }));
  }

 private:
  void run() {
    std::vector<pollfd> p(fds_.size());
    auto nextByte = Clock::now();
    auto second = Clock::now();
    int thisSecond = 0;
    const auto end = Clock::now() + 60s;
    while (!stop_ && Clock::now() < end) {
      if (Clock::now() >= nextByte) {
        for (size_t i = kIdle; i < fds_.size(); ++i) {
          if (fds_[i] >= 0) ::send(fds_[i], "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        nextByte += 3s;
      }
      if (Clock::now() - second >= 1s) {
        second = Clock::now();
        thisSecond = 0;
      }
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      ::poll(p.data(), p.size(), 100);
      for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (fds_[i] >= 0) {
          char buf[512];
          if (p[i].revents == 0 || ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
          ::close(fds_[i]);  // closed by the server
          fds_[i] = -1;
        }
        if (thisSecond >= kReconnectsPerSecond || reconnects_.load() >= kMaxConnections) continue;
        ++thisSecond;
        fds_[i] = ConnectTo(port_);
        if (fds_[i] >= 0) ++reconnects_;
      }
    }
  }

  const int port_;
  std::vector<int> fds_;  // -1: closed, to come again
  std::atomic<int> reconnects_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One scrape: how long it took, or none when it was not answered whole with 200 within 10 s.
std::optional<Clock::duration> Scrape(int port) {
  const auto start = Clock::now();
  int fd = ConnectTo(port);
  if (fd < 0) return std::nullopt;
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string out;
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buf[65536];
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(start + 10s - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto took = Clock::now() - start;
  if (!out.starts_with("HTTP/1.1 200 OK\r\n") ||
      out.find("\ntesselworker_workers_total ") == out.npos || !out.ends_with("\n")) {
    return std::nullopt;
  }
  return took;
}

TEST(MetricsEndpoint, ScrapesAndChecksGoOnUnderIdleAndSlowClients) {
  // Room for the crowd, the server's places and the pool (this process holds both ends).
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlim_t need = 2 * (kIdle + kSlow) + 1024;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) {
    GTEST_SKIP() << "the open-files hard limit " << rl.rlim_max << " is below " << need;
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rl.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  testutil::Gearmand g;
  auto c = poolConfig(g, "endpointtest");
  c->minWorker = 2;
  Pool p(c);
  p.pool->manageWorkers(0);
  ASSERT_TRUE(testutil::WaitFor([&] { return g.Status("service").workers == 2; }));
  std::string err;
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  const int port = listener->port();

  Crowd crowd(port);
  int submitted = 0, scrapes = 0, failed = 0;
  Clock::duration slowest{};
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (submitted < 40) {
      ASSERT_EQ(testutil::SubmitCheck(g, {.command = "/bin/echo flowing"}), "");
      ++submitted;
    }
    auto took = Scrape(port);
    ++scrapes;
    if (!took) {
      ++failed;
    } else {
      slowest = std::max(slowest, *took);
    }
    std::this_thread::sleep_for(100ms);
  }
  // The checks went on meanwhile: every result is there.
  auto results = testutil::TakeResults(g, submitted);
  crowd.stop();
  const int reconnects = crowd.reconnects();
  const int open = crowd.open();

  EXPECT_EQ(failed, 0) << "of " << scrapes << " scrapes";
  EXPECT_LT(slowest, kScrapeBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_EQ(results.size(), static_cast<size_t>(submitted));
  // The crowd stood in the way all along: the server had to let clients go, and they came again.
  EXPECT_GT(reconnects, kIdle + kSlow) << "clients open at the end: " << open;
  std::cout << scrapes << " scrapes, slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms; the crowd came again " << reconnects << " times, " << open
            << " of its clients open at the end\n";
}

}  // namespace
}  // namespace tessel
