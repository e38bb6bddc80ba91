// The real tessel_worker at its limits against real gearmand: a job server whose packets are
// dropped (a network namespace of its own behind a veth pair, nftables dropping what reaches
// it), and a worker started under `ulimit -n 1024` with more queue workers than that allows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "gearman/client.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::Count;
using testutil::ReadFile;
using testutil::WaitFor;

// The worker program started from a configuration file, optionally through a shell that
// lowers its open-files limit first.
class Worker {
 public:
  Worker(const testutil::TempDir& dir, const std::string& settings, int openFiles = 0)
      : log_(dir.File("worker.log")) {
    std::string conf = dir.File("worker.conf");
    std::ofstream(conf) << "logfile=" << log_ << "\nencryption=no\n" << settings;
    std::vector<std::string> argv = {TESSEL_WORKER_BIN, "--config=" + conf};
    if (openFiles > 0) {
      argv.insert(
          argv.begin(),
          {"/bin/sh", "-c", "ulimit -n " + std::to_string(openFiles) + " && exec \"$0\" \"$@\""});
    }
    proc_.Start(argv, dir.File("worker.out"));
  }
  std::string Log() const { return ReadFile(log_); }
  bool WaitLog(const std::string& s, std::chrono::milliseconds timeout = 30s) const {
    return WaitFor([&] { return Log().find(s) != std::string::npos; }, timeout);
  }
  pid_t pid() const { return proc_.pid(); }
  void Signal(int sig) { ::kill(proc_.pid(), sig); }
  // The exit code once the process has ended by itself within `timeout`, else -1.
  int WaitExit(std::chrono::milliseconds timeout) {
    auto st = proc_.Wait(timeout);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

 private:
  std::string log_;
  testutil::ChildProcess proc_;
};

// Runs a command that sets up the network; false (with its output in `why`) when it fails.
bool Net(const std::vector<std::string>& argv, std::string* why) {
  auto r = testutil::Run(argv, "", 20s);
  if (r.exit_code == 0) return true;
  *why = argv[0] + " " + argv[1] + "... exited with " + std::to_string(r.exit_code) + ": " + r.err;
  return false;
}

// This test process in a network namespace of its own (loopback up), and a second one, "the
// far host" at 198.18.0.2, joined to it by a veth pair (198.18.0.1 here). Nothing leaves the
// machine. Drop() makes nftables in the far host drop every packet that reaches it: no answer,
// no reset, as a host that went away or a firewall that drops. The far namespace goes on
// destruction; ours goes with the process.
class FarHost {
 public:
  static constexpr const char* kAddress = "198.18.0.2";

  // Empty text once set up, else why it cannot be.
  std::string SetUp() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    name_ = "tessel-limits-" + std::to_string(::getpid());
    std::string why;
    if (!Net({"ip", "link", "set", "lo", "up"}, &why)) return why;
    if (!Net({"ip", "netns", "add", name_}, &why)) return why;
    made_ = true;
    bool ok =
        Net({"ip", "link", "add", "near0", "type", "veth", "peer", "name", "far0", "netns", name_},
            &why) &&
        Net({"ip", "addr", "add", "198.18.0.1/30", "dev", "near0"}, &why) &&
        Net({"ip", "link", "set", "near0", "up"}, &why) &&
        Net({"ip", "-n", name_, "addr", "add", "198.18.0.2/30", "dev", "far0"}, &why) &&
        Net({"ip", "-n", name_, "link", "set", "far0", "up"}, &why) &&
        Net({"ip", "-n", name_, "link", "set", "lo", "up"}, &why);
    return ok ? "" : why;
  }
  ~FarHost() {
    server_.Stop(SIGKILL);
    if (made_) testutil::Run({"ip", "netns", "del", name_}, "", 20s);
  }

  // A gearmand in the far host at kAddress:4730; true once it accepts connections.
  bool StartServer(const testutil::TempDir& dir) {
    server_.Start(
        {"ip", "netns", "exec", name_, "gearmand", std::string("--listen=") + kAddress,
         "--port=4730", "--log-file=" + dir.File("far.log"), "--pid-file=" + dir.File("far.pid")},
        dir.File("far.out"));
    return WaitFor([] { return Reachable(); }, 20s);
  }
  static std::string address() { return std::string(kAddress) + ":4730"; }

  // From now on every packet that reaches the far host is dropped.
  bool Drop(std::string* why) {
    return Net({"ip", "netns", "exec", name_, "nft", "add", "table", "inet", "blackhole"}, why) &&
           Net({"ip", "netns", "exec", name_, "nft", "add", "chain", "inet", "blackhole", "in",
                "{ type filter hook input priority 0; policy drop; }"},
               why);
  }

  // Whether a connect to the far server succeeds within a second.
  static bool Reachable() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4730);
    ::inet_pton(AF_INET, kAddress, &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    ::close(fd);
    return ok;
  }

 private:
  std::string name_;
  bool made_ = false;
  testutil::ChildProcess server_;
};

// A job server that stops answering (its packets dropped, no reset) while the worker is
// connected to it and needs new connections: the main loop goes on (checks run on the healthy
// server, the status queue answers, the pool grows there once the probe has found the server
// gone) and a stop is honoured at once, also while the probe and the duplicate sender are
// connecting to it.
TEST(Limits, ABlackholedJobServerFreezesNothing) {
  FarHost far;
  if (std::string why = far.SetUp(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir dir;
  ASSERT_TRUE(far.StartServer(dir));
  testutil::Gearmand healthy;
  Worker w(dir, "server=" + healthy.address() + "," + FarHost::address() +
                    "\ndupserver=" + FarHost::address() +
                    "\nservices=yes\nidentifier=limits\ndebug=1\nmin-worker=1\nmax-worker=4\n"
                    "spawn-rate=3\nidle-timeout=600\nbackgrounding-threshold=0\nmem_limit=0\n");
  ASSERT_TRUE(WaitFor([&] { return healthy.Status("service").workers == 1; })) << w.Log();
  ASSERT_TRUE(WaitFor([&] { return healthy.Status("worker_limits").workers == 1; })) << w.Log();

  std::string why;
  ASSERT_TRUE(far.Drop(&why)) << why;
  ASSERT_FALSE(FarHost::Reachable());
  // Four checks at once: the pool grows, and each new queue worker connects to both servers.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(testutil::SubmitCheck(healthy,
                                    {.host = "h" + std::to_string(i), .command = "/bin/sleep 3"}),
              "");
  }
  ASSERT_TRUE(w.WaitLog("manageWorkers: starting one...")) << w.Log();
  // The status queue answers on the healthy server meanwhile.
  auto status = testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(healthy.port()),
                               "-f", "worker_limits", "-s"},
                              "", 20s);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("limits has "), std::string::npos) << status.out;
  // Every check is answered (their copies wait for the duplicate server).
  auto results = testutil::TakeResults(healthy, 4, "results", 90s);
  EXPECT_EQ(results.size(), 4u) << w.Log();

  // Once the probe has found the server gone (its 30 s connect limit), the pool is rebuilt on
  // the healthy one and grows to its maximum there.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(testutil::SubmitCheck(
                  healthy, {.host = "again" + std::to_string(i), .command = "/bin/sleep 30"}),
              "");
  }
  EXPECT_TRUE(WaitFor([&] { return healthy.Status("service").running == 4; }, 90s)) << w.Log();
  EXPECT_EQ(healthy.Status("service").workers, 4);
  auto stopping = std::chrono::steady_clock::now();
  w.Signal(SIGINT);
  // A bound against the connect limit (30 s) and the kernel's (127 s), not a timing.
  EXPECT_EQ(w.WaitExit(15s), 0) << w.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 15s);
  std::string log = w.Log();
  EXPECT_NE(log.find("tessel-worker shutdown complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Fatal]"), std::string::npos) << log;
}

// Descriptors the process holds now.
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Counts the most descriptors `pid` holds at any sample, every 20 ms, while it lives.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), OpenDescriptors(pid)));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~DescriptorWatch() {
    stop_.store(true);
    thread_.join();
  }
  size_t peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

// Submits `n` jobs at once through one client connection; what went wrong, or empty text.
std::string SubmitMany(const testutil::Gearmand& g, int n, const std::string& command) {
  std::unique_ptr<gearman::Client> client;
  if (gearman::Error e = gearman::Client::Connect("tcp", g.address(), &client)) return e.text();
  for (int i = 0; i < n; ++i) {
    testutil::CheckJob job{.host = "h" + std::to_string(i), .command = command};
    gearman::Error e = client->SubmitBackground("service", "fd-" + std::to_string(i),
                                                testutil::Base64Encode(job.text()));
    if (e) return e.text();
  }
  return "";
}

// A worker under `ulimit -n 1024` with more queue workers asked for than that carries: the
// clamp counts what a busy queue worker, a job server and a backgrounded check really hold, so
// 250 sleeping checks are all answered, each once, without running out of descriptors: at
// max-worker, with backgrounding, with cgroups on and off. A reload that keeps the pool keeps
// the clamp.
TEST(Limits, TheOpenFilesLimitIsNeverPassed) {
  struct Case {
    std::string name;
    std::string settings;
  } cases[] = {
      {"max-worker 200 in cgroups", "max-worker=200\nbackgrounding-threshold=0\n"},
      {"max-worker 200, backgrounding, without cgroups",
       "max-worker=200\nbackgrounding-threshold=1\ncheck_cgroup=no\n"},
      {"max-worker 20, backgrounding to the bound in cgroups",
       "max-worker=20\nbackgrounding-threshold=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Gearmand g;
    testutil::TempDir dir;
    Worker w(dir,
             "server=" + g.address() +
                 "\nservices=yes\nidentifier=fdtest\nmin-worker=1\nspawn-rate=50\n"
                 "idle-timeout=600\nmem_limit=0\n" +
                 c.settings,
             1024);
    ASSERT_TRUE(w.WaitLog(" starting with ")) << w.Log();
    ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers >= 1; })) << w.Log();
    DescriptorWatch watch(w.pid());
    ASSERT_EQ(SubmitMany(g, 250, "/bin/sleep 6"), "");
    EXPECT_TRUE(WaitFor([&] { return g.Status("results").total == 250; }, 150s))
        << g.Status("results").total << " results\n"
        << w.Log();
    EXPECT_EQ(g.Status("service").total, 0);
    std::cout << c.name << ": at most " << watch.peak() << " descriptors\n";
    EXPECT_LT(watch.peak(), 1024u);
    // A reload that keeps the pool keeps it within the limit too: the status queue shows the
    // maximum in force.
    const std::string clamp = "Setting max worker limit to ";
    const std::string log = w.Log();
    if (log.find(clamp) != std::string::npos) {
      const auto at = log.find(clamp) + clamp.size();
      const std::string limit = log.substr(at, log.find('\n', at) - at);
      w.Signal(SIGHUP);
      ASSERT_TRUE(WaitFor([&] { return Count(w.Log(), clamp) == 2; }, 20s)) << w.Log();
      auto status = testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()),
                                   "-f", "worker_fdtest", "-s"},
                                  "", 20s);
      EXPECT_NE(status.out.find(";1;" + limit + " jobs="), std::string::npos) << status.out;
    }
    w.Signal(SIGTERM);
    EXPECT_EQ(w.WaitExit(60s), 0) << w.Log();
    const std::string end = w.Log();
    EXPECT_EQ(end.find("Too many open files"), std::string::npos) << end;
    EXPECT_EQ(end.find("too many open files"), std::string::npos) << end;
    EXPECT_EQ(end.find("[Fatal]"), std::string::npos) << end;
  }
}

}  // namespace
