#include "tessel-worker/pool/servertable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(Probe, ASignalDuringTheWaitDoesNotEndIt) {
  testutil::FullListener server;
  ASSERT_GE(server.fd, 0);
  ASSERT_TRUE(server.full);
  // Without SA_RESTART, as the thread dump's capture signal interrupts a poll anyway.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  ::sigaction(SIGUSR2, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  std::atomic<pthread_t> prober{};
  std::atomic<bool> done{false};
  auto result = std::async(std::launch::async, [&] {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    prober = ::pthread_self();
    auto r = probeConnect(server.address(), 20s);
    done = true;
    return r;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return prober.load() != pthread_t{}; }));
  // A stream of signals while the probe waits; then room, which the next SYN finds.
  for (int i = 0; i < 100 && !done; ++i) {
    ::pthread_kill(prober.load(), SIGUSR2);
    std::this_thread::sleep_for(5ms);
  }
  server.makeRoom();
  for (int i = 0; i < 1000 && !done; ++i) {
    ::pthread_kill(prober.load(), SIGUSR2);
    std::this_thread::sleep_for(5ms);
  }
  auto r = result.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

TEST(Probe, ErrorTextsNameTheStepThatFailed) {
  testutil::FullListener full;
  ASSERT_TRUE(full.full);
  const std::string closed = "127.0.0.1:" + std::to_string(testutil::FreePort());
  struct Case {
    std::string address;
    std::chrono::milliseconds timeout;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 10s, "dial tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:", 10s, "dial tcp 127.0.0.1:: missing port in address"},
      {closed, 10s, "dial tcp " + closed + ": connect: connection refused"},
      // The SYN is dropped: only the probe's own limit ends the wait.
      {full.address(), 300ms, "dial tcp " + full.address() + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probeConnect(c.address, c.timeout), c.want) << c.address;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.address;
  }
}

TEST(Probe, CancellingEndsAProbeInFlightAndThePassRecordsNothing) {
  testutil::FullListener server;
  ASSERT_GE(server.fd, 0);
  ASSERT_TRUE(server.full);
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ServerStatusTable table;
  table.set(server.address(), "");
  auto changed = std::async(std::launch::async,
                            [&] { return table.probeAll({server.address()}, 30s, cancel); });
  std::this_thread::sleep_for(200ms);
  uint64_t one = 1;
  ASSERT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  // Does not hang for the probe's 30 s.
  ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(changed.get());
  EXPECT_EQ(table.get(server.address()), "");  // still usable: nothing was recorded
  EXPECT_EQ(probeConnect(server.address(), 30s, cancel), std::nullopt);
  ::close(cancel);
}

}  // namespace
}  // namespace tessel
