#include "gearman/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/gearmand.h"
#include "gearman/worker.h"
#include "test_util.h"

namespace gearman {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testutil::Gearmand;

TEST(ClientTest, SubmissionsReachAnIndependentWorkerWithTheExactPayload) {
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  const std::string payloads[] = {"type=active\nhost_name=h\0x\n"s, std::string(70000, 'p')};
  int n = 0;
  for (const auto& p : payloads) {
    std::string handle;
    Error e = c->SubmitBackground("tc_results", "id-" + std::to_string(n++), p, &handle);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(handle.rfind("H:", 0), 0u) << handle;
  }
  EXPECT_EQ(g.Status("tc_results").total, 2);
  // `gearman -w` without a command writes each workload to its standard output.
  EXPECT_EQ(g.Take("tc_results", 2),
            std::vector<std::string>(std::begin(payloads), std::end(payloads)));
}

TEST(ClientTest, ServerErrorsKeepTheConnectionUsable) {
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  Error e = c->SubmitBackground("tc_err", std::string(80, 'u'), "x");
  EXPECT_EQ(e.kind(), ErrorKind::kServer);
  EXPECT_EQ(e.text(), "ARGUMENT_TOO_LARGE: Unique value too large");
  e = c->SubmitBackground("tc_err", "fine", "x");
  EXPECT_TRUE(e.ok()) << e.text();
}

TEST(ClientTest, SameUniqueIdWhileQueuedIsMergedByTheServer) {
  // The reason callers must choose distinct ids: a repeated one silently loses a job.
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  std::string h1, h2;
  ASSERT_TRUE(c->SubmitBackground("tc_merge", "same", "one", &h1).ok());
  ASSERT_TRUE(c->SubmitBackground("tc_merge", "same", "two", &h2).ok());
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(g.Status("tc_merge").total, 1);
}

TEST(ClientTest, ConnectFailuresAndSilentServers) {
  std::unique_ptr<Client> c;
  Error e = Client::Connect("tcp", "127.0.0.1:" + std::to_string(testutil::FreePort()), &c);
  EXPECT_EQ(e.kind(), ErrorKind::kNetwork);
  EXPECT_NE(e.text().find("Connection refused"), std::string::npos) << e.text();
  EXPECT_EQ(Client::Connect("tcp", "no-port", &c).kind(), ErrorKind::kUsage);

  // A listener that accepts (through the backlog) and never answers.
  int port = 0;
  int lfd = testutil::ListenLoopback(port, 4);
  ASSERT_GE(lfd, 0);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Client::Connect("tcp", addr, &c).ok());
  c->set_ack_timeout(100ms);
  e = c->SubmitBackground("f", "u", "w");
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
  EXPECT_EQ(e.text(), "Lost connection with Gearmand");
  // The connection is not trusted after a lost answer.
  EXPECT_EQ(c->SubmitBackground("f", "u2", "w").kind(), ErrorKind::kUsage);
  ::close(lfd);
}

TEST(ClientTest, ServerGoneIsLostConnection) {
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  g.Kill();
  Error e = c->SubmitBackground("f", "u", "w");
  EXPECT_FALSE(e.ok());
  // Either the write fails or the answer never comes; both are connection errors.
  EXPECT_NE(e.kind(), ErrorKind::kServer) << e.text();
}

TEST(ClientTest, StoppedServerFailsTheSubmissionWithinItsDeadline) {
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  c->set_ack_timeout(200ms);
  c->set_min_rate(64 << 20);  // 32 MiB may take 0.5 s on top of the answer wait
  ASSERT_TRUE(g.Pause());
  // Far more than the socket buffers hold, so the write itself is what waits.
  auto start = std::chrono::steady_clock::now();
  Error e = c->SubmitBackground("tc_stopped", "u", std::string(32 << 20, 'r'));
  auto took = std::chrono::steady_clock::now() - start;
  g.Resume();
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.text();
  EXPECT_EQ(e.text().rfind("write: timed out", 0), 0u) << e.text();
  EXPECT_LT(took, 30s);  // does not hang
  // The connection is not trusted afterwards: the caller goes on to the next server.
  EXPECT_EQ(c->SubmitBackground("tc_stopped", "u2", "w").kind(), ErrorKind::kUsage);
}

// Interrupts one thread with SIGUSR1 (handler without SA_RESTART) every 200 microseconds, as a
// stream of stack-dump requests would.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++hits; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, nullptr);
    thread_ = std::thread([this, target] {
      while (!stop_) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // The handler stays: a signal already sent may still be on its way (ThreadSanitizer delivers
  // them late), and the default action would end the test process.
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
  }
  static inline std::atomic<long> hits{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener whose accept queue is full, so that a connect waits for the SYN to be sent again
// (about a second) once the queue has room; the room is made after `delay`.
class SlowListener {
 public:
  explicit SlowListener(std::chrono::milliseconds delay) {
    fd_ = testutil::ListenLoopback(port_, 0);
    for (auto& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    thread_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      ::fcntl(fd_, F_SETFL, O_NONBLOCK);
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          accepted_.push_back(c);
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  ~SlowListener() {
    stop_ = true;
    thread_.join();
    for (int f : fillers_) ::close(f);
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  std::vector<int> accepted_;  // the accepting thread's only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ClientTest, SignalsInterruptNothing) {
  // A connect interrupted by signals completes instead of failing with EALREADY.
  {
    SlowListener slow(300ms);
    SignalStorm storm(::pthread_self());
    long before = SignalStorm::hits;
    std::unique_ptr<Client> c;
    Error e = Client::Connect("tcp", slow.address(), &c);
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_GT(SignalStorm::hits - before, 10);
  }
  // A queue worker's start: connect and register.
  {
    SlowListener slow(300ms);
    SignalStorm storm(::pthread_self());
    Worker w;
    ASSERT_TRUE(w.AddFunc("f", [](Job&) { return JobResult{}; }).ok());
    ASSERT_TRUE(w.AddServer("tcp", slow.address()).ok());
    Error e = w.Ready();
    EXPECT_TRUE(e.ok()) << e.text();
    w.Close();
  }
  // Submissions, whose answer waits are interrupted again and again.
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  {
    SignalStorm storm(::pthread_self());
    for (int i = 0; i < 200; ++i) {
      Error e = c->SubmitBackground("tc_storm", "s-" + std::to_string(i), std::string(4096, 's'));
      ASSERT_TRUE(e.ok()) << i << ": " << e.text();
    }
  }
  EXPECT_EQ(g.Status("tc_storm").total, 200);

  // A queue worker's work loop: its waits, reads of large workloads and writes of large
  // results are interrupted again and again; every job is answered and nothing is an error.
  Worker w;
  std::mutex mu;
  std::vector<Error> errors;
  w.SetErrorHandler([&](const Error& e) {
    std::lock_guard l(mu);
    errors.push_back(e);
  });
  std::atomic<int> good{0};
  ASSERT_TRUE(w.AddFunc("tc_storm", [&](Job& j) {
                 if (j.workload() == std::string(4096, 's')) ++good;
                 return JobResult{std::string(256 << 10, 'r'), {}};
               }).ok());
  ASSERT_TRUE(w.AddServer("tcp", g.address()).ok());
  ASSERT_TRUE(w.Ready().ok());
  std::thread work([&] { w.Work(); });
  {
    SignalStorm storm(work.native_handle());
    long before = SignalStorm::hits;
    EXPECT_TRUE(testutil::WaitFor([&] { return g.Status("tc_storm").total == 0; }, 60s));
    // More jobs while the worker sleeps after PRE_SLEEP, so they come through a NOOP.
    for (int i = 200; i < 300; ++i) {
      ASSERT_TRUE(
          c->SubmitBackground("tc_storm", "s-" + std::to_string(i), std::string(4096, 's')).ok());
    }
    EXPECT_TRUE(testutil::WaitFor([&] { return good == 300; }, 60s)) << good;
    EXPECT_GT(SignalStorm::hits - before, 10);
  }
  w.Close();
  work.join();
  EXPECT_EQ(good, 300);
  std::lock_guard l(mu);
  EXPECT_TRUE(errors.empty()) << errors.front().text();
}

}  // namespace
}  // namespace gearman
