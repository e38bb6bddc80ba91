// The real tessel_worker binary: pid file, daemon mode, last words after a crash, start-up
// line, open-files clamp and debug-option errors. No job server is needed for these: the
// worker keeps retrying an unused port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tessel-worker/supervisor/cgroup.h"
#include "tessel_build.h"
#include "test_util.h"

namespace {

using testutil::ReadFile;
using testutil::WaitFor;

std::vector<std::string> baseArgs() {
  return {TESSEL_WORKER_BIN, "--server=127.0.0.1:" + std::to_string(testutil::FreePort()),
          "--hosts", "--encryption=no", "--check_cgroup=no"};
}

// A worker started in the background with its output in a file.
class RunningWorker {
 public:
  RunningWorker(const testutil::TempDir& dir, std::vector<std::string> extra,
                std::vector<std::string> prefix = {}, std::string out = "")
      : out_(out.empty() ? dir.File("out-" + std::to_string(counter_++)) : out) {
    auto args = baseArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.begin(), prefix.begin(), prefix.end());
    proc_.Start(args, out_);
  }
  std::string output() const { return ReadFile(out_); }
  bool waitOutput(const std::string& s) {
    return WaitFor([&] { return output().find(s) != std::string::npos; });
  }
  testutil::ChildProcess& proc() { return proc_; }

 private:
  static inline int counter_ = 0;
  std::string out_;
  testutil::ChildProcess proc_;
};

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(PidFile, WrittenAndRemovedOnStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    testutil::TempDir dir;
    std::string pidfile = dir.File("w.pid");
    RunningWorker w(dir, {"--pidfile=" + pidfile});
    ASSERT_TRUE(w.waitOutput(" starting with ")) << w.output();
    EXPECT_EQ(ReadFile(pidfile), std::to_string(w.proc().pid()) + "\n");
    struct stat st;
    ASSERT_EQ(::stat(pidfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664 & ~0022u);  // test runs with the usual umask
    ::kill(w.proc().pid(), sig);
    auto status = w.proc().Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exitCode(*status), 0);
    EXPECT_FALSE(std::filesystem::exists(pidfile));
    EXPECT_NE(w.output().find("tessel-worker shutdown complete\n"), std::string::npos);
  }
}

TEST(PidFile, StartCases) {
  testutil::TempDir dir;
  // A pid that no longer exists: a reaped child.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string pidfile = dir.File("w.pid");
  // The worker's own pid, as a container's pid 1 finds it after a restart: a shell writes its
  // pid and becomes the worker.
  const std::vector<std::string> ownPid = {"/bin/sh", "-c",
                                           "echo $$ >" + pidfile + "; exec \"$0\" \"$@\""};
  struct Case {
    std::string content;
    std::vector<std::string> prefix;
    std::string warning;
  } cases[] = {
      {std::to_string(gone) + "\n", {}, "Warning: removing stale pidfile "},
      {"not a number\n", {}, ""},
      {"  \n", {}, ""},
      {"0\n", {}, "Warning: removing stale pidfile "},
      {"", ownPid, "Warning: removing stale pidfile "},
  };
  for (const auto& c : cases) {
    dir.Write("w.pid", c.content);
    RunningWorker w(dir, {"--pidfile=" + pidfile}, c.prefix);
    ASSERT_TRUE(w.waitOutput(" starting with ")) << c.content << w.output();
    EXPECT_EQ(ReadFile(pidfile), std::to_string(w.proc().pid()) + "\n") << c.content;
    if (c.warning.empty()) {
      EXPECT_EQ(w.output().find("Warning"), std::string::npos) << w.output();
    } else {
      EXPECT_NE(w.output().find(c.warning + pidfile + "\n"), std::string::npos) << w.output();
    }
    ::kill(w.proc().pid(), SIGINT);
    ASSERT_TRUE(w.proc().Wait(std::chrono::seconds(60)).has_value());
  }
}

TEST(PidFile, LiveOwnerOrUnwritableEndsWithTwo) {
  testutil::TempDir dir;
  std::string live = std::to_string(::getpid()) + "\n";
  std::string pidfile = dir.Write("w.pid", live);
  auto args = baseArgs();
  args.push_back("--pidfile=" + pidfile);
  auto r = testutil::Run(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: worker already running: " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ReadFile(pidfile), live);

  // A directory that cannot be made: below a regular file.
  dir.Write("plain", "");
  args.back() = "--pidfile=" + dir.File("plain/run/w.pid");
  r = testutil::Run(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: Could not write pidfile: open " + dir.File("plain/run/w.pid") +
                       ": not a directory\n")
      << r.err;
}

TEST(PidFile, PlaceholderWritesNothing) {
  testutil::TempDir dir;
  RunningWorker w(dir, {"--pidfile=%PIDFILE%"});
  ASSERT_TRUE(w.waitOutput(" starting with "));
  EXPECT_FALSE(std::filesystem::exists(dir.File("%PIDFILE%")));
  ::kill(w.proc().pid(), SIGINT);
  auto status = w.proc().Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0);
}

// The id of the thread of `pid` named `name`; 0 while there is none.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
    std::string comm = ReadFile(entry.path().string() + "/comm");
    if (comm == name + "\n") return static_cast<pid_t>(std::stoi(entry.path().filename()));
  }
  return 0;
}

TEST(LastWords, FatalSignalRemovesPidFileAndExitsOne) {
  // Each signal goes to a thread of its own: the main thread (which runs its handler on the
  // alternate stack), one that waits on a condition, and the signal thread. Thread-directed, as
  // a real fault is; a process-directed one may land on a thread that is just being created,
  // where ThreadSanitizer's instrumentation of any handler cannot run yet.
  struct Case {
    int sig;
    std::string thread;  // empty: the main thread
    std::string name;
  } cases[] = {{SIGSEGV, "", "segmentation fault"},
               {SIGABRT, "usersignals", "aborted"},
               {SIGFPE, "signals", "floating point exception"}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string pidfile = dir.File("w.pid");
    RunningWorker w(dir, {"--pidfile=" + pidfile});
    ASSERT_TRUE(w.waitOutput(" starting with "));
    ASSERT_TRUE(std::filesystem::exists(pidfile));
    pid_t tid = w.proc().pid();
    if (!c.thread.empty()) {
      ASSERT_TRUE(WaitFor([&] { return (tid = ThreadNamed(w.proc().pid(), c.thread)) > 0; }));
    }
    ASSERT_EQ(::syscall(SYS_tgkill, w.proc().pid(), tid, c.sig), 0);
    auto status = w.proc().Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << c.sig << " did not end the process";
    EXPECT_EQ(exitCode(*status), 1) << c.sig << " " << *status;
    EXPECT_FALSE(std::filesystem::exists(pidfile));
    std::string out = w.output();
    // The last words in the configured layout, the stack between them.
    for (const std::string& line : std::vector<std::string>{
             "][Error][tessel_worker_linux.cc:", "] ********* PANIC *********\n",
             "] Panic: fatal signal: " + c.name + "\n", "] **** Stack:\n", "        ",
             "] *************************\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST(LastWords, BoundedWhenTheLogIsStuck) {
  // The log is a pipe that nobody reads any more, so writing the last words blocks. The alarm
  // armed first still ends the process, and the pid file is gone already. (The pipe is standard
  // error: a log file must be a regular file.)
  testutil::TempDir dir;
  std::string fifo = dir.File("log.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both ends, so that none of the worker's opens waits for a peer.
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETPIPE_SZ, 4096);
  std::string pidfile = dir.File("w.pid");
  RunningWorker w(dir, {"--pidfile=" + pidfile, "--logfile=stderr"}, {}, fifo);
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    return log.find(" starting with ") != std::string::npos;
  })) << log;
  pid_t tid = 0;
  ASSERT_TRUE(WaitFor([&] { return (tid = ThreadNamed(w.proc().pid(), "usersignals")) > 0; }));
  while (::write(fd, "#", 1) == 1) {
  }
  ASSERT_EQ(::syscall(SYS_tgkill, w.proc().pid(), tid, SIGSEGV), 0);
  auto status = w.proc().Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the fatal-signal path hangs";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGALRM) << *status;
  EXPECT_FALSE(std::filesystem::exists(pidfile));
  ::close(fd);
}

TEST(Daemon, DetachedCopyOwnsPidFile) {
  testutil::TempDir dir;
  std::string pidfile = dir.File("w.pid");
  std::string logfile = dir.File("w.log");
  // The copy is not our child: should an assertion below fail, it still goes with the test.
  testutil::LeftoverProcess copyGuard(pidfile, TESSEL_WORKER_BIN);
  auto args = baseArgs();
  args.insert(args.end(), {"-d", "--pidfile=" + pidfile, "--logfile=" + logfile});
  auto r = testutil::Run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The starting process ended once the copy had its pid file and its log.
  ASSERT_TRUE(ReadFile(pidfile).ends_with("\n"));
  EXPECT_TRUE(std::filesystem::exists(logfile));
  pid_t copy = std::stoi(ReadFile(pidfile));
  EXPECT_EQ(::kill(copy, 0), 0);
  EXPECT_EQ(::getsid(copy), copy);  // leader of its own session
  // It keeps the program's name, as pgrep -x and log rotation look for it.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(copy) + "/comm"), "tessel_worker\n");
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(logfile).find(" starting with ") != std::string::npos; }));
  EXPECT_NE(ReadFile(logfile).find("pid: " + std::to_string(copy) + " "), std::string::npos);
  // The copy is not our child: it goes when told, and takes its pid file along.
  ::kill(copy, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(pidfile); }, std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] { return ::kill(copy, 0) != 0; }, std::chrono::seconds(60)));
  EXPECT_NE(ReadFile(logfile).find("tessel-worker shutdown complete"), std::string::npos);
}

// A detached start that fails says so: the starting process waits for the copy and ends with 2
// and the copy's error, and the copy leaves no pid file.
TEST(Daemon, AFailedDetachedStartEndsWithTwoAndItsError) {
  testutil::TempDir dir;
  int taken = 0;
  int holder = testutil::ListenLoopback(taken);
  ASSERT_GE(holder, 0);
  // A live process that is no worker (and that the copy guard below will not take for one).
  testutil::ChildProcess owner({"sleep", "600"});
  const std::string live = std::to_string(owner.pid());
  struct Case {
    std::string pidContent;  // empty: no pid file before the start
    std::vector<std::string> extra;
    std::string err;  // what the starting process prints
  } cases[] = {
      {live + "\n", {}, "Error: worker already running: " + live + "\n"},
      {"",
       {"--prometheus_server=127.0.0.1:" + std::to_string(taken)},
       "Error: starting prometheus exporter failed: "},
  };
  for (const auto& c : cases) {
    std::string pidfile = dir.File("w.pid");
    std::filesystem::remove(pidfile);
    if (!c.pidContent.empty()) dir.Write("w.pid", c.pidContent);
    testutil::LeftoverProcess copyGuard(pidfile, TESSEL_WORKER_BIN);
    auto args = baseArgs();
    args.insert(args.end(), {"-d", "--pidfile=" + pidfile, "--logfile=" + dir.File("w.log")});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = testutil::Run(args, "", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The pid file is the live owner's, or gone with the copy.
    EXPECT_EQ(ReadFile(pidfile), c.pidContent);
    EXPECT_EQ(testutil::ProcessesWith(pidfile), 0);
  }
  ::close(holder);
}

TEST(Start, StartupLineAndOpenFilesClamp) {
  testutil::TempDir dir;
  RunningWorker w(dir, {"--max-worker=20", "--min-worker=2"}, {"prlimit", "--nofile=100:100"});
  ASSERT_TRUE(w.waitOutput("Setting max worker limit to"));
  std::string out = w.output();
  // prlimit execs the worker, so the pid is the child's.
  size_t line = out.find("[Info][tessel_worker.cc:");
  ASSERT_NE(line, std::string::npos) << out;
  std::string rest = out.substr(out.find("] ", line) + 2);
  EXPECT_TRUE(rest.starts_with("tessel_worker - version 1.2.1 (Build: " TESSEL_BUILD ")")) << rest;
  EXPECT_TRUE(
      rest.find(") starting with 2 workers (max 20), pid: " + std::to_string(w.proc().pid()) +
                " (max open files: 100)\n[") != std::string::npos)
      << rest;
  EXPECT_NE(out.find("[Warn][guards.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find("] current max worker setting (20) requires open files ulimit of at least "
                     "206, current value is 100. Setting max worker limit to 7\n"),
            std::string::npos)
      << out;
  ::kill(w.proc().pid(), SIGINT);
  ASSERT_TRUE(w.proc().Wait(std::chrono::seconds(60)).has_value());
}

TEST(DebugOptions, ConflictsAndProfileErrorsExitTwo) {
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> extra;
    std::string out;
  } cases[] = {
      {{"--debug-profiler=127.0.0.1:0", "--cpuprofile=" + dir.File("cpu")},
       "ERROR: either use --debug-profile or --cpu/memprofile, not both\n"},
      {{"--debug-profiler=127.0.0.1:0", "--memprofile=" + dir.File("mem")},
       "ERROR: either use --debug-profile or --cpu/memprofile, not both\n"},
      {{"--cpuprofile=" + dir.File("missing/cpu")},
       "ERROR: could not create CPU profile: open " + dir.File("missing/cpu") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string pidfile = dir.File("w.pid");
    auto args = baseArgs();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--pidfile=" + pidfile);
    auto r = testutil::Run(args);
    EXPECT_EQ(r.exit_code, 2) << c.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(pidfile));
  }
}

TEST(DebugOptions, CpuProfileWrittenAtStopAndProfilerPages) {
  testutil::TempDir dir;
  std::string cpu = dir.File("cpu.prof");
  {
    RunningWorker w(dir, {"--cpuprofile=" + cpu});
    ASSERT_TRUE(w.waitOutput(" starting with "));
    ::kill(w.proc().pid(), SIGINT);
    auto status = w.proc().Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exitCode(*status), 0);
    EXPECT_NE(w.output().find("[Warn]"), std::string::npos);
    EXPECT_NE(w.output().find("cpu profile written to: " + cpu + "\n"), std::string::npos)
        << w.output();
    EXPECT_GT(std::filesystem::file_size(cpu), 0u);
  }
  int port = testutil::FreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  RunningWorker w(dir, {"--debug-profiler=" + address});
  ASSERT_TRUE(w.waitOutput("profiler listening on http://" + address + "/debug/pprof/"));
  ASSERT_TRUE(WaitFor([&] { return testutil::PortOpen(port); }));
  auto r = testutil::Run({"curl", "-sf", "http://" + address + "/debug/pprof/threads"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("[signals]"), std::string::npos) << r.out;
  r = testutil::Run({"curl", "-sf", "http://" + address + "/debug/pprof/heap"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("<malloc")) << r.out;
  // A second profiler on the same address fails and says so; the first keeps serving.
  RunningWorker second(dir, {"--debug-profiler=" + address});
  ASSERT_TRUE(second.waitOutput("profiler listener ended: "));
  EXPECT_EQ(testutil::Run({"curl", "-sf", "http://" + address + "/debug/pprof/"}).exit_code, 0);
  ::kill(second.proc().pid(), SIGINT);
  ::kill(w.proc().pid(), SIGINT);
  EXPECT_TRUE(second.proc().Wait(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(w.proc().Wait(std::chrono::seconds(60)).has_value());
}

// A symbolic link planted at the pid file's or the log's path: the worker writes through
// neither, and the file the link points to keeps its content.
TEST(Files, NoWritingThroughALinkAtThePidFileOrTheLog) {
  testutil::TempDir dir;
  const std::string victim = dir.Write("victim", "keep me\n");
  std::string pidLink = dir.File("w.pid");
  ASSERT_EQ(::symlink(victim.c_str(), pidLink.c_str()), 0);
  auto args = baseArgs();
  args.push_back("--pidfile=" + pidLink);
  auto r = testutil::Run(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: Could not write pidfile: open " + pidLink + ": is a symbolic link\n");
  EXPECT_EQ(ReadFile(victim), "keep me\n");

  std::string logLink = dir.File("w.log");
  ASSERT_EQ(::symlink(victim.c_str(), logLink.c_str()), 0);
  RunningWorker w(dir, {"--logfile=" + logLink});
  ASSERT_TRUE(w.waitOutput(" starting with ")) << w.output();
  // Refused with an Error line; the log stays on standard output.
  EXPECT_NE(
      w.output().find("could not open/create logfile: open " + logLink + ": is a symbolic link\n"),
      std::string::npos)
      << w.output();
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  ::kill(w.proc().pid(), SIGINT);
  ASSERT_TRUE(w.proc().Wait(std::chrono::seconds(60)).has_value());
}

// A key that others can read is named in a Warn line: given on the command line (the process
// list shows it), or in a key file readable by others. A key file for the owner's group only
// gives none.
TEST(Start, WarnsWhereOthersCanReadTheKey) {
  testutil::TempDir dir;
  std::string open = dir.Write("open.key", "k");
  ::chmod(open.c_str(), 0644);
  std::string closed = dir.Write("closed.key", "k");
  ::chmod(closed.c_str(), 0640);
  struct Case {
    std::string setting;
    std::string warning;  // empty: none
  } cases[] = {
      {"--key=abc", "the key is given on the command line, where the process list shows it"},
      {"--keyfile=" + open, "key file " + open + " is readable by others (mode 0644)"},
      {"--keyfile=" + closed, ""},
  };
  for (const auto& c : cases) {
    RunningWorker w(dir, {"--encryption=yes", c.setting});
    ASSERT_TRUE(w.waitOutput(" starting with ")) << w.output();
    std::string out = w.output();
    if (c.warning.empty()) {
      // The one Warn line is the job server's, which none of these workers can reach.
      EXPECT_EQ(testutil::Count(out, "[Warn]"), testutil::Count(out, "] job server 127.0.0.1:"))
          << out;
    } else {
      EXPECT_NE(out.find("[Warn]"), std::string::npos) << out;
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    }
    ::kill(w.proc().pid(), SIGINT);
    ASSERT_TRUE(w.proc().Wait(std::chrono::seconds(60)).has_value());
  }
}

// The directory below which a worker started by this test makes its cgroup
// "tessel_worker-<pid>", or empty (with the reason in `why`) where this machine has no cgroup v2
// subtree this test may write.
std::string WorkerCgroupBase(std::string& why) {
  std::string mount = tessel::cgroup2MountFrom(ReadFile("/proc/self/mountinfo"));
  std::string own = tessel::cgroup2PathFrom(ReadFile("/proc/self/cgroup"));
  if (mount.empty() || own.empty()) {
    why = "no cgroup v2 hierarchy is mounted";
    return "";
  }
  std::string base = own == "/" ? mount : mount + own;
  std::string probe = base + "/tessel-probe-" + std::to_string(::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0) {
    why = "cannot create a cgroup below " + base + ": " + std::strerror(errno);
    return "";
  }
  ::rmdir(probe.c_str());
  return base;
}

// No start that fails or is refused leaves a cgroup behind, nor does a refused start touch the
// running worker's log; a cgroup left by a worker that is gone is removed by the next start.
TEST(Cgroups, AFailedOrRefusedStartLeavesNoCgroup) {
  std::string why;
  std::string base = WorkerCgroupBase(why);
  if (base.empty()) GTEST_SKIP() << why;
  testutil::TempDir dir;
  auto contained = [&](std::vector<std::string> extra) {
    auto args = baseArgs();
    args.back() = "--check_cgroup=yes";
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  // A stale one: its worker, of this pid namespace, was killed and ran no code.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::string stale = base + "/tessel_worker-" + std::to_string(gone);
  ASSERT_EQ(::mkdir(stale.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((stale + "/check-0").c_str(), 0755), 0);
  char ns[64];
  ssize_t nsLength = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
  ASSERT_GT(nsLength, 0);
  if (::setxattr(stale.c_str(), "user.tessel_worker.pidns", ns, static_cast<size_t>(nsLength), 0) !=
      0) {
    std::string err = std::strerror(errno);
    ::rmdir((stale + "/check-0").c_str());
    ::rmdir(stale.c_str());
    GTEST_SKIP() << "no user xattrs on cgroups here: " << err;
  }
  // One of another pid namespace (no such mark) stays, whatever its number.
  pid_t gone2 = ::fork();
  if (gone2 == 0) ::_exit(0);
  ::waitpid(gone2, nullptr, 0);
  std::string foreign = base + "/tessel_worker-" + std::to_string(gone2);
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);

  std::string pidfile = dir.File("w.pid");
  std::string log = dir.File("w.log");
  testutil::ChildProcess first;
  first.Start(contained({"--pidfile=" + pidfile, "--logfile=" + log}), dir.File("first.out"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" starting with ") != std::string::npos; }))
      << ReadFile(dir.File("first.out")) << ReadFile(log);
  // Its job server is not there: one Warn line says so, and then its log stays still.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("] job server ") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_FALSE(std::filesystem::exists(stale)) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("removed the cgroup " + stale + " of a worker that is gone"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(foreign));
  ::rmdir(foreign.c_str());
  const std::string firstCgroup = base + "/tessel_worker-" + std::to_string(first.pid());
  ASSERT_TRUE(std::filesystem::exists(firstCgroup));
  const std::string logBefore = ReadFile(log);

  // Refused by the pid file; ended by a Fatal line (the metrics port is taken); a fatal signal.
  int taken = 0;
  int holder = testutil::ListenLoopback(taken);
  ASSERT_GE(holder, 0);
  struct Case {
    std::vector<std::string> extra;
    int signal;  // sent once it runs, 0 for none
    int exitCode;
  } cases[] = {
      {{"--pidfile=" + pidfile, "--logfile=" + log}, 0, 2},
      {{"--prometheus_server=127.0.0.1:" + std::to_string(taken)}, 0, 1},
      {{}, SIGSEGV, 1},
  };
  for (const auto& c : cases) {
    testutil::ChildProcess p;
    ASSERT_TRUE(p.Start(contained(c.extra), dir.File("other.out")));
    std::string own = base + "/tessel_worker-" + std::to_string(p.pid());
    if (c.signal != 0) {
      ASSERT_TRUE(WaitFor([&] {
        return ReadFile(dir.File("other.out")).find(" starting with ") != std::string::npos;
      }));
      EXPECT_TRUE(std::filesystem::exists(own));
      ::kill(p.pid(), c.signal);
    }
    auto status = p.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << c.extra.size();
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, c.exitCode) << c.extra.size();
    EXPECT_FALSE(std::filesystem::exists(own)) << own;
  }
  EXPECT_EQ(ReadFile(log), logBefore);
  ::close(holder);

  ::kill(first.pid(), SIGTERM);
  ASSERT_TRUE(first.Wait(std::chrono::seconds(60)).has_value());
  EXPECT_FALSE(std::filesystem::exists(firstCgroup));
}

}  // namespace
