/*
 * Runs the functions that turn the way a job ended into an answer's return code and text, and
 * compares the results word for word. The tests are mostly tables: each row gets a fresh answer,
 * filled with what the job had left, and one call that rewrites it in place. Two tests check the
 * inputs to that step, the signal names and the record made from a wait status. The timeout and
 * process error tests also read the captured log, and the last test needs a child process because
 * the call it makes ends the worker.
 */
#include "tessel-worker/job/outcomes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tessel-worker/testing/log_capture_test_util.h"

// POSIX leaves it to the program to declare this; it hands the test's own environment to the
// spawned shells.
extern char** environ;

namespace tessel {
namespace {

// The identifier shows up in the expected texts as "w1". The timeout code 2 differs from the 3
// expected for process errors, so mixing up the two would show.
configurationStruct config() {
  configurationStruct cfg;
  cfg.identifier = "w1";
  cfg.timeoutReturn = 2;
  return cfg;
}

// Codes 0 and 3 pass untouched, with their output. 126, 127 and a signal become 2, other codes
// above 3 become 3, and the message goes on a line before the output, even when that is empty.
TEST(FixReturnCodes, EveryEnding) {
  struct Case {
    const char* name;
    int returnCode;  // as the runner sets it: the exit status, or -1 after a signal
    // Carries the signal number, which returnCode cannot: with -1 and killedBy(9) the text says
    // "Return code of 9" and the code becomes 2.
    ExitRecord exit;
    std::string output;
    int wantCode;
    std::string wantOutput;
  } cases[] = {
      {"0 stays", 0, ExitRecord::exited(0), "OK", 0, "OK"},
      {"3 stays", 3, ExitRecord::exited(3), "UNKNOWN - x", 3, "UNKNOWN - x"},
      {"4 is out of bounds", 4, ExitRecord::exited(4), "out", 3,
       "CRITICAL: Return code of 4 is out of bounds. (worker: w1)\nout"},
      {"255 is out of bounds", 255, ExitRecord::exited(255), "", 3,
       "CRITICAL: Return code of 255 is out of bounds. (worker: w1)\n"},
      {"126 is not executable", 126, ExitRecord::exited(126), "sh: 1: /x: Permission denied", 2,
       "CRITICAL: Return code of 126 is out of bounds. Make sure the plugin you're trying to run "
       "is executable. (worker: w1)\nsh: 1: /x: Permission denied"},
      {"127 does not exist", 127, ExitRecord::exited(127), "\n[sh: 1: nope: not found]", 2,
       "CRITICAL: Return code of 127 is out of bounds. Make sure the plugin you're trying to run "
       "actually exists. (worker: w1)\n\n[sh: 1: nope: not found]"},
      {"killed by a signal", -1, ExitRecord::killedBy(9), "partial", 2,
       "CRITICAL: Return code of 9 is out of bounds. Plugin exited by signal: killed. "
       "(worker: w1)\npartial"},
      {"signal without description", -1, ExitRecord::killedBy(34), "", 2,
       "CRITICAL: Return code of 34 is out of bounds. Plugin exited by signal: signal 34. "
       "(worker: w1)\n"},
      {"shell reporting a killed program is a plain status", 137, ExitRecord::exited(137), "", 3,
       "CRITICAL: Return code of 137 is out of bounds. (worker: w1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer a;
    a.returnCode = c.returnCode;
    a.output = c.output;
    // Reads the code and output already in the answer, so both must be set first. Newlines stay
    // real here; finishCommand escapes them only after this call.
    fixReturnCodes(a, config(), c.exit);
    EXPECT_EQ(a.returnCode, c.wantCode);
    EXPECT_EQ(a.output, c.wantOutput);
  }
}

TEST(FixReturnCodes, SignalDescriptions) {
  // The position is the signal number, so want[9] is "killed"; an entry added or dropped in the
  // middle shifts all later ones.
  const char* want[32] = {
      "signal 0",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  for (int sig = 0; sig < 32; ++sig) EXPECT_EQ(signalDescription(sig), want[sig]) << sig;
  // 32 is the first number past the table, and -1 must not be used as an index; both fall back to
  // "signal N".
  EXPECT_EQ(signalDescription(32), "signal 32");
  EXPECT_EQ(signalDescription(64), "signal 64");
  EXPECT_EQ(signalDescription(-1), "signal -1");
}

// The record built from a real wait status: a shell that exits 5, and one that kills itself.
TEST(ExitRecord, FromWaitStatusOfRealChildren) {
  // "$$" is the shell's own process ID, so the shell itself dies of the signal and the wait status
  // holds 9, not an exit status of 137.
  struct Case {
    const char* script;
    bool signaled;
    int number;
  } cases[] = {{"exit 5", false, 5}, {"kill -9 $$", true, 9}, {"kill -SEGV $$", true, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
    pid_t pid;
    // posix_spawn returns the error number itself. The assertion stops the test on failure, before
    // waitpid could use an unset pid.
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ExitRecord r = ExitRecord::fromWaitStatus(status);
    EXPECT_EQ(r.signaled, c.signaled);
    EXPECT_EQ(c.signaled ? r.signal : r.status, c.number);
  }
}

// The type is matched with its case: "Service" gets the general text and is logged by its command
// line, just as "eventhandler" is.
TEST(SetTimeoutResult, ByJobType) {
  struct Case {
    std::string typ;
    // Goes into the answer as it is, without the bounds fixReturnCodes applies: 7 stays 7.
    int64_t timeoutReturn;
    std::string wantOutput;
    std::string wantLog;
  } cases[] = {
      {"host", 2, "(Host Check Timed Out On Worker: w1)",
       "host check: web01 run into timeout after 30 seconds"},
      {"service", 3, "(Service Check Timed Out On Worker: w1)",
       "service check: web01 - disk run into timeout after 30 seconds"},
      {"eventhandler", 0, "(Check Timed Out On Worker: w1)",
       "eventhandler with command /bin/sleep 99 run into timeout after 30 seconds"},
      {"Service", 7, "(Check Timed Out On Worker: w1)",
       "Service with command /bin/sleep 99 run into timeout after 30 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typ);
    configurationStruct cfg = config();
    cfg.timeoutReturn = c.timeoutReturn;
    receivedStruct job;
    job.typ = c.typ;
    // Host, service and command are filled in for each type, so the log line shows which of them
    // the type selects.
    job.hostName = "web01";
    job.serviceDescription = "disk";
    job.commandLine = "/bin/sleep 99";
    job.timeout = 30;
    answer a;
    a.returnCode = 0;
    // Must be gone afterwards: the timeout text replaces captured output instead of preceding it.
    a.output = "captured output";
    LogCapture log;
    setTimeoutResult(a, cfg, job);
    EXPECT_EQ(a.returnCode, c.timeoutReturn);
    EXPECT_EQ(a.output, c.wantOutput);
    // Stops before the source line number, so edits to outcomes.cc do not break the test.
    EXPECT_TRUE(log.contains("][Info][outcomes.cc:")) << log.text();
    EXPECT_TRUE(log.contains("] " + c.wantLog + "\n")) << log.text();
  }
}

// The errno picks the text: ENOENT reads as 127, EACCES and EPERM as 126, and the rest show the
// error's own message. The code is 3 throughout, whereas a shell's exit status of 127 gives 2 in
// fixReturnCodes.
TEST(SetProcessErrorResult, Classification) {
  struct Case {
    const char* name;
    ProcessError error;
    std::string wantOutput;
    std::string wantLog;  // empty: nothing is logged
  } cases[] = {
      {"start: no such file", ProcessError::startFailed("/no/such", ENOENT),
       "UNKNOWN: Return code of 127 is out of bounds. Make sure the plugin you're trying to run "
       "actually exists. (worker: w1)",
       ""},
      {"wait: no such file", ProcessError::syscallFailed("wait", ENOENT),
       "UNKNOWN: Return code of 127 is out of bounds. Make sure the plugin you're trying to run "
       "actually exists. (worker: w1)",
       ""},
      {"start: permission denied", ProcessError::startFailed("/etc/passwd", EACCES),
       "UNKNOWN: Return code of 126 is out of bounds. Make sure the plugin you're trying to run "
       "is executable. (worker: w1)",
       ""},
      {"start: operation not permitted", ProcessError::startFailed("/x", EPERM),
       "UNKNOWN: Return code of 126 is out of bounds. Make sure the plugin you're trying to run "
       "is executable. (worker: w1)",
       ""},
      {"start: other errno", ProcessError::startFailed("/x", E2BIG),
       "UNKNOWN: fork/exec /x: argument list too long (worker: w1)", "[Warn][outcomes.cc:"},
      // Only a failed start is fatal for lack of memory or descriptors.
      {"wait: out of memory", ProcessError::syscallFailed("wait", ENOMEM),
       "UNKNOWN: wait: cannot allocate memory (worker: w1)",
       "] system error: wait: cannot allocate memory\n"},
      {"no errno", ProcessError::other("read output: unexpected end"),
       "UNKNOWN: read output: unexpected end (worker: w1)",
       "] system error: read output: unexpected end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer a;
    a.returnCode = 0;
    a.output = "before";
    LogCapture log;
    setProcessErrorResult(a, config(), c.error);
    EXPECT_EQ(a.returnCode, 3);
    EXPECT_EQ(a.output, c.wantOutput);
    // An empty search text would be found in any log, so silence needs an exact comparison.
    if (c.wantLog.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_TRUE(log.contains(c.wantLog)) << log.text();
    }
  }
}

TEST(SetProcessErrorResultDeathTest, StartWithoutDescriptorsOrMemoryEndsTheWorker) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int err : {EMFILE, ENOMEM}) {
    ProcessError error = ProcessError::startFailed("/usr/lib/plugins/check_foo", err);
    // The child's stderr is what gets matched, so the log is sent there. The pattern ends in a
    // newline and "$", so the fatal line must be the last output: a call that came back would add
    // "returned" after it.
    EXPECT_EXIT(
        {
          setLogDestinationForTest(STDERR_FILENO, Severity::Trace);
          answer a;
          setProcessErrorResult(a, config(), error);
          std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(1),
        "\\]\\[Fatal\\]\\[outcomes\\.cc:[0-9]+\\] system error, bailing out to prevent false "
        "positives: fork/exec /usr/lib/plugins/check_foo: " +
            errnoText(err) + "\n$");
  }
}

}  // namespace
}  // namespace tessel
