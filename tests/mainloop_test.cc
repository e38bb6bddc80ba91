// The real tessel_worker against a real gearmand: reloads, stops, a job server that goes away
// and returns, and the user signals. Queue workers are counted by their registrations on the
// job server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "test_util.h"

namespace {

using testutil::Count;
using testutil::ProcessesWith;
using testutil::ReadFile;
using testutil::WaitFor;

// A worker started from a configuration file that the test rewrites before each SIGHUP.
class WorkerUnderTest {
 public:
  // `cgroups`: the default containment of checks; else none (a worker that a failing test kills
  // could not remove its cgroups).
  WorkerUnderTest(const testutil::TempDir& dir, const std::string& settings,
                  const std::vector<std::string>& env = {}, bool cgroups = false)
      : conf_(dir.File("worker.conf")), log_(dir.File("worker.log")), cgroups_(cgroups) {
    Write(settings);
    proc_.Start({TESSEL_WORKER_BIN, "--config=" + conf_}, dir.File("worker.out"), env);
  }
  void Write(const std::string& settings) {
    std::ofstream(conf_) << "logfile=" << log_ << "\nencryption=no\n"
                         << (cgroups_ ? "" : "check_cgroup=no\n") << settings;
  }
  std::string Log() const { return ReadFile(log_); }
  bool WaitLog(const std::string& s, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([&] { return Count(Log(), s) >= times; }, timeout);
  }
  void Signal(int sig) { ::kill(proc_.pid(), sig); }
  // Exit code after the process ended by itself, or -1.
  int WaitExit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto st = proc_.Wait(timeout);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
  testutil::ChildProcess& proc() { return proc_; }

 private:
  std::string conf_;
  std::string log_;
  const bool cgroups_;
  testutil::ChildProcess proc_;
};

long Workers(const testutil::Gearmand& g, const std::string& function) {
  return g.Status(function).workers;
}

bool WaitWorkers(const testutil::Gearmand& g, const std::string& function, long n) {
  return WaitFor([&] { return Workers(g, function) == n; }, std::chrono::seconds(30));
}

void Submit(const testutil::Gearmand& g, const std::string& queue, const std::string& command) {
  ASSERT_EQ(
      testutil::SubmitCheck(g, {.type = queue, .host = "h", .service = "", .command = command}),
      "");
}

constexpr const char* kStart = " starting with ";

TEST(MainLoop, ReloadKeepsOrRestartsThePool) {
  testutil::Gearmand g;
  testutil::Gearmand other;
  testutil::TempDir dir;
  const std::string base = "debug=1\nmin-worker=3\nidle-timeout=600\n";
  WorkerUnderTest w(dir, base + "server=" + g.address() + "\nhosts=yes\n");
  ASSERT_TRUE(w.WaitLog(kStart));
  ASSERT_TRUE(WaitWorkers(g, "host", 3));

  // Nothing changed, then max-worker changed: no restart.
  w.Signal(SIGHUP);
  ASSERT_TRUE(w.WaitLog("reloading configuration finished, no worker restart necessary"));
  w.Write(base + "server=" + g.address() + "\nhosts=yes\nmax-worker=7\n");
  w.Signal(SIGHUP);
  ASSERT_TRUE(w.WaitLog("reloading configuration finished, no worker restart necessary", 2));
  EXPECT_EQ(Count(w.Log(), kStart), 1u);
  EXPECT_EQ(Workers(g, "host"), 3);

  // A broken configuration changes nothing.
  w.Write(base + "hosts=yes\n");
  w.Signal(SIGHUP);
  ASSERT_TRUE(w.WaitLog("cannot reload configuration: no server specified\n"));
  EXPECT_NE(w.Log().find("[Error]"), std::string::npos);
  EXPECT_EQ(Count(w.Log(), kStart), 1u);
  EXPECT_EQ(Workers(g, "host"), 3);

  // Queue and server changes start a new run with as many queue workers as before, although
  // min-worker now asks for one.
  struct Change {
    std::string settings;
    const testutil::Gearmand* server;
    std::string function;
  } changes[] = {
      {"min-worker=1\nserver=" + g.address() + "\nservices=yes\n", &g, "service"},
      {"min-worker=1\nserver=" + g.address() + "\nservices=yes\nhostgroups=linux\n", &g,
       "hostgroup_linux"},
      {"min-worker=1\nserver=" + other.address() + "\nservices=yes\nhostgroups=linux\n", &other,
       "service"},
  };
  size_t runs = 1;
  for (const auto& c : changes) {
    w.Write("debug=1\nidle-timeout=600\n" + c.settings);
    w.Signal(SIGHUP);
    ++runs;
    ASSERT_TRUE(w.WaitLog(kStart, runs)) << c.settings << w.Log();
    EXPECT_TRUE(WaitWorkers(*c.server, c.function, 3)) << c.settings;
  }
  EXPECT_TRUE(WaitWorkers(g, "host", 0));
  EXPECT_TRUE(WaitWorkers(g, "service", 0));

  w.Signal(SIGINT);
  EXPECT_EQ(w.WaitExit(), 0);
}

// A reload whose configuration names something unusable keeps the worker running, with its
// old configuration, and says in one Error line which file and why. The worker takes jobs
// after each one.
TEST(MainLoop, ABrokenReloadNeverEndsTheWorker) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  std::string plain = dir.Write("plain", "");
  std::string fifo = dir.File("include.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string base = "server=" + g.address() + "\nhosts=yes\n";
  WorkerUnderTest w(dir, base);
  ASSERT_TRUE(w.WaitLog(kStart));
  ASSERT_TRUE(WaitWorkers(g, "host", 1));
  struct Case {
    std::string settings;
    std::string line;  // after "cannot reload configuration: "
  } cases[] = {
      {"encryption=yes\nkeyfile=" + dir.File("missing.key"),
       "worker.conf:7: key file " + dir.File("missing.key") + ": no such file or directory"},
      {"logfile=" + plain + "/logs/w.log", "log file " + plain + "/logs/w.log: "},
      {"services=yes\ncpuprofile=" + plain + "/cpu", "CPU profile " + plain + "/cpu: "},
      {"debug-profiler=127.0.0.1:0\nmemprofile=" + dir.File("mem"),
       "either use --debug-profile or --cpu/memprofile, not both"},
      {"config=" + fifo, "cannot read config file " + fifo + ": not a regular file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    w.Write(base + c.settings + "\n");
    w.Signal(SIGHUP);
    ASSERT_TRUE(w.WaitLog("cannot reload configuration: ", ++n)) << c.settings << w.Log();
    std::string log = w.Log();
    size_t at = log.rfind("cannot reload configuration: ");
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    EXPECT_NE(log.rfind("[Error]", at), std::string::npos);
    EXPECT_TRUE(w.proc().running()) << c.settings << log;
    // Still the first run, and it takes jobs.
    EXPECT_EQ(Count(log, kStart), 1u) << c.settings;
    Submit(g, "host", "/bin/echo reload " + std::to_string(n));
    auto results = testutil::TakeResults(g, 1);
    ASSERT_EQ(results.size(), 1u) << c.settings << w.Log();
    EXPECT_NE(results[0].find("output=reload " + std::to_string(n) + "\n"), std::string::npos)
        << results[0];
  }
  EXPECT_EQ(Count(w.Log(), "cannot reload configuration: "), std::size(cases));
  EXPECT_FALSE(std::filesystem::exists(plain + "/logs"));
  // A good configuration is taken again.
  w.Write(base + "max-worker=3\ndebug=1\n");
  w.Signal(SIGHUP);
  ASSERT_TRUE(w.WaitLog("reloading configuration finished, no worker restart necessary"));
  w.Signal(SIGINT);
  EXPECT_EQ(w.WaitExit(), 0);
}

TEST(MainLoop, MetricsListenerMovesOnReload) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  int a = testutil::FreePort();
  int b = testutil::FreePort();
  std::string base = "server=" + g.address() + "\nhosts=yes\n";
  WorkerUnderTest w(dir, base + "prometheus_server=127.0.0.1:" + std::to_string(a) + "\n");
  ASSERT_TRUE(w.WaitLog(kStart));
  ASSERT_TRUE(WaitFor([&] { return testutil::PortOpen(a); }));
  w.Write(base + "prometheus_server=127.0.0.1:" + std::to_string(b) + "\n");
  w.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return testutil::PortOpen(b) && !testutil::PortOpen(a); }));
  auto r = testutil::Run({"curl", "-sf", "http://127.0.0.1:" + std::to_string(b) + "/metrics"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("tesselworker_"), std::string::npos);
  EXPECT_EQ(Count(w.Log(), kStart), 1u);

  // An address that is taken: an Error line, and the current listener goes on serving.
  int taken = 0;
  int holder = testutil::ListenLoopback(taken);
  ASSERT_GE(holder, 0);
  w.Write(base + "prometheus_server=127.0.0.1:" + std::to_string(taken) + "\n");
  w.Signal(SIGHUP);
  ASSERT_TRUE(w.WaitLog("[Error]")) << w.Log();
  EXPECT_NE(w.Log().find("starting prometheus exporter failed"), std::string::npos) << w.Log();
  EXPECT_TRUE(testutil::PortOpen(b));
  EXPECT_EQ(testutil::Run({"curl", "-sf", "http://127.0.0.1:" + std::to_string(b) + "/metrics"})
                .exit_code,
            0);
  ::close(holder);
  w.Signal(SIGTERM);
  EXPECT_EQ(w.WaitExit(), 0);
  EXPECT_FALSE(testutil::PortOpen(b));
}

TEST(MainLoop, StopsQuicklyOnSigintAndGracefullyOnSigterm) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool timeoutLine;  // the check runs past the stop's wait (else it takes 2 s)
  } cases[] = {
      {"SIGINT", {SIGINT}, true},
      {"SIGTERM", {SIGTERM}, false},
      {"SIGINT during SIGTERM", {SIGTERM, SIGINT}, true},
  };
  int serial = 0;
  for (const auto& c : cases) {
    testutil::Gearmand g;  // fresh: a job server requeues the job of a worker that left
    testutil::TempDir dir;
    std::string pidfile = dir.File("w.pid");
    // A quick stop leaves the check running: it goes when the test does. Its descendant
    // ignores TERM and INT and would sleep for an hour: only the group's SIGKILL ends it.
    testutil::LeftoverProcess check(dir.File("check.pid"), "sleep");
    testutil::MarkedProcesses descendant(testutil::SleepMarker(++serial));
    WorkerUnderTest w(dir, "server=" + g.address() + "\nhosts=yes\npidfile=" + pidfile + "\n");
    ASSERT_TRUE(WaitWorkers(g, "host", 1));
    Submit(g, "host",
           "trap '' TERM INT; echo $$ >" + dir.File("check.pid") + "; /bin/sleep " +
               (c.timeoutLine ? descendant.marker() : "2") + " & wait");
    ASSERT_TRUE(WaitFor([&] { return g.Status("host").running == 1; }));
    for (int sig : c.signals) {
      w.Signal(sig);
      ASSERT_TRUE(w.WaitLog(sig == SIGINT ? "got sigint" : "got sigterm"));
    }
    // From the last signal: a bound against the 30 s that a graceful stop gives the check, not
    // a timing.
    auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(w.WaitExit(), 0) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10)) << c.name;
    std::string log = w.Log();
    EXPECT_EQ(log.find("1s timeout hit while waiting for all workers to stop, remaining: 1") !=
                  std::string::npos,
              c.timeoutLine)
        << c.name << log;
    EXPECT_EQ(log.find("30s timeout hit"), std::string::npos) << log;
    EXPECT_NE(log.find("tessel-worker shutdown complete"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(pidfile));
    // No check outlives the worker: the one past the wait got the kill sequence at the end,
    // its descendant too.
    pid_t checkPid = 0;
    std::ifstream(dir.File("check.pid")) >> checkPid;
    ASSERT_GT(checkPid, 0);
    EXPECT_NE(::kill(checkPid, 0), 0) << "check " << checkPid << " still runs";
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith(descendant.marker()) == 0; })) << c.name;
    if (!c.timeoutLine) {
      // The check finished within the grace period and its result was delivered.
      EXPECT_TRUE(WaitFor([&] { return g.Status("results").total >= 1; }));
    }
  }
}

// A stop that must end a running check does not answer its job: the job server gets the job
// back when the worker's connections close and hands it to the next worker, whose result is the
// only one. No result and no timeout line is made up for it.
TEST(MainLoop, AStopGivesBackTheJobOfACheckItEnds) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  } cases[] = {{"SIGINT", {SIGINT}}, {"SIGINT during SIGTERM", {SIGTERM, SIGINT}}};
  int serial = 100;
  for (const auto& c : cases) {
    testutil::Gearmand g;
    testutil::TempDir dir;
    testutil::MarkedProcesses check(testutil::SleepMarker(++serial));
    // The first worker's run waits; once the gate exists, the check answers at once.
    const std::string gate = dir.File("gate");
    const std::string command =
        "if [ -e " + gate + " ]; then echo second; else exec /bin/sleep " + check.marker() + "; fi";
    WorkerUnderTest first(dir, "server=" + g.address() + "\nhosts=yes\nidentifier=first\n");
    ASSERT_TRUE(WaitWorkers(g, "host", 1)) << c.name;
    Submit(g, "host", command);
    ASSERT_TRUE(WaitFor([&] { return ProcessesWith(check.marker()) == 1; })) << c.name;
    for (int sig : c.signals) {
      first.Signal(sig);
      ASSERT_TRUE(first.WaitLog(sig == SIGINT ? "got sigint" : "got sigterm")) << c.name;
    }
    auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(first.WaitExit(), 0) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10)) << c.name;
    std::string log = first.Log();
    EXPECT_NE(log.find("1 jobs given back to the job server unanswered"), std::string::npos)
        << c.name << log;
    EXPECT_EQ(log.find("run into timeout"), std::string::npos) << c.name << log;
    EXPECT_EQ(log.find("could not be delivered"), std::string::npos) << c.name << log;
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith(check.marker()) == 0; })) << c.name;
    // Back in the queue, no result for it.
    auto host = g.Status("host");
    EXPECT_EQ(host.total, 1) << c.name;
    EXPECT_EQ(host.running, 0) << c.name;
    EXPECT_EQ(g.Status("results").total, 0) << c.name;

    std::ofstream(gate) << "";
    testutil::TempDir dir2;
    WorkerUnderTest second(dir2, "server=" + g.address() + "\nhosts=yes\nidentifier=second\n");
    auto results = testutil::TakeResults(g, 1);
    ASSERT_EQ(results.size(), 1u) << c.name << second.Log();
    EXPECT_NE(results[0].find("output=second\n"), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("source=Tessel Worker @ second\n"), std::string::npos) << results[0];
    second.Signal(SIGTERM);
    EXPECT_EQ(second.WaitExit(), 0) << c.name;
    EXPECT_EQ(g.Status("results").total, 0) << c.name;
    EXPECT_EQ(g.Status("host").total, 0) << c.name;
  }
}

// Results whose job server is gone wait in the result spool: through a stop during the outage,
// a start while the server is still absent, a kill -9, and reach the server once, each, when a
// later run finds it back.
TEST(MainLoop, SpooledResultsOutliveAStopAStartAndAKill) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  const std::string spool = dir.File("spool");
  const std::string settings =
      "server=" + g.address() +
      "\nhosts=yes\nmin-worker=3\nidle-timeout=600\nresult_spool=" + spool + "\n";
  {
    testutil::TempDir d1;
    WorkerUnderTest first(d1, settings);
    ASSERT_TRUE(WaitWorkers(g, "host", 3));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(testutil::SubmitCheck(g, {.type = "host",
                                          .host = "h" + std::to_string(i),
                                          .service = "",
                                          .command = "/bin/sleep 1; echo r" + std::to_string(i)}),
                "");
    }
    ASSERT_TRUE(WaitFor([&] { return g.Status("host").running == 3; }));
    g.Kill();
    ASSERT_TRUE(first.WaitLog("failed to send back result, will continue to retry", 3))
        << first.Log();
    first.Signal(SIGINT);
    EXPECT_EQ(first.WaitExit(), 0);
    EXPECT_TRUE(first.WaitLog("3 results left in the result spool for the next run"))
        << first.Log();
    EXPECT_EQ(first.Log().find("could not be delivered"), std::string::npos) << first.Log();
  }
  {
    // The server is still away: this run finds the results and dies with them.
    testutil::TempDir d2;
    WorkerUnderTest second(d2, settings);
    ASSERT_TRUE(second.WaitLog("3 results from earlier runs wait for delivery")) << second.Log();
    ASSERT_TRUE(second.WaitLog(kStart)) << second.Log();
    second.proc().Stop(SIGKILL);
  }
  ASSERT_TRUE(g.Start());
  testutil::TempDir d3;
  WorkerUnderTest third(d3, settings);
  ASSERT_TRUE(third.WaitLog("3 spooled results delivered")) << third.Log();
  auto results = testutil::TakeResults(g, 3);
  ASSERT_EQ(results.size(), 3u);
  std::set<std::string> outputs;
  for (const auto& r : results) {
    auto at = r.find("output=");
    outputs.insert(r.substr(at, r.find('\n', at) - at));
  }
  EXPECT_EQ(outputs, (std::set<std::string>{"output=r0", "output=r1", "output=r2"}));
  third.Signal(SIGTERM);
  EXPECT_EQ(third.WaitExit(), 0);
  EXPECT_EQ(g.Status("results").total, 0);
}

// A second worker on a spool in use is refused at its start, with the reason.
TEST(MainLoop, ASpoolInUseRefusesASecondWorker) {
  testutil::Gearmand g;
  testutil::TempDir dir, other;
  const std::string settings =
      "server=" + g.address() + "\nhosts=yes\nresult_spool=" + dir.File("spool") + "\n";
  WorkerUnderTest first(dir, settings);
  ASSERT_TRUE(first.WaitLog(kStart)) << first.Log();
  WorkerUnderTest second(other, settings);
  EXPECT_EQ(second.WaitExit(), 2);
  EXPECT_NE(ReadFile(other.File("worker.out"))
                .find("Error: result_spool " + dir.File("spool") + " is in use by another worker"),
            std::string::npos)
      << ReadFile(other.File("worker.out"));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

// An outage longer than the real retry window (two minutes): the result goes to the spool when
// the window is over, not to the floor, and reaches the job server once it is back.
TEST(MainLoop, AnOutageLongerThanTheRetryWindowLosesNoResult) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  WorkerUnderTest w(
      dir, "server=" + g.address() + "\nhosts=yes\nresult_spool=" + dir.File("spool") + "\n");
  ASSERT_TRUE(WaitWorkers(g, "host", 1));
  Submit(g, "host", "/bin/sleep 1; echo late");
  ASSERT_TRUE(WaitFor([&] { return g.Status("host").running == 1; }));
  g.Kill();
  ASSERT_TRUE(w.WaitLog("failed to send back result, will continue to retry for 2 minutes"))
      << w.Log();
  // Past the window (122 passes a second apart), with margin for a loaded machine.
  ASSERT_TRUE(w.WaitLog("failed to send back result, spooled it", 1, std::chrono::seconds(200)))
      << w.Log();
  EXPECT_EQ(w.Log().find("failed to send back result: "), std::string::npos) << w.Log();
  ASSERT_TRUE(g.Start());
  auto results = testutil::TakeResults(g, 1);
  ASSERT_EQ(results.size(), 1u) << w.Log();
  EXPECT_NE(results[0].find("output=late\n"), std::string::npos) << results[0];
  EXPECT_TRUE(w.WaitLog("1 spooled results delivered")) << w.Log();
  w.Signal(SIGTERM);
  EXPECT_EQ(w.WaitExit(), 0);
  EXPECT_EQ(g.Status("results").total, 0);
}

// A cgroup subtree that a worker made: whatever a failing test leaves of it is killed and
// removed on destruction.
class CgroupSubtree {
 public:
  explicit CgroupSubtree(std::string root) : root_(std::move(root)) {}
  ~CgroupSubtree() {
    std::error_code ec;
    if (!std::filesystem::exists(root_, ec)) return;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      if (!e.is_directory()) continue;
      std::ofstream(e.path() / "cgroup.kill") << "1";
      WaitFor([&] { return ::rmdir(e.path().c_str()) == 0 || errno != EBUSY; });
    }
    ::rmdir(root_.c_str());
  }
  CgroupSubtree(const CgroupSubtree&) = delete;
  CgroupSubtree& operator=(const CgroupSubtree&) = delete;

 private:
  std::string root_;
};

// The default containment, end to end: a check that double-forks a `sleep` and exits leaves
// nothing running, its result is as without containment, and the worker's cgroup subtree goes
// with a normal stop. Where no cgroup v2 subtree can be written, the worker says so once and
// the test checks that instead.
TEST(MainLoop, ChecksRunInCgroupsThatGoWithTheWorker) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  WorkerUnderTest w(dir, "debug=1\nserver=" + g.address() + "\nhosts=yes\n", {}, true);
  ASSERT_TRUE(w.WaitLog(kStart)) << w.Log();
  const std::string contained = "check_cgroup: every check runs in a cgroup of its own below ";
  std::string log = w.Log();
  size_t at = log.find(contained);
  if (at == std::string::npos) {
    size_t line = log.find("check_cgroup: ");
    ASSERT_NE(line, std::string::npos) << log;
    std::string why = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(why.find("; checks run in process groups only"), std::string::npos) << why;
    w.Signal(SIGTERM);
    EXPECT_EQ(w.WaitExit(), 0);
    GTEST_SKIP() << why;
  }
  at += contained.size();
  std::string root = log.substr(at, log.find('\n', at) - at);
  CgroupSubtree subtree(root);
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  ASSERT_TRUE(WaitWorkers(g, "host", 1));

  std::string mark = testutil::SleepMarker(0);
  Submit(g, "host", "(/bin/sleep " + mark + " >/dev/null 2>&1 &); echo contained");
  auto results = testutil::TakeResults(g, 1);
  ASSERT_EQ(results.size(), 1u) << w.Log();
  const std::string& result = results[0];
  EXPECT_NE(result.find("return_code=0\n"), std::string::npos) << result;
  EXPECT_NE(result.find("output=contained\n"), std::string::npos) << result;
  EXPECT_TRUE(WaitFor([&] { return ProcessesWith(mark) == 0; })) << ProcessesWith(mark) << " left";
  EXPECT_TRUE(w.WaitLog("left 1 processes running; killed them with its cgroup")) << w.Log();

  w.Signal(SIGTERM);
  EXPECT_EQ(w.WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(root)) << root;
}

// Whether a connection from this host to 127.0.0.1:`port` is waiting for the handshake.
bool ConnectPending(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X 02", port);  // remote port, state SYN_SENT
  return ReadFile("/proc/net/tcp").find(want) != std::string::npos;
}

TEST(MainLoop, AStopDoesNotWaitForAProbeOfAnUnreachableServer) {
  for (int sig : {SIGINT, SIGTERM}) {
    testutil::Gearmand g;
    testutil::TempDir dir;
    // Closed at the start (the first probe fails at once); then a listener whose accept queue
    // is full, so that the retry task's next probe waits for a handshake that never comes.
    int port = testutil::FreePort();
    WorkerUnderTest w(
        dir, "server=" + g.address() + ",127.0.0.1:" + std::to_string(port) + "\nhosts=yes\n");
    ASSERT_TRUE(WaitWorkers(g, "host", 1)) << w.Log();
    testutil::FullListener unreachable(port);
    ASSERT_TRUE(unreachable.full);
    ASSERT_TRUE(WaitFor([&] { return ConnectPending(port); }, std::chrono::seconds(20)));
    w.Signal(sig);
    // Today's bound would be the probe's 30 s; what is left is the stop itself.
    EXPECT_EQ(w.WaitExit(std::chrono::seconds(10)), 0) << w.Log();
    EXPECT_NE(w.Log().find("tessel-worker shutdown complete"), std::string::npos);
  }
}

TEST(MainLoop, AStopDuringTheStartUpProbeEndsIt) {
  for (int sig : {SIGINT, SIGTERM}) {
    testutil::Gearmand g;
    testutil::TempDir dir;
    testutil::FullListener unreachable(testutil::FreePort());
    ASSERT_TRUE(unreachable.full);
    WorkerUnderTest w(
        dir, "server=" + g.address() + "," + unreachable.address() + "\nhosts=yes\nmin-worker=2\n");
    // The pool's first probe waits for the second server.
    ASSERT_TRUE(WaitFor([&] { return ConnectPending(unreachable.port); }, std::chrono::seconds(20)))
        << w.Log();
    w.Signal(sig);
    // Without the probe's 30 s; the stop follows at once, without starting queue workers.
    EXPECT_EQ(w.WaitExit(std::chrono::seconds(10)), 0) << w.Log();
    std::string log = w.Log();
    EXPECT_NE(log.find(sig == SIGINT ? "got sigint, quitting" : "got sigterm, quiting gracefully"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tessel-worker shutdown complete"), std::string::npos) << log;
    EXPECT_EQ(g.Status("host").workers, 0);
  }
}

// A check that waits until the test creates its gate file.
std::string GatedCheck(const std::string& gate) {
  return "while [ ! -e " + gate + " ]; do sleep 0.1; done";
}

TEST(MainLoop, ASighupDuringAShutdown) {
  struct Case {
    const char* name;
    bool restart;  // the shutdown is a restart's (else the final stop after SIGTERM)
    const char* line;
    size_t runs;  // start-up lines in the end
  } cases[] = {
      {"final stop", false, "reload requested during shutdown: ignored", 1},
      {"restart", true, "reload requested during a restart: the next run reloads again", 3},
  };
  for (const auto& c : cases) {
    testutil::Gearmand g;
    testutil::TempDir dir;
    const std::string base = "server=" + g.address() + "\nidle-timeout=600\ndebug=1\n";
    WorkerUnderTest w(dir, base + "hosts=yes\n");
    ASSERT_TRUE(WaitWorkers(g, "host", 1)) << c.name;
    // A running check holds the shutdown until the test opens its gate.
    Submit(g, "host", GatedCheck(dir.File("gate")));
    ASSERT_TRUE(WaitFor([&] { return g.Status("host").running == 1; })) << c.name;
    if (c.restart) {
      w.Write(base + "services=yes\n");
      w.Signal(SIGHUP);
      // The restart's stop has begun, so the reload has read the file: the next change is
      // read by the reload that the next run does again.
      ASSERT_TRUE(w.WaitLog("worker shutting down")) << c.name;
      w.Write(base + "services=yes\nhostgroups=linux\n");
    } else {
      w.Signal(SIGTERM);
      ASSERT_TRUE(w.WaitLog("got sigterm")) << c.name;
    }
    w.Signal(SIGHUP);
    ASSERT_TRUE(w.WaitLog(c.line)) << c.name << w.Log();
    std::ofstream(dir.File("gate")) << "";
    if (c.restart) {
      ASSERT_TRUE(w.WaitLog(kStart, c.runs)) << w.Log();
      EXPECT_TRUE(WaitWorkers(g, "hostgroup_linux", 1)) << w.Log();
      w.Signal(SIGINT);
    }
    EXPECT_EQ(w.WaitExit(), 0) << c.name;
    EXPECT_EQ(Count(w.Log(), kStart), c.runs) << c.name << w.Log();
    // The check ended within the stop and its result was delivered.
    EXPECT_TRUE(WaitFor([&] { return g.Status("results").total == 1; })) << c.name;
  }
}

TEST(MainLoop, AReloadReachesTheRunningQueueWorkerAtItsNextJob) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  const std::string base = "server=" + g.address() +
                           "\nhosts=yes\ndebug=1\nmin-worker=1\nmax-worker=1\nidle-timeout=600\n";
  WorkerUnderTest w(dir, base);
  ASSERT_TRUE(WaitWorkers(g, "host", 1));
  ASSERT_TRUE(w.WaitLog(kStart));
  // Lower job_timeout (the jobs below give none) and restrict the commands.
  w.Write(base + "job_timeout=1\nrestrict_path=/bin/\n");
  w.Signal(SIGHUP);
  ASSERT_TRUE(w.WaitLog("reloading configuration finished, no worker restart necessary"));
  for (auto [host, command] :
       {std::pair{"slow", "/bin/sleep 10"}, {"refused", "/usr/sbin/nologin"}}) {
    ASSERT_EQ(
        testutil::SubmitCheck(
            g, {.type = "host", .host = host, .service = "", .timeout = 0, .command = command}),
        "");
  }
  auto results = testutil::TakeResults(g, 2);
  ASSERT_EQ(results.size(), 2u);
  const std::string& slow = results[0];
  EXPECT_NE(slow.find("host_name=slow\n"), std::string::npos) << slow;
  EXPECT_NE(slow.find("return_code=2\n"), std::string::npos) << slow;
  EXPECT_NE(slow.find("(Host Check Timed Out On Worker: "), std::string::npos) << slow;
  const std::string& refused = results[1];
  EXPECT_NE(refused.find("host_name=refused\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("command contains bad path"), std::string::npos) << refused;
  // Both ran on the queue worker that was there before the reload.
  EXPECT_EQ(Count(w.Log(), kStart), 1u);
  EXPECT_EQ(Count(w.Log(), "worker shutting down"), 0u) << w.Log();
  w.Signal(SIGINT);
  EXPECT_EQ(w.WaitExit(), 0);
}

// A reload that changes only the identifier moves the status queue to the new name at once.
TEST(MainLoop, TheStatusQueueFollowsTheIdentifier) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  const std::string base = "server=" + g.address() + "\nhosts=yes\n";
  WorkerUnderTest w(dir, base + "identifier=before\n");
  ASSERT_TRUE(WaitWorkers(g, "worker_before", 1)) << w.Log();
  w.Write(base + "identifier=after\n");
  w.Signal(SIGHUP);
  ASSERT_TRUE(WaitWorkers(g, "worker_after", 1)) << w.Log();
  EXPECT_TRUE(WaitWorkers(g, "worker_before", 0));
  auto status = testutil::Run(
      {"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-f", "worker_after", "-s"},
      "", std::chrono::seconds(20));
  EXPECT_TRUE(status.out.starts_with("after has 1 worker and is working on 0 jobs.")) << status.out;
  EXPECT_EQ(Count(w.Log(), kStart), 1u);  // no restart
  w.Signal(SIGINT);
  EXPECT_EQ(w.WaitExit(), 0);
}

TEST(MainLoop, JobServerThatReturnsGetsItsWorkersBack) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  WorkerUnderTest w(dir, "server=" + g.address() + "\nhosts=yes\nmin-worker=2\n");
  ASSERT_TRUE(WaitWorkers(g, "host", 2));
  g.Kill();
  ASSERT_TRUE(g.Restart());
  EXPECT_TRUE(WaitWorkers(g, "host", 2)) << w.Log();
  w.Signal(SIGINT);
  EXPECT_EQ(w.WaitExit(), 0);
}

TEST(MainLoop, UserSignals) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  std::string mem = dir.File("mem.prof");
  WorkerUnderTest w(dir, "server=" + g.address() + "\nhosts=yes\nmemprofile=" + mem + "\n");
  ASSERT_TRUE(w.WaitLog(kStart));
  w.Signal(SIGUSR1);
  ASSERT_TRUE(w.WaitLog("requested thread dump via signal user defined signal 1\n"));
  ASSERT_TRUE(w.WaitLog("threaddump:\nthread "));
  EXPECT_NE(w.Log().find("[signals]"), std::string::npos);
  w.Signal(SIGUSR2);
  ASSERT_TRUE(w.WaitLog("memory profile written to: " + mem));
  EXPECT_TRUE(ReadFile(mem).starts_with("<malloc"));
  // The worker goes on: a reload still works after both.
  w.Signal(SIGHUP);
  ASSERT_TRUE(w.WaitLog("got sighup, reloading configuration..."));
  w.Signal(SIGINT);
  EXPECT_EQ(w.WaitExit(), 0);
}

// Stands in for systemd's notification socket: a datagram socket that hands out each message
// with the sending process's id as the kernel reports it. Keep-alives are counted, not handed out.
class NotificationSocket {
 public:
  explicit NotificationSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotificationSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  struct Message {
    std::string text;
    pid_t sender = 0;
  };
  // The next message other than a keep-alive; none when nothing comes within `timeout`.
  std::optional<Message> Next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buf[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &m, 0);
      if (n < 0) continue;
      Message msg{std::string(buf, static_cast<size_t>(n)), 0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred;
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          msg.sender = cred.pid;
        }
      }
      if (msg.text == "WATCHDOG=1") {
        keepAlives.push_back(msg.sender);
        continue;
      }
      return msg;
    }
  }

  std::vector<pid_t> keepAlives;  // senders of the keep-alives seen so far

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

uint64_t MonotonicMicroseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

TEST(MainLoop, NotifiesTheServiceManager) {
  testutil::Gearmand g;
  testutil::Gearmand other;
  testutil::TempDir dir;
  NotificationSocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.bound());
  WorkerUnderTest w(dir, "server=" + g.address() + "\nhosts=yes\n",
                    {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=1000000"});
  // The states in order, each from the worker itself (systemd heeds only its main process).
  auto next = [&] {
    auto m = manager.Next();
    if (!m) return std::string("(nothing)");
    EXPECT_EQ(m->sender, w.proc().pid()) << m->text;
    return m->text;
  };

  EXPECT_EQ(next(), "READY=1");
  EXPECT_TRUE(WaitWorkers(g, "host", 1));  // the pool runs

  // A reload in place, and one that restarts the pool on another server: ready again once the
  // new pool runs.
  uint64_t before = MonotonicMicroseconds();
  w.Signal(SIGHUP);
  const std::string reloadingPrefix = "RELOADING=1\nMONOTONIC_USEC=";
  std::string reloading = next();
  ASSERT_TRUE(reloading.starts_with(reloadingPrefix)) << reloading;
  uint64_t stamp = std::stoull(reloading.substr(reloadingPrefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, MonotonicMicroseconds());
  EXPECT_EQ(next(), "READY=1");
  w.Write("server=" + other.address() + "\nhosts=yes\n");
  w.Signal(SIGHUP);
  EXPECT_TRUE(next().starts_with("RELOADING=1\n"));
  EXPECT_EQ(next(), "READY=1");
  EXPECT_TRUE(w.WaitLog(kStart, 2));
  EXPECT_TRUE(WaitWorkers(other, "host", 1));

  // Keep-alives every half second, from the worker.
  manager.keepAlives.clear();
  ASSERT_TRUE(WaitFor([&] {
    manager.Next(std::chrono::milliseconds(100));
    return manager.keepAlives.size() >= 3;
  }));
  for (pid_t sender : manager.keepAlives) EXPECT_EQ(sender, w.proc().pid());

  w.Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(w.WaitExit(), 0);
}

// The sample lines of an exposition, "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The lines of `log` that hold both `severity` ("[Warn]") and `text`.
size_t Lines(const std::string& log, const std::string& severity, const std::string& text) {
  size_t n = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(severity) != std::string::npos && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The metric names (prefix tesselworker_) that `text` names, without the suffixes of a
// histogram's series.
std::set<std::string> MetricNames(const std::string& text) {
  std::set<std::string> out;
  std::regex name("tesselworker_[a-z_]*[a-z]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it) {
    std::string n = it->str();
    for (const char* suffix : {"_bucket", "_count", "_sum"}) {
      if (n.ends_with(suffix) && !n.ends_with("_total")) n.resize(n.size() - strlen(suffix));
    }
    out.insert(n);
  }
  return out;
}

TEST(MainLoop, AnOperatorSeesJobServersAndDuplicateServersChange) {
  testutil::Gearmand live;
  const std::string dead = "127.0.0.1:" + std::to_string(testutil::FreePort());
  const int dupPort = testutil::FreePort();
  const std::string dup = "127.0.0.1:" + std::to_string(dupPort);
  const int metricsPort = testutil::FreePort();
  testutil::TempDir dir;
  WorkerUnderTest w(dir, "server=" + dead + "," + live.address() +
                             "\nservices=yes\nhosts=yes\nmax-worker=4\ndupserver=" + dup +
                             "\ndupserver_backlog_queue_size=2\nprometheus_server=127.0.0.1:" +
                             std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(WaitWorkers(live, "service", 1)) << w.Log();
  auto scrape = [&] {
    return testutil::Run(
               {"curl", "-sf", "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"})
        .out;
  };
  const std::string up = "tesselworker_jobserver_up{role=\"job\",server=\"";

  // Five checks, one of them into its time limit; the duplicate server takes none of the copies.
  const double now = static_cast<double>(::time(nullptr));
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(testutil::SubmitCheck(live, {.command = "/bin/true", .coreTime = now}), "");
  }
  ASSERT_EQ(testutil::SubmitCheck(live, {.timeout = 1, .command = "/bin/sleep 10"}), "");
  ASSERT_EQ(testutil::TakeResults(live, 5).size(), 5u);
  ASSERT_TRUE(w.WaitLog("duplicate server " + dup + " cannot take copies")) << w.Log();

  std::string text = scrape();
  auto s = Samples(text);
  const std::map<std::string, double> want = {
      {up + dead + "\"}", 0},
      {up + live.address() + "\"}", 1},
      {"tesselworker_jobserver_up{role=\"dup\",server=\"" + dup + "\"}", 0},
      {"tesselworker_tasks_completed_total{type=\"service\"}", 5},
      {"tesselworker_tasks_completed_total{type=\"host\"}", 0},  // there from the start
      {"tesselworker_tasks_errors_total{type=\"service\"}", 1},
      {"tesselworker_tasks_errors_total{type=\"host\"}", 0},
      {"tesselworker_check_timeouts_total{type=\"service\"}", 1},
      {"tesselworker_check_timeouts_total{type=\"host\"}", 0},
      {"tesselworker_check_duration_seconds_count{type=\"service\"}", 5},
      {"tesselworker_check_duration_seconds_bucket{type=\"service\",le=\"+Inf\"}", 5},
      {"tesselworker_check_duration_seconds_count{type=\"host\"}", 0},
      {"tesselworker_job_wait_seconds_count", 4},  // the four that give a core_time
      // One copy in the sender's hand, two in the backlog, two dropped.
      {"tesselworker_dupserver_backlog_length{server=\"" + dup + "\"}", 2},
      {"tesselworker_dupserver_dropped_total{server=\"" + dup + "\"}", 2},
      {"tesselworker_workers_max", 4},
  };
  for (const auto& [series, value] : want) {
    ASSERT_TRUE(s.count(series)) << series << "\n" << text;
    EXPECT_EQ(s[series], value) << series;
  }
  // The timed-out check took its second; the others far less.
  EXPECT_GE(s["tesselworker_check_duration_seconds_sum{type=\"service\"}"], 1);
  EXPECT_LT(s["tesselworker_check_duration_seconds_sum{type=\"service\"}"], 9);

  // promtool finds nothing but the one gauge name that is not ours to change.
  auto lint = testutil::Run({"promtool", "check", "metrics"}, text, std::chrono::seconds(30));
  EXPECT_EQ(lint.out + lint.err,
            "tesselworker_workers_total non-counter metrics should not have \"_total\" suffix\n");

  // The README lists every metric the worker serves, and every one the rules and the
  // dashboard use.
  auto readme = ReadFile(TESSEL_SOURCE_DIR "/README.md");
  auto section = readme.substr(readme.find("### Metrics"));
  section = section.substr(0, section.find("\n## "));
  const std::set<std::string> listed = MetricNames(section);
  for (const auto& name : MetricNames(text)) EXPECT_TRUE(listed.count(name)) << name;
  for (const char* file : {"/etc/tessel_worker.rules.yml", "/etc/tessel_worker.dashboard.json"}) {
    std::string used = ReadFile(std::string(TESSEL_SOURCE_DIR) + file);
    ASSERT_FALSE(used.empty()) << file;
    for (const auto& name : MetricNames(used))
      EXPECT_TRUE(listed.count(name)) << file << ": " << name;
  }

  // The job server goes and comes back: its gauge goes to 0 and back to 1.
  live.Kill();
  ASSERT_TRUE(w.WaitLog("job server " + live.address() + " does not answer: ")) << w.Log();
  EXPECT_EQ(Samples(scrape())[up + live.address() + "\"}"], 0);
  ASSERT_TRUE(live.Start());
  ASSERT_TRUE(w.WaitLog("job server " + live.address() + " answers again")) << w.Log();
  EXPECT_EQ(Samples(scrape())[up + live.address() + "\"}"], 1);
  EXPECT_TRUE(WaitWorkers(live, "service", 1));

  // The duplicate server comes up: the copy in hand and the backlog arrive.
  testutil::Gearmand dupServer({}, dupPort);
  ASSERT_TRUE(w.WaitLog("duplicate server " + dup + " takes copies again")) << w.Log();
  EXPECT_TRUE(WaitFor([&] { return dupServer.Status("results").total == 3; }));
  EXPECT_TRUE(WaitFor([&] {
    return Samples(scrape())["tesselworker_jobserver_up{role=\"dup\",server=\"" + dup + "\"}"] == 1;
  }));

  // Each change once, whatever the number of probes and retries, and nothing else at Warn.
  const std::string log = w.Log();
  struct Line {
    const char* severity;
    std::string text;
  } lines[] = {
      {"[Warn]", "job server " + dead + " does not answer: dial tcp " + dead + ": connect: "},
      {"[Warn]", "duplicate server " + dup + " cannot take copies: client: dial tcp " + dup},
      {"[Warn]", "job server " + live.address() + " does not answer: "},
      {"[Info]", "job server " + live.address() + " answers again"},
      {"[Info]", "duplicate server " + dup + " takes copies again (copies dropped meanwhile: 2)"},
  };
  for (const auto& l : lines) EXPECT_EQ(Lines(log, l.severity, l.text), 1u) << l.text << log;
  EXPECT_EQ(Lines(log, "[Warn]", ""), 3u) << log;
  EXPECT_EQ(Lines(log, "[Error]", ""), 0u) << log;
  EXPECT_EQ(Lines(log, "", "job server " + dead + " answers again"), 0u) << log;

  w.Signal(SIGINT);
  EXPECT_EQ(w.WaitExit(), 0);
}

}  // namespace
