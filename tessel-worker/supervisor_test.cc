#include "tessel-worker/supervisor.h"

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

#include "test_util.h"

namespace tessel {

namespace {

using namespace std::chrono_literals;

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

class SupervisorRun : public ::testing::TestWithParam<Way> {
 protected:
  std::shared_ptr<ProcessRun> Start(Supervisor& sv, const ProcessRequest& req) {
    switch (GetParam()) {
      case Way::kStart:
        return sv.start(req);
      case Way::kFollow:
        return sv.follow(req, std::chrono::milliseconds::max());
      case Way::kFollowThenLoop:
        break;
    }
    return sv.follow(req, 30ms);
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, SupervisorRun,
                         ::testing::Values(Way::kStart, Way::kFollow, Way::kFollowThenLoop),
                         [](const auto& info) {
                           switch (info.param) {
                             case Way::kStart:
                               return std::string("Start");
                             case Way::kFollow:
                               return std::string("Follow");
                             case Way::kFollowThenLoop:
                               break;
                           }
                           return std::string("FollowThenLoop");
                         });

TEST_P(SupervisorRun, DirectStartKeepsArgumentsApartAndSeparatesStreams) {
  Supervisor sv;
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
  Supervisor sv;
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
  Supervisor sv;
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
  Supervisor sv;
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

TEST_P(SupervisorRun, CpuTimeIncludesWaitedForDescendants) {
  Supervisor sv;
  // The work happens in a subshell that the shell waits for.
  auto r = Start(sv, Sh("(i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done); :", 60s))->wait();
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_GT(r.userTime + r.systemTime, 0.05);
}

TEST_P(SupervisorRun, TimeoutKillsTheGroupEvenWhenItIgnoresTermAndInt) {
  testutil::TempDir dir;
  Supervisor::Options opts;
  opts.killStep = 2s;  // wide enough to see the zombie leader on a busy machine
  Supervisor sv(opts);
  std::string pidFile = dir.File("pid");
  // The descendant inherits the ignored TERM and INT; only the group SIGKILL ends it. The
  // leader burns CPU so that its times are known to come from the zombie.
  auto run = Start(
      sv, Sh("trap '' TERM INT; sleep 30 & echo $! > " + pidFile + "; while :; do :; done", 1s));
  if (GetParam() == Way::kStart) {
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
  Supervisor sv;
  std::string pidFile = dir.File("pid");
  // The shell exits at once; its child keeps stdout open until the group SIGKILL.
  auto r = Start(sv, Sh("sleep 30 & echo $! > " + pidFile + "; echo partial; exit 0", 1s))->wait();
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
  Supervisor sv;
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
  Supervisor sv;
  // 40 MiB on stdout and 20 MiB on stderr: both are read to the end, 16 MiB of each kept.
  auto r = Start(sv, Sh("head -c 41943040 /dev/zero; head -c 20971520 /dev/zero >&2; echo done >&2",
                        120s))
               ->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.stdoutData.size(), 16u << 20);
  EXPECT_EQ(r.stderrData.size(), 16u << 20);
  EXPECT_EQ(r.stdoutData.find_first_not_of('\0'), std::string::npos);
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
  Supervisor sv;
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

}  // namespace

}  // namespace tessel
