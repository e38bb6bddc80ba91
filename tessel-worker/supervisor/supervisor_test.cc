#include "tessel-worker/supervisor/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "tessel-worker/testing/cgroup_test_util.h"
#include "test_util.h"

namespace tessel {

namespace {

using namespace std::chrono_literals;
using testutil::KillProcessesWith;
using testutil::ProcessesWith;

ProcessRequest Sh(const std::string& script, std::chrono::milliseconds limit = 20s) {
  return ProcessRequest{{"/bin/sh", "-c", script}, limit};
}

// State letter of a process from /proc, or 0 when it no longer exists.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Dead means gone or a zombie (an orphan's zombie may wait a while for its reaper).
bool Dead(pid_t pid) {
  char s = ProcState(pid);
  return s == 0 || s == 'Z';
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Reads a pid that a child wrote into `path`.
pid_t PidFromFile(const std::string& path) {
  pid_t pid = 0;
  testutil::WaitFor([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// Every run behaves the same whether the loop follows it from the start (start), the caller
// follows it to its end or time limit (follow), or the caller follows it briefly and the loop
// takes it over (follow, then loop).
enum class Way { kStart, kFollow, kFollowThenLoop };

// Each way also with every child in a cgroup of its own (started there by clone3), where the
// machine offers a writable cgroup v2 subtree.
class SupervisorRun : public ::testing::TestWithParam<std::tuple<Way, bool>> {
 protected:
  void SetUp() override {
    if (contained()) {
      cgroups_ = std::make_unique<TestCgroups>();
      if (!cgroups_->why().empty()) {
        GTEST_SKIP() << "no cgroup v2 subtree for checks here (" << cgroups_->why()
                     << "); the process-group variant covers this machine";
      }
    }
  }
  Way way() const { return std::get<0>(GetParam()); }
  bool contained() const { return std::get<1>(GetParam()); }
  Supervisor::Options Opts(Supervisor::Options o = {}) {
    if (cgroups_) o.cgroups = cgroups_->cgroups();
    return o;
  }

  std::shared_ptr<ProcessRun> Start(Supervisor& sv, const ProcessRequest& req) {
    switch (way()) {
      case Way::kStart:
        return sv.start(req);
      case Way::kFollow:
        return sv.follow(req, std::chrono::milliseconds::max());
      case Way::kFollowThenLoop:
        break;
    }
    return sv.follow(req, 30ms);
  }

  std::unique_ptr<TestCgroups> cgroups_;
};

INSTANTIATE_TEST_SUITE_P(Ways, SupervisorRun,
                         ::testing::Combine(::testing::Values(Way::kStart, Way::kFollow,
                                                              Way::kFollowThenLoop),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = "FollowThenLoop";
                           switch (std::get<0>(info.param)) {
                             case Way::kStart:
                               name = "Start";
                               break;
                             case Way::kFollow:
                               name = "Follow";
                               break;
                             case Way::kFollowThenLoop:
                               break;
                           }
                           return name + (std::get<1>(info.param) ? "InCgroup" : "");
                         });

TEST_P(SupervisorRun, DirectStartKeepsArgumentsApartAndSeparatesStreams) {
  Supervisor sv(Opts());
  auto r = Start(sv, {{"/usr/bin/printf", "[%s]", "a b", "c"}, 20s})->wait();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.stdoutData, "[a b][c]");
  EXPECT_EQ(r.stderrData, "");
  EXPECT_FALSE(r.timedOut);

  // stdin is the null device (cat ends at once), the environment is inherited.
  ::setenv("SUPERVISOR_TEST_VALUE", "inherited", 1);
  r = Start(sv, Sh("cat; echo out; echo \"$SUPERVISOR_TEST_VALUE\" >&2; echo x >&2"))->wait();
  EXPECT_EQ(r.stdoutData, "out\n");
  EXPECT_EQ(r.stderrData, "inherited\nx\n");
}

// A program given apart from argv runs under the name argv[0] gives it (a plugin that
// behaves by the name it was called by keeps doing so).
TEST_P(SupervisorRun, AProgramGivenApartKeepsTheNameOfArgvZero) {
  Supervisor sv(Opts());
  ProcessRequest req{{"name-as-written", "-c", "echo \"$0\""}, 20s};
  req.program = "/bin/sh";
  auto r = Start(sv, req)->wait();
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.stdoutData, "name-as-written\n");
}

TEST_P(SupervisorRun, ExitStatusAndTerminatingSignal) {
  struct Case {
    std::string script;
    bool exited;
    int status;
    int signal;
  } cases[] = {
      {"exit 0", true, 0, 0},           {"exit 3", true, 3, 0},
      {"exit 4", true, 4, 0},           {"exit 255", true, 255, 0},
      {"kill -9 $$", false, -1, 9},     {"kill -TERM $$", false, -1, 15},
      {"kill -SEGV $$", false, -1, 11},
  };
  Supervisor sv(Opts());
  for (const auto& c : cases) {
    auto r = Start(sv, Sh(c.script))->wait();
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exited, c.exited) << c.script;
    EXPECT_EQ(r.exitStatus, c.status) << c.script;
    EXPECT_EQ(r.termSignal, c.signal) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_TRUE(r.waitError.empty()) << c.script;
  }
}

TEST_P(SupervisorRun, StartErrorsNameThePathAndTheCause) {
  testutil::TempDir dir;
  std::string plain = dir.Write("not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string path;
    int err;
    std::string text;
  } cases[] = {
      {"/nonexistent/plugin", ENOENT, "fork/exec /nonexistent/plugin: no such file or directory"},
      {plain, EACCES, "fork/exec " + plain + ": permission denied"},
      {dir.path(), EACCES, "fork/exec " + dir.path() + ": permission denied"},
  };
  Supervisor sv(Opts());
  for (const auto& c : cases) {
    auto run = Start(sv, {{c.path, "-x"}, 20s});
    ASSERT_TRUE(run->done()) << c.path;
    const auto& r = run->wait();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.startErrno, c.err);
    EXPECT_EQ(r.startError, c.text);
  }
  EXPECT_EQ(sv.children(), 0u);
}

TEST_P(SupervisorRun, ChildSeesOnlyItsThreeStandardDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Supervisor sv(Opts());
  auto r = Start(sv, {{"/bin/ls", "-l", "/proc/self/fd"}, 20s})->wait();
  ::close(leaky);
  ASSERT_EQ(r.exitStatus, 0) << r.stderrData;
  std::map<int, std::string> fds;
  std::istringstream in(r.stdoutData);
  std::string line;
  while (std::getline(in, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto name = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(name + 1, arrow - name - 1))] = line.substr(arrow + 4);
  }
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << r.stdoutData;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u);
  EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u);
  EXPECT_NE(fds[1], fds[2]);
  for (const auto& [fd, target] : fds) {
    // Apart from 0-2 only the directory that ls itself opened to list may show up.
    if (fd > 2) {
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
    }
  }
}

TEST_P(SupervisorRun, ChildStartsWithAnEmptySignalMaskAndNothingIgnored) {
  // What the worker blocks and ignores must not reach a check: an ignored SIGPIPE or a blocked
  // SIGTERM would change how it ends.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {
  }, oldUsr2{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldUsr2), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  Supervisor sv(Opts());
  auto r = Start(sv, {{"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 20s})->wait();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ASSERT_EQ(r.exitStatus, 0) << r.stderrData;
  std::map<std::string, uint64_t> sets;
  std::istringstream in(r.stdoutData);
  std::string name, hex;
  while (in >> name >> hex) sets[name] = std::stoull(hex, nullptr, 16);
  ASSERT_EQ(sets.size(), 2u) << r.stdoutData;
  EXPECT_EQ(sets["SigBlk:"], 0u) << r.stdoutData;
  // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored.
  constexpr uint64_t kLibcInternal = uint64_t{3} << 31;
  EXPECT_EQ(sets["SigIgn:"] & ~kLibcInternal, 0u) << r.stdoutData;
}

TEST_P(SupervisorRun, CpuTimeIncludesWaitedForDescendants) {
  Supervisor sv(Opts());
  // The work happens in a subshell that the shell waits for.
  auto r = Start(sv, Sh("(i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done); :", 60s))->wait();
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_GT(r.userTime + r.systemTime, 0.05);
}

// A run ends at its time limit, not later: 1900 ms is a bound that a deadline one second late
// cannot meet (such a run cannot end before 2 s), and leaves the right one most of a second on
// a busy machine.
TEST_P(SupervisorRun, ARunEndsAtItsTimeLimit) {
  Supervisor sv(Opts());
  auto start = std::chrono::steady_clock::now();
  auto r = Start(sv, {{"/bin/sleep", "30"}, 1s})->wait();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1900ms);
}

TEST_P(SupervisorRun, TimeoutKillsTheGroupEvenWhenItIgnoresTermAndInt) {
  testutil::TempDir dir;
  Supervisor::Options opts;
  opts.killStep = 2s;  // wide enough to see the zombie leader on a busy machine
  Supervisor sv(Opts(opts));
  std::string pidFile = dir.File("pid");
  // The descendant inherits the ignored TERM and INT; only the group SIGKILL ends it, and it
  // would sleep for an hour. The leader burns CPU so that its times are known to come from the
  // zombie.
  testutil::MarkedProcesses descendants(testutil::SleepMarker(1));
  auto run = Start(sv, Sh("trap '' TERM INT; sleep " + descendants.marker() + " & echo $! > " +
                              pidFile + "; while :; do :; done",
                          1s));
  if (way() == Way::kStart) {
    EXPECT_FALSE(run->waitFor(10ms));
  }
  ASSERT_TRUE(run->waitFor(30s));
  auto r = run->wait();
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_GT(r.userTime, 0.0);
  // The result came before the kill sequence was over: the leader stays a zombie, keeping the
  // group id reserved, until the sequence ends.
  EXPECT_EQ(ProcState(r.pid), 'Z');
  EXPECT_EQ(sv.children(), 1u);

  pid_t descendant = PidFromFile(pidFile);
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return Dead(descendant); }, 30s));
  EXPECT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }, 30s));
  EXPECT_EQ(ProcState(r.pid), 0);
}

TEST_P(SupervisorRun, BackgroundDescendantHoldingThePipeEndsAsTimeout) {
  testutil::TempDir dir;
  Supervisor sv(Opts());
  std::string pidFile = dir.File("pid");
  // The shell exits at once; its child, which would sleep for an hour, keeps stdout open until
  // the group's signals end it.
  testutil::MarkedProcesses descendants(testutil::SleepMarker(2));
  auto r = Start(sv, Sh("sleep " + descendants.marker() + " & echo $! > " + pidFile +
                            "; echo partial; exit 0",
                        1s))
               ->wait();
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  pid_t descendant = PidFromFile(pidFile);
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return Dead(descendant); }, 30s));
  EXPECT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }, 30s));
}

TEST_P(SupervisorRun, DescendantThatLeftTheGroupDoesNotHoldTheRun) {
  testutil::TempDir dir;
  Supervisor sv(Opts());
  std::string pidFile = dir.File("pid");
  auto run = Start(sv, Sh("setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 60' & exit 0", 1s));
  // A run that waited for the pipe would run into the 60 s sleep.
  ASSERT_TRUE(run->waitFor(30s));
  const auto& r = run->wait();
  EXPECT_TRUE(r.timedOut);
  pid_t escaped = PidFromFile(pidFile);
  ASSERT_GT(escaped, 0);
  EXPECT_NE(::getpgid(escaped), r.pid);  // it really left the group
  ::kill(escaped, SIGKILL);
  EXPECT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }, 30s));
}

TEST_P(SupervisorRun, CapturedOutputIsBoundedAndTheChildNeverBlocks) {
  Supervisor sv(Opts());
  // 40 MiB on stdout and 20 MiB on stderr: both are read to the end, 16 MiB of each kept.
  auto r = Start(sv, Sh("head -c 41943040 /dev/zero; head -c 20971520 /dev/zero >&2; echo done >&2",
                        120s))
               ->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.stdoutData.size(), 16u << 20);
  EXPECT_EQ(r.stderrData.size(), 16u << 20);
  EXPECT_TRUE(r.stdoutCut);
  EXPECT_TRUE(r.stderrCut);
  EXPECT_EQ(r.capture, 16u << 20);
  EXPECT_EQ(r.stdoutData.find_first_not_of('\0'), std::string::npos);
  // Exactly the cap is not cut.
  r = Start(sv, Sh("head -c 16777216 /dev/zero", 120s))->wait();
  EXPECT_EQ(r.stdoutData.size(), 16u << 20);
  EXPECT_FALSE(r.stdoutCut);
}

TEST(Supervisor, ManyConcurrentChildrenWithAFixedNumberOfThreads) {
  Supervisor sv;
  int threadsBefore = ThreadCount();
  constexpr int kRuns = 200;
  std::atomic<int> ok{0}, finished{0};
  std::mutex mu;
  std::set<std::thread::id> continuationThreads;
  std::vector<std::shared_ptr<ProcessRun>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(sv.start({{"/bin/sleep", "1"}, 60s}));
    runs.back()->then([&](const ProcessResult& r) {
      if (r.exited && r.exitStatus == 0 && !r.timedOut) ok++;
      std::lock_guard<std::mutex> l(mu);
      continuationThreads.insert(std::this_thread::get_id());
      finished++;
    });
  }
  int threadsDuring = ThreadCount();
  EXPECT_GT(sv.children(), 0u);
  EXPECT_TRUE(testutil::WaitFor([&] { return finished == kRuns; }, 120s));
  EXPECT_EQ(ok, kRuns);
  EXPECT_EQ(threadsDuring, threadsBefore);
  EXPECT_EQ(ThreadCount(), threadsBefore);
  EXPECT_LE(continuationThreads.size(), 2u);
  EXPECT_EQ(continuationThreads.count(std::this_thread::get_id()), 0u);
  EXPECT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }));

  // A continuation attached after the end still runs on the pool, not on the caller.
  std::atomic<bool> ran{false};
  std::thread::id where;
  runs[0]->then([&](const ProcessResult&) {
    where = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return ran.load(); }));
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST_P(SupervisorRun, ChildLeadsItsOwnProcessGroupUnlessToldOtherwise) {
  Supervisor sv(Opts());
  // Field 5 of /proc/<pid>/stat is the process-group id (the shell's name has no space).
  ProcessRequest req = Sh("cut -d' ' -f5 /proc/$$/stat");
  auto r = Start(sv, req)->wait();
  EXPECT_EQ(r.stdoutData, std::to_string(r.pid) + "\n");
  req.newProcessGroup = false;
  r = Start(sv, req)->wait();
  EXPECT_EQ(r.stdoutData, std::to_string(::getpgrp()) + "\n");
}

TEST(Supervisor, ExpireEndsARunAtOnceAsTimedOut) {
  Supervisor sv;
  auto run = sv.start({{"/bin/sleep", "60"}, 60s});
  sv.expire(*run);
  ASSERT_TRUE(run->waitFor(30s));
  EXPECT_TRUE(run->wait().timedOut);
  EXPECT_EQ(run->wait().termSignal, SIGKILL);
  sv.expire(*run);  // an ended run is left alone
  EXPECT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }, 30s));
}

TEST(Supervisor, FollowReturnsWithTheRunOverOrWithTheLoop) {
  Supervisor sv;
  int threadsBefore = ThreadCount();
  // Over within the time followed: complete on return, reaped, no thread involved.
  auto run = sv.follow({{"/bin/sh", "-c", "echo quick"}, 20s}, 20s);
  ASSERT_TRUE(run->done());
  EXPECT_EQ(run->wait().stdoutData, "quick\n");
  EXPECT_EQ(sv.children(), 0u);
  EXPECT_EQ(ThreadCount(), threadsBefore);

  // Still running after the time followed (it waits for the test's gate): back before its end,
  // the loop finishes it with the output of both halves.
  testutil::TempDir dir;
  run = sv.follow(
      Sh("echo before; while [ ! -e " + dir.File("gate") + " ]; do sleep 0.05; done; echo after"),
      50ms);
  EXPECT_FALSE(run->done());
  dir.Write("gate", "");
  ASSERT_TRUE(run->waitFor(30s));
  EXPECT_EQ(run->wait().stdoutData, "before\nafter\n");
  EXPECT_EQ(run->wait().exitStatus, 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }));
}

TEST(Supervisor, AVeryLongWaitStillWaits) {
  Supervisor sv;
  auto run = sv.start(Sh("sleep 0.3"));
  EXPECT_TRUE(run->waitFor(std::chrono::milliseconds(int64_t{1} << 60)));
}

TEST(Supervisor, CancelEndsWhatRunsNowAndSupervisesWhatComesLater) {
  Supervisor sv;
  auto started = sv.start({{"/bin/sleep", "60"}, 60s});
  auto handed = sv.follow(Sh("sleep 60"), 10ms);  // handed to the loop
  std::shared_ptr<ProcessRun> followed;           // followed by its caller throughout
  std::thread caller(
      [&] { followed = sv.follow(Sh("sleep 60"), std::chrono::milliseconds::max()); });
  ASSERT_TRUE(testutil::WaitFor([&] { return sv.children() == 3; }));
  sv.cancel();
  caller.join();
  for (const auto& run : {started, handed, followed}) {
    ASSERT_TRUE(run->done());
    EXPECT_EQ(run->wait().termSignal, SIGKILL);
    EXPECT_EQ(run->wait().waitError, "wait: supervisor stopped");
    EXPECT_EQ(ProcState(run->wait().pid), 0);
  }
  EXPECT_EQ(sv.children(), 0u);
  auto r = sv.start(Sh("echo later"))->wait();
  EXPECT_EQ(r.stdoutData, "later\n");
  EXPECT_TRUE(r.waitError.empty());
}

// What endAll ends completes as stopped, not as timed out (its owner stops; the run's own limit
// did not pass), whether the loop or a caller followed it, and a group that ignores TERM and INT
// is still ended by the sequence.
TEST(Supervisor, EndAllEndsWhatRunsNowAsStopped) {
  Supervisor::Options opts;
  opts.killStep = 50ms;
  Supervisor sv(opts);
  std::string mark = testutil::SleepMarker(1);
  testutil::MarkedProcesses descendant(mark);
  auto started = sv.start(Sh("trap '' TERM INT; /bin/sleep " + mark + " & wait", 60s));
  std::shared_ptr<ProcessRun> followed;
  std::thread caller(
      [&] { followed = sv.follow(Sh("sleep 60", 60s), std::chrono::milliseconds::max()); });
  // The shell that started it carries the mark too.
  EXPECT_TRUE(testutil::WaitFor([&] { return sv.children() == 2 && ProcessesWith(mark) == 2; }));
  EXPECT_TRUE(sv.endAll(30s));
  caller.join();
  for (const auto& run : {started, followed}) {
    ASSERT_TRUE(run->done());
    EXPECT_TRUE(run->wait().stopped);
    EXPECT_FALSE(run->wait().timedOut);
    EXPECT_EQ(run->wait().termSignal, SIGKILL);
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return ProcessesWith(mark) == 0; }));
  // A run of its own limit still times out.
  auto late = sv.start(Sh("sleep 60", 100ms));
  ASSERT_TRUE(late->waitFor(30s));
  EXPECT_TRUE(late->wait().timedOut);
  EXPECT_FALSE(late->wait().stopped);
}

TEST(Supervisor, DestructionEndsWhatStillRuns) {
  std::shared_ptr<ProcessRun> run;
  pid_t pid;
  {
    Supervisor sv;
    run = sv.start({{"/bin/sleep", "60"}, 60s});
    ASSERT_FALSE(run->done());
  }
  ASSERT_TRUE(run->done());
  pid = run->wait().pid;
  EXPECT_FALSE(run->wait().waitError.empty());
  EXPECT_EQ(run->wait().termSignal, SIGKILL);
  EXPECT_EQ(ProcState(pid), 0);
}

// Plugins that try to outlive their run. Each leaves one `sleep` whose unusual duration marks
// it. In a cgroup none of them is left, and the run says how many it killed; in a process
// group alone (the fallback) the one escapee stays, as it always did, and the test ends it.
TEST_P(SupervisorRun, HostilePluginsLeaveNothingBehindInACgroup) {
  static int serial = 0;
  struct Case {
    const char* name;
    std::string script;  // MARK stands for the marked sleep duration
    bool timedOut;
    std::string out;
  } cases[] = {
      {"double-forks a sleep and exits", "(sleep MARK >/dev/null 2>&1 &); echo ok", false, "ok\n"},
      {"setsids a child and hangs until the deadline",
       "setsid sleep MARK >/dev/null 2>&1 & exec sleep MARK", true, ""},
      {"its child changes its process group",
       "perl -e 'setpgrp(0, 0); exec \"sleep\", \"MARK\"' >/dev/null 2>&1 & echo started", false,
       "started\n"},
  };
  Supervisor::Options opts;
  opts.killStep = 100ms;
  Supervisor sv(Opts(opts));
  for (const auto& c : cases) {
    std::string mark = testutil::SleepMarker(++serial);
    std::string script = c.script;
    for (size_t at; (at = script.find("MARK")) != std::string::npos;) script.replace(at, 4, mark);
    auto r = Start(sv, Sh(script, 1s))->wait();
    EXPECT_EQ(r.timedOut, c.timedOut) << c.name << " " << r.startError << r.waitError;
    if (!c.timedOut) {
      EXPECT_TRUE(r.exited) << c.name;
      EXPECT_EQ(r.exitStatus, 0) << c.name;
      EXPECT_EQ(r.stdoutData, c.out) << c.name;
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }, 30s)) << c.name;
    if (contained()) {
      EXPECT_EQ(r.leftoverProcesses, 1) << c.name;
      EXPECT_TRUE(testutil::WaitFor([&] { return ProcessesWith(mark) == 0; }, 30s))
          << c.name << ": " << ProcessesWith(mark) << " left";
    } else {
      EXPECT_EQ(r.leftoverProcesses, 0) << c.name;
      EXPECT_TRUE(testutil::WaitFor([&] { return ProcessesWith(mark) == 1; }, 30s)) << c.name;
      std::printf("process groups only: \"%s\" left %d process\n", c.name, ProcessesWith(mark));
      KillProcessesWith(mark);
    }
  }
}

// A run that may keep what it starts (an event handler restarting a daemon): what it leaves
// behind runs on after a normal end, in its cgroup, which goes once they have ended; at the time
// limit everything in the cgroup is killed as for any run.
TEST_P(SupervisorRun, KeptLeftoversRunOnUntilTheTimeLimit) {
  if (!contained()) GTEST_SKIP() << "about cgroups";
  static int serial = 0;
  Supervisor::Options opts;
  opts.killStep = 100ms;
  Supervisor sv(Opts(opts));
  std::string mark = testutil::SleepMarker(1000 + ++serial);
  ProcessRequest req = Sh("setsid sleep " + mark + " >/dev/null 2>&1 </dev/null & echo ok", 20s);
  req.keepLeftovers = true;
  auto r = Start(sv, req)->wait();
  EXPECT_EQ(r.stdoutData, "ok\n");
  EXPECT_EQ(r.leftoverProcesses, 1);
  EXPECT_TRUE(r.leftoversKept);
  ASSERT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }, 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ProcessesWith(mark), 1);
  EXPECT_EQ(cgroups_->cgroups()->left(), 1u);
  // Once it has ended, its cgroup goes with the next start.
  KillProcessesWith(mark);
  ASSERT_TRUE(testutil::WaitFor([&] { return ProcessesWith(mark) == 0; }, 30s));
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        Start(sv, {{"/bin/true"}, 20s})->wait();
        return cgroups_->cgroups()->left() == 0;
      },
      30s));

  // At the time limit the cgroup is killed whole, whatever it may keep.
  mark = testutil::SleepMarker(1000 + ++serial);
  req = Sh("setsid sleep " + mark + " >/dev/null 2>&1 </dev/null & exec sleep " + mark, 1s);
  req.keepLeftovers = true;
  r = Start(sv, req)->wait();
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.leftoversKept);
  ASSERT_TRUE(testutil::WaitFor([&] { return sv.children() == 0; }, 30s));
  EXPECT_TRUE(testutil::WaitFor([&] { return ProcessesWith(mark) == 0; }, 30s))
      << ProcessesWith(mark) << " left";
}

TEST_P(SupervisorRun, CgroupsComeFromASmallFreeList) {
  if (!contained()) GTEST_SKIP() << "about cgroups";
  Supervisor sv(Opts());
  for (int i = 0; i < 20; ++i) {
    auto r = Start(sv, {{"/bin/true"}, 20s})->wait();
    ASSERT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.leftoverProcesses, 0);
  }
  // One made by the fixture's probe; sequential checks reuse it.
  EXPECT_LE(cgroups_->cgroups()->made(), 2u);
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A running check in a cgroup of its own holds four descriptors (pidfd, two pipes, the cgroup's
// directory): the pool's bound on running checks counts five per check, and thousands of
// backgrounded checks must not run the worker out of descriptors.
TEST(Supervisor, ARunningContainedCheckHoldsFourDescriptors) {
  TestCgroups cg;
  if (!cg.why().empty()) GTEST_SKIP() << cg.why();
  Supervisor::Options opts;
  opts.cgroups = cg.cgroups();
  Supervisor sv(opts);
  const size_t before = OpenDescriptors();
  std::vector<std::shared_ptr<ProcessRun>> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(sv.start({{"/bin/sleep", "30"}, 60s}));
  // (The fixture's probe left one cgroup in the free list, its directory open already.)
  const size_t held = OpenDescriptors() - before;
  EXPECT_LE(held, 20u * 4);
  EXPECT_GE(held, 20u * 4 - 1);
  for (auto& r : runs) r->expire();
  for (auto& r : runs) EXPECT_TRUE(r->wait().timedOut);
}

// The kernel's memory limit ends a check and the run says so. Needs the memory controller in
// the cgroup v2 hierarchy, which hybrid machines often keep in v1.
TEST(Supervisor, MemoryLimitKillsTheCheckAndTheRunSaysSo) {
  std::string mount = cgroup2MountFrom(ReadText("/proc/self/mountinfo"));
  std::string own = cgroup2PathFrom(ReadText("/proc/self/cgroup"));
  std::string controllers = ReadText((own == "/" ? mount : mount + own) + "/cgroup.controllers");
  if (mount.empty() || controllers.find("memory") == std::string::npos) {
    GTEST_SKIP() << "the cgroup v2 hierarchy here has no memory controller (controllers: \""
                 << controllers.substr(0, controllers.find('\n')) << "\")";
  }
  TestCgroups cg({32 << 20, 0}, {"memory"});
  if (!cg.why().empty()) GTEST_SKIP() << cg.why();
  Supervisor::Options opts;
  opts.cgroups = cg.cgroups();
  Supervisor sv(opts);
  auto r =
      sv.start({{"/usr/bin/perl", "-e", "$x = 'a' x 200_000_000; print 'survived'"}, 60s})->wait();
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_TRUE(r.memoryLimitHit);
  EXPECT_EQ(r.stdoutData, "");
  auto small = sv.start({{"/bin/true"}, 20s})->wait();
  EXPECT_FALSE(small.memoryLimitHit);  // counted per check, not per cgroup
  EXPECT_GE(small.memoryPeak, 0);
}

TEST(CheckCgroups, SetUpForTheWorker) {
  // No containment asked for: nothing is made and nothing said.
  CgroupSetup none = setUpCheckCgroups(CgroupMode::kNo, {});
  EXPECT_FALSE(none.cgroups);
  EXPECT_TRUE(none.error.empty() && none.info.empty() && none.warnings.empty());

  // A pids limit: refused with "yes" where the controller is missing, ignored with "auto".
  CgroupSetup yes = setUpCheckCgroups(CgroupMode::kYes, {0, 50});
  if (yes.cgroups) {
    EXPECT_TRUE(yes.cgroups->hasController("pids"));
  } else {
    EXPECT_FALSE(yes.error.empty());
    std::printf("check_cgroup=yes here: %s\n", yes.error.c_str());
  }
  yes.cgroups.reset();

  CgroupSetup a = setUpCheckCgroups(CgroupMode::kAuto, {0, 50});
  EXPECT_TRUE(a.error.empty());
  ASSERT_EQ(a.info.size(), 1u);
  std::printf("check_cgroup=auto here: %s\n", a.info[0].c_str());
  if (!a.cgroups) {
    // The fallback: process groups, said once.
    EXPECT_NE(a.info[0].find("process groups only"), std::string::npos);
    return;
  }
  if (!a.cgroups->hasController("pids")) {
    ASSERT_EQ(a.warnings.size(), 1u);
    EXPECT_NE(a.warnings[0].find("check_pids_max is ignored"), std::string::npos);
  }
  std::string root = a.cgroups->root();
  EXPECT_EQ(::access((root + "/cgroup.procs").c_str(), W_OK), 0);
  a.cgroups.reset();  // removes what it made
  EXPECT_NE(::access(root.c_str(), F_OK), 0) << root;
}

TEST(CheckCgroups, ParsesMountsAndPaths) {
  EXPECT_EQ(
      cgroup2MountFrom("25 1 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n"),
      "/sys/fs/cgroup");
  EXPECT_EQ(cgroup2MountFrom("30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                             "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 "
                             "rw\n"),
            "/sys/fs/cgroup/unified");
  EXPECT_EQ(cgroup2MountFrom("42 32 0:39 / /mnt/cg\\040two rw - cgroup2 none rw\n"), "/mnt/cg two");
  EXPECT_EQ(cgroup2MountFrom("30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n"), "");
  EXPECT_EQ(cgroup2PathFrom("4:memory:/x\n0::/system.slice/tessel_worker.service\n"),
            "/system.slice/tessel_worker.service");
  EXPECT_EQ(cgroup2PathFrom("4:memory:/x\n"), "");
}

}  // namespace

}  // namespace tessel
