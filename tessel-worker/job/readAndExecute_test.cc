#include "tessel-worker/job/readAndExecute.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/testing/cgroup_test_util.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

// Small plugins written into a temporary directory for each test.
class ReadAndExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    setDefaultValues(config_);
    config_.identifier = "test-worker";
    config_.showErrorOutput = true;
    config_.timeoutReturn = 2;
    config_.jobTimeout = 60;
    args_ = Plugin("args", "printf '%s|' \"$@\"");
  }

  std::string Plugin(const std::string& name, const std::string& body) {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  answer Run(const std::string& commandLine, int64_t timeout = 20,
             const std::string& typ = "service") {
    receivedStruct job;
    job.typ = typ;
    job.hostName = "host1";
    job.serviceDescription = typ == "service" ? "svc1" : "";
    job.resultQueue = "results";
    job.timeout = timeout;
    job.commandLine = commandLine;
    return readAndExecute(job, config_, supervisor_);
  }

  // The job's command from a relative path: enough "../" to reach the root from anywhere.
  std::string Relative(const std::string& absolute) {
    std::string up;
    for (int i = 0; i < 40; ++i) up += "../";
    return up + absolute.substr(1);
  }

  testutil::TempDir dir_;
  configurationStruct config_;
  std::string args_;
  Supervisor supervisor_;
};

TEST_F(ReadAndExecute, ShellOrDirectStart) {
  std::string rel = Relative(args_);
  struct Case {
    std::string line;
    std::string output;
  } cases[] = {
      {args_ + " -w 1", "-w|1|"},       // direct, two options as two arguments
      {args_ + " -w 1;", "-w|1|"},      // ";" sends it through the shell
      {args_ + "  -w \t 1 ", "-w|1|"},  // runs of white space separate words
      {args_ + " a #b", "a|#b|"},       // "#" alone does not force the shell
      {rel + " a #b", "a|"},            // a relative path does: "#" starts a comment there
      {args_ + " 'a b' c", "a b|c|"},   // quotes force the shell
      {args_ + " x=1 %y @z", "x=1|%y|@z|"},
  };
  for (const auto& c : cases) {
    auto a = Run(c.line);
    EXPECT_EQ(a.returnCode, 0) << c.line << ": " << a.output;
    EXPECT_EQ(a.output, c.output) << c.line;
  }
  EXPECT_FALSE(executeInShell("/usr/lib/check_foo -H h -w 1"));
  EXPECT_FALSE(executeInShell("./check_foo -a=1 -b%2,+3@4"));
  EXPECT_TRUE(executeInShell("check_foo"));
  EXPECT_TRUE(executeInShell("../check_foo"));
  EXPECT_TRUE(executeInShell(""));
  for (char c : std::string("!$^&*()~[]\\|{}\";<>?`'")) {
    EXPECT_TRUE(executeInShell(std::string("/x ") + c)) << c;
  }
}

TEST_F(ReadAndExecute, RestrictPath) {
  const std::string d = dir_.path();
  config_.restrictPath = {d + "/"};
  ASSERT_EQ(::symlink("/bin/echo", (d + "/echo").c_str()), 0);
  ASSERT_EQ(::symlink(args_.c_str(), (d + "/args-link").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/linked").c_str()), 0);
  std::string inReal = dir_.Write("real/p", "#!/bin/sh\necho real\n");
  ::chmod(inReal.c_str(), 0755);
  const std::string shellText =
      "command needs the shell (a relative path or shell syntax), which restrict_path does not "
      "allow (worker: test-worker)";
  struct Case {
    std::string line;
    int code;
    std::string output;
  } cases[] = {
      {args_ + " ok", 0, "ok|"},
      {d + "/args-link ok", 0, "ok|"},  // a link to a plugin below the prefix
      {"/bin/echo x", 3, "command contains bad path"},
      {"", 3, "command contains bad path"},
      {"   ", 3, "command contains bad path"},
      {d + "other/args", 3, "command contains bad path"},
      {d + "/../../../../../../../../../bin/echo x", 3, "command contains bad path"},
      {d + "/echo x", 3, "command contains bad path"},  // a link out of the prefix
      {d + "/missing/../../bin/echo x", 3, "command contains bad path"},
      // Run through the shell, whatever their first word.
      {Relative(args_), 3, shellText},
      {args_ + "; /bin/echo x", 3, shellText},
      {args_ + " $(/bin/echo x)", 3, shellText},
      // A plugin that is not there (yet) below the prefix: tried, and reported missing.
      {d + "/missing", 3,
       "UNKNOWN: Return code of 127 is out of bounds. Make sure the plugin you're trying to run "
       "actually exists. (worker: test-worker)"},
  };
  for (const auto& c : cases) {
    auto a = Run(c.line);
    EXPECT_EQ(a.returnCode, c.code) << c.line;
    EXPECT_EQ(a.output, c.output) << c.line;
  }
  // A prefix through a symbolic link names the files it leads to.
  config_.restrictPath = {d + "/linked/"};
  auto a = Run(d + "/linked/p");
  EXPECT_EQ(a.returnCode, 0);
  EXPECT_EQ(a.output, "real");

  std::string resolved;
  EXPECT_TRUE(checkRestrictPath("  \t" + d + "/./args -x", {d + "/"}, &resolved));
  EXPECT_EQ(resolved, args_);
  EXPECT_FALSE(checkRestrictPath("/opt/p/../../bin/sh", {"/opt/p/"}));
  EXPECT_FALSE(checkRestrictPath(d + "x/check", {d + "/"}));
  EXPECT_TRUE(checkRestrictPath("", {}));
}

TEST_F(ReadAndExecute, ACommandWithANulByteIsAStartFailure) {
  LogCapture log;
  struct Case {
    std::string line;
    std::string output;
  } cases[] = {
      {std::string("/bin/echo a\0; /usr/bin/id", 22),
       "UNKNOWN: fork/exec /bin/sh: invalid argument (worker: test-worker)"},
      {std::string("/bin/echo a\0b", 14),
       "UNKNOWN: fork/exec /bin/echo: invalid argument (worker: test-worker)"},
  };
  for (const auto& c : cases) {
    auto a = Run(c.line);
    EXPECT_EQ(a.returnCode, 3);
    EXPECT_EQ(a.output, c.output);
  }
  EXPECT_TRUE(log.contains("[Warn]")) << log.text();
}

// Event handlers and notifications keep what they start on purpose; a check's leftovers are
// killed as soon as it ends.
TEST_F(ReadAndExecute, OnlyHandlersAndNotificationsKeepWhatTheyStart) {
  TestCgroups cg;
  if (!cg.why().empty()) GTEST_SKIP() << cg.why();
  Supervisor::Options opts;
  opts.cgroups = cg.cgroups();
  Supervisor contained(opts);
  int serial = 0;
  for (auto [typ, kept] : {std::pair{"eventhandler", true},
                           {"notification", true},
                           {"service", false},
                           {"host", false}}) {
    std::string mark = testutil::SleepMarker(2000 + ++serial);
    receivedStruct job;
    job.typ = typ;
    job.timeout = 20;
    job.commandLine = Plugin("daemon", "setsid sleep " + mark + " >/dev/null 2>&1 </dev/null &");
    auto a = readAndExecute(job, config_, contained);
    EXPECT_EQ(a.returnCode, 0) << typ << ": " << a.output;
    ASSERT_TRUE(testutil::WaitFor([&] { return contained.children() == 0; })) << typ;
    EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcessesWith(mark) == (kept ? 1 : 0); }))
        << typ;
    testutil::KillProcessesWith(mark);
  }
}

TEST_F(ReadAndExecute, OutputShaping) {
  struct Case {
    std::string body;
    bool showErrors;
    int code;
    std::string output;
  } cases[] = {
      {"printf 'one\\n\\n\\n'", true, 0, "one"},
      {"printf 'one\\ntwo\\n'", true, 0, "one\\ntwo"},
      {"echo out; echo err >&2; exit 2", true, 2, "out\\n[err]"},
      {"echo out; echo err >&2; exit 0", true, 0, "out"},
      {"echo out; echo err >&2; exit 1", false, 1, "out"},
      {"echo out; printf ' \\n' >&2; exit 1", true, 1, "out"},
      {"printf '\\0\\0  out \\r\\n\\0'", true, 0, "out"},
      {"printf 'a\\rb\\r\\n'", true, 0, "a\rb"},
      {"printf '\\342\\200\\203x\\302\\240'", true, 0, "x"},  // Unicode spaces around
      {"echo out; exit 3", true, 3, "out"},
      {"echo out; exit 4", true, 3,
       "CRITICAL: Return code of 4 is out of bounds. (worker: test-worker)\\nout"},
  };
  for (const auto& c : cases) {
    config_.showErrorOutput = c.showErrors;
    auto a = Run(Plugin("p", c.body));
    EXPECT_EQ(a.returnCode, c.code) << c.body;
    EXPECT_EQ(a.output, c.output) << c.body;
  }
}

// Output past the supervisor's cap is marked as cut, each stream where it was cut.
TEST_F(ReadAndExecute, OutputPastTheCapIsMarked) {
  Supervisor::Options opts;
  opts.maxCapture = 1024;
  Supervisor small(opts);
  struct Case {
    std::string body;
    std::string output;
  } cases[] = {
      {"head -c 1024 /dev/zero | tr '\\0' a", std::string(1024, 'a')},
      {"head -c 1025 /dev/zero | tr '\\0' a", std::string(1024, 'a') + "\\n[output cut at 1 KiB]"},
      {"echo out; head -c 5000 /dev/zero | tr '\\0' e >&2; exit 2",
       "out\\n[" + std::string(1024, 'e') + "\\n[output cut at 1 KiB]]"},
  };
  for (const auto& c : cases) {
    receivedStruct job;
    job.typ = "service";
    job.timeout = 20;
    job.commandLine = Plugin("cut", c.body);
    auto a = readAndExecute(job, config_, small);
    EXPECT_EQ(a.output, c.output) << c.body;
  }
}

TEST_F(ReadAndExecute, AbnormalEndings) {
  std::string plain = dir_.Write("plain", "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  const std::string exists =
      "Make sure the plugin you're trying to run actually exists. (worker: test-worker)";
  const std::string executable =
      "Make sure the plugin you're trying to run is executable. (worker: test-worker)";
  struct Case {
    std::string line;
    int code;
    std::string prefix;
    std::string tail;
  } cases[] = {
      {"no_such_plugin_here -v", 2, "CRITICAL: Return code of 127 is out of bounds. " + exists,
       "not found]"},
      {plain + " -v;", 2, "CRITICAL: Return code of 126 is out of bounds. " + executable,
       "Permission denied]"},
      {Plugin("selfkill", "kill -9 $$"), 2,
       "CRITICAL: Return code of 9 is out of bounds. Plugin exited by signal: killed. "
       "(worker: test-worker)",
       ""},
      {dir_.path() + "/missing -v", 3, "UNKNOWN: Return code of 127 is out of bounds. " + exists,
       ""},
      {plain + " -v", 3, "UNKNOWN: Return code of 126 is out of bounds. " + executable, ""},
  };
  for (const auto& c : cases) {
    auto a = Run(c.line);
    EXPECT_EQ(a.returnCode, c.code) << c.line;
    EXPECT_EQ(a.output.rfind(c.prefix, 0), 0u) << c.line << ": " << a.output;
    EXPECT_TRUE(a.output.ends_with(c.tail)) << c.line << ": " << a.output;
  }
}

TEST_F(ReadAndExecute, TimeoutsEndTheWholeGroupAndAreBounded) {
  config_.timeoutReturn = 3;
  LogCapture log(Severity::Info);
  std::string pid1 = dir_.File("stubborn.pid"), pid2 = dir_.File("bg.pid"),
              pid3 = dir_.File("escaped.pid");
  // The descendants in the group would sleep for an hour: only the group's signals end them.
  testutil::MarkedProcesses descendants(testutil::SleepMarker(1));
  const std::string sleep = "sleep " + descendants.marker();
  struct Case {
    std::string line;
    std::string typ;
    std::string output;
    std::string pidFile;
    bool inGroup;
  } cases[] = {
      // Ignores TERM and INT: only the group SIGKILL ends its descendant.
      {Plugin("stubborn", "trap '' TERM INT; " + sleep + " & echo $! > " + pid1 + "; wait"),
       "service", "(Service Check Timed Out On Worker: test-worker)", pid1, true},
      // Exits at once, but a background descendant keeps the output pipe open.
      {Plugin("bg", sleep + " & echo $! > " + pid2 + "; echo started"), "host",
       "(Host Check Timed Out On Worker: test-worker)", pid2, true},
      // A descendant that left the group keeps the pipe: the run is still bounded.
      {Plugin("escape", "setsid sh -c 'echo $$ > " + pid3 + "; exec sleep 60' & exit 0"),
       "eventhandler", "(Check Timed Out On Worker: test-worker)", pid3, false},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto a = Run(c.line, 1, c.typ);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.returnCode, 3) << c.line;
    EXPECT_EQ(a.output, c.output) << c.line;
    EXPECT_LT(took, 1s + 2s + 10s) << c.line;  // a bound against hanging, not a timing
    pid_t pid = 0;
    ASSERT_TRUE(testutil::WaitFor([&] {
      std::ifstream in(c.pidFile);
      return static_cast<bool>(in >> pid) && pid > 0;
    }));
    if (c.inGroup) {
      EXPECT_TRUE(testutil::WaitFor(
          [&] {
            std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
            std::string s;
            std::getline(st, s);
            return s.empty() || s.find(") Z") != std::string::npos;
          },
          30s))
          << c.line;
    } else {
      ::kill(pid, SIGKILL);
    }
  }
  EXPECT_TRUE(log.contains("service check: host1 - svc1 run into timeout after 1 seconds"));
  EXPECT_TRUE(log.contains("host check: host1 run into timeout after 1 seconds"));
  EXPECT_TRUE(log.contains("eventhandler with command " + cases[2].line +
                           " run into timeout after 1 seconds"));
}

std::atomic<double> fakeWallTime{0};

TEST_F(ReadAndExecute, AnswerFieldsAndMaxAge) {
  setWallClock([] { return fakeWallTime.load(); });
  struct Reset {
    ~Reset() { setWallClock(nullptr); }
  } reset;
  config_.maxAge = 10;
  std::string ran = Plugin("ran", "echo ran");
  LogCapture log(Severity::Debug);
  // The clock stands a little past a whole second: answers carry whole seconds.
  fakeWallTime = 1700000000.75;
  for (int age : {10, 11}) {
    receivedStruct job;
    job.typ = "service";
    job.hostName = "host1";
    job.serviceDescription = "svc1";
    job.resultQueue = "results";
    job.coreTime = 1700000000 - age;
    job.commandLine = ran;
    answer a = readAndExecute(job, config_, supervisor_);
    EXPECT_EQ(a.returnCode, 0);
    EXPECT_EQ(a.output, age == 10 ? "ran" : "Could not Start Check In Time") << age;
    EXPECT_EQ(a.hostName, "host1");
    EXPECT_EQ(a.serviceDescription, "svc1");
    EXPECT_EQ(a.resultQueue, "results");
    EXPECT_EQ(a.source, "Tessel Worker @ test-worker");
    EXPECT_EQ(a.active, "active");
    EXPECT_EQ(a.coreStartTime, 1700000000 - age);
    EXPECT_EQ(a.startTime, 1700000000);
    EXPECT_EQ(a.finishTime, 1700000000);
  }
  EXPECT_TRUE(log.contains("worker: readAndExecute: maxAge: job too old\n"));
}

TEST_F(ReadAndExecute, EffectiveTimeLimit) {
  struct Case {
    int64_t job, setting, effective;
  } cases[] = {{0, 0, 60}, {-3, 0, 60}, {0, 7, 7}, {5, 7, 5}, {1, 0, 1}, {0, -1, 60}};
  for (const auto& c : cases) {
    config_.jobTimeout = c.setting;
    receivedStruct job;
    job.typ = "host";
    job.timeout = c.job;
    job.commandLine = "/bin/true";
    auto a = readAndExecute(job, config_, supervisor_);
    EXPECT_EQ(a.returnCode, 0);
    EXPECT_EQ(job.timeout, c.effective) << c.job << " " << c.setting;
  }
}

// A check is ended at its effective time limit (the job's, else the setting's), not later:
// 1900 ms is a bound that a limit one second longer cannot meet, and leaves the right one most
// of a second on a busy machine.
TEST_F(ReadAndExecute, ACheckIsEndedAtItsTimeLimit) {
  struct Case {
    int64_t job, setting;
  } cases[] = {{1, 60}, {0, 1}};
  for (const auto& c : cases) {
    config_.jobTimeout = c.setting;
    auto start = std::chrono::steady_clock::now();
    auto a = Run("/bin/sleep 30", c.job);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.returnCode, 2) << c.job;
    EXPECT_EQ(a.output, "(Service Check Timed Out On Worker: test-worker)") << c.job;
    EXPECT_GE(took, 1s) << c.job;
    EXPECT_LT(took, 1900ms) << c.job;
  }
}

TEST(GetCommandBasename, Cases) {
  struct Case {
    std::string line, name;
  } cases[] = {
      {"A=1 B='x y' /usr/lib/plugins/check_foo -H host", "check_foo"},
      {"A=\"q r\"\tC= ./check_foo -v", "check_foo"},
      {"/usr/lib/plugins/", ""},
      {"check_ping -H x", "check_ping"},
      {"/bin/sh -c 'x y'", "sh"},
      {"A=1", "A=1"},           // no white space after the value: not an assignment
      {"/a/b\tc d", "b\tc"},    // only the space separates the program here
      {"A-B=1 /x/y", "A-B=1"},  // "-" is not part of a name
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getCommandBasename(c.line), c.name) << c.line;
}

TEST_F(ReadAndExecute, PluginCpuTimeIsObservedOnlyWithAnEndpoint) {
  auto count = [](const std::string& family, const std::string& label) -> double {
    for (const auto& f : metricsRegistry()->Collect()) {
      if (f.name != family) continue;
      for (const auto& m : f.metric)
        for (const auto& l : m.label)
          if (l.name == "description" && l.value == label) return m.summary.sample_count;
    }
    return 0;
  };
  const std::string user = "tesselworker_plugin_user_cpu_time_seconds";
  const std::string sys = "tesselworker_plugin_system_cpu_time_seconds";
  std::string burn = Plugin("cpu_probe_plugin", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done");
  Run("FOO=1 " + burn + " -x");
  EXPECT_EQ(count(user, "cpu_probe_plugin"), 0);

  config_.prometheusServer = "127.0.0.1:9";  // only read as "set"; nothing listens here
  Run("FOO=1 " + burn + " -x");
  EXPECT_EQ(count(user, "cpu_probe_plugin"), 1);
  EXPECT_EQ(count(sys, "cpu_probe_plugin"), 1);
  // Timed-out runs are observed as well; refused ones are not.
  Run(Plugin("cpu_probe_plugin", "while :; do :; done") + " -x", 1);
  EXPECT_EQ(count(user, "cpu_probe_plugin"), 2);
  config_.restrictPath = {"/nowhere/"};
  Run(burn);
  EXPECT_EQ(count(user, "cpu_probe_plugin"), 2);
}

TEST_F(ReadAndExecute, StartCheckDeliversTheAnswerOnThePool) {
  receivedStruct job;
  job.typ = "service";
  job.hostName = "host1";
  job.resultQueue = "results";
  // It ends once the test has seen it running.
  job.commandLine =
      Plugin("slow", "while [ ! -e " + dir_.File("gate") + " ]; do sleep 0.05; done; echo late");
  auto config = std::make_shared<configurationStruct>(config_);
  auto check = startCheck(job, config, supervisor_);
  EXPECT_FALSE(check->waitFor(1ms));
  dir_.Write("gate", "");
  std::atomic<bool> done{false};
  answer got;
  std::thread::id where;
  check->then([&](answer a) {
    got = a;
    where = std::this_thread::get_id();
    done = true;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return done.load(); }, 30s));
  EXPECT_EQ(got.output, "late");
  EXPECT_EQ(got.resultQueue, "results");
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_TRUE(check->waitFor(1ms));
  EXPECT_EQ(check->wait().output, "late");

  // A refused job has its answer at once, still delivered on the pool.
  config->restrictPath = {"/nowhere/"};
  auto refused = startCheck(job, config, supervisor_);
  EXPECT_TRUE(refused->waitFor(0ms));
  done = false;
  refused->then([&](answer a) {
    got = a;
    done = true;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return done.load(); }));
  EXPECT_EQ(got.output, "command contains bad path");
}

// A check that the worker's stop ends (the supervisor's endAll) is no timeout: an UNKNOWN that
// says so, marked interrupted, and no timeout line, for a direct run and a watched one alike.
TEST_F(ReadAndExecute, ACheckEndedByTheStopIsInterruptedNotTimedOut) {
  LogCapture log;
  answer direct;
  std::thread runner([&] { direct = Run("/bin/sleep 60", 60); });
  // One more that has exited by itself while what it left behind holds its output: the stop
  // ends the run, but the result is the check's own (given back, it would run again).
  testutil::MarkedProcesses left(testutil::SleepMarker(1));
  answer exited;
  std::thread exitedRunner([&] {
    exited = Run("echo done; /bin/sleep " + left.marker() + " & exit 1", 60, "eventhandler");
  });
  receivedStruct job;
  job.typ = "host";
  job.hostName = "host2";
  job.resultQueue = "results";
  job.commandLine = "/bin/sleep 60";
  auto watched = startCheck(job, std::make_shared<configurationStruct>(config_), supervisor_);
  ASSERT_TRUE(testutil::WaitFor([&] { return supervisor_.children() == 3; }));
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::ProcessesWith("echo done;") == 0; }));
  EXPECT_TRUE(supervisor_.endAll(30s));
  runner.join();
  exitedRunner.join();
  EXPECT_FALSE(exited.interrupted);
  EXPECT_EQ(exited.returnCode, 1);
  EXPECT_EQ(exited.output, "done");
  for (const answer& a : {direct, watched->wait()}) {
    EXPECT_TRUE(a.interrupted);
    EXPECT_EQ(a.returnCode, 3);
    EXPECT_EQ(a.output, "(Check interrupted by worker stop on worker: test-worker)");
  }
  EXPECT_FALSE(log.contains("timeout")) << log.text();
  EXPECT_FALSE(Run("/bin/true").interrupted);
}

}  // namespace
}  // namespace tessel
