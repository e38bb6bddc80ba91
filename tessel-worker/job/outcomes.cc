/*
 * Translates the ways a check can end into a return code and an output text that names the worker.
 * ExitRecord and ProcessError carry the raw facts, built by their factory functions; the result
 * functions then read them and overwrite the answer. fixReturnCodes keeps the plugin's output
 * behind its message, while the others replace it. Nothing is shared between calls apart from the
 * log.
 */
#include "tessel-worker/job/outcomes.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "tessel-worker/base/bytesize.h"
#include "tessel-worker/config/logger.h"

namespace tessel {

ExitRecord ExitRecord::exited(int status) {
  ExitRecord r;
  r.status = status;
  return r;
}

ExitRecord ExitRecord::killedBy(int signal) {
  ExitRecord r;
  r.signaled = true;
  r.signal = signal;
  return r;
}

// WEXITSTATUS means something only for a normal exit, so the signal case has to be ruled out
// first.
ExitRecord ExitRecord::fromWaitStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return killedBy(WTERMSIG(waitStatus));
  return exited(WEXITSTATUS(waitStatus));
}

// The `true` marks a failed start, which setProcessErrorResult needs to tell a shortage that hits
// every check from a failed wait.
ProcessError ProcessError::startFailed(const std::string& path, int err) {
  return ProcessError{err, true, fmt::format("fork/exec {}: {}", path, errnoText(err))};
}

ProcessError ProcessError::syscallFailed(const std::string& call, int err) {
  return ProcessError{err, false, fmt::format("{}: {}", call, errnoText(err))};
}

ProcessError ProcessError::other(std::string text) {
  return ProcessError{0, false, std::move(text)};
}

// The table index is the signal number itself, so the order of entries must not change. Entry 0 is
// null and is kept out of reach by the range test.
std::string signalDescription(int signal) {
  static constexpr const char* kNames[32] = {
      nullptr,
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
  if (signal > 0 && signal < 32) return kNames[signal];
  return fmt::format("signal {}", signal);
}

// Looks at `exit` only if the code is outside 0..3, so a signal is noticed because the runner
// passes -1 for it. The signal message then shows the signal number instead: after signal 9 it
// reads "Return code of 9" and "killed". Each message is built before the code is overwritten,
// since it quotes the old one.
void fixReturnCodes(answer& result, const configurationStruct& configuration,
                    const ExitRecord& exit) {
  if (result.returnCode >= 0 && result.returnCode <= 3) return;
  std::string message;
  if (exit.signaled) {
    message = fmt::format(
        "CRITICAL: Return code of {} is out of bounds. Plugin exited by signal: {}. (worker: {})",
        exit.signal, signalDescription(exit.signal), configuration.identifier);
    result.returnCode = 2;
  } else if (result.returnCode == 126) {
    message = fmt::format(
        "CRITICAL: Return code of {} is out of bounds. Make sure the plugin you're trying to run "
        "is executable. (worker: {})",
        result.returnCode, configuration.identifier);
    result.returnCode = 2;
  } else if (result.returnCode == 127) {
    message = fmt::format(
        "CRITICAL: Return code of {} is out of bounds. Make sure the plugin you're trying to run "
        "actually exists. (worker: {})",
        result.returnCode, configuration.identifier);
    result.returnCode = 2;
  } else {
    message = fmt::format("CRITICAL: Return code of {} is out of bounds. (worker: {})",
                          result.returnCode, configuration.identifier);
    // Any other status, say 42, becomes 3, although its text starts with "CRITICAL" as well.
    result.returnCode = 3;
  }
  result.output = message + "\n" + result.output;
}

void setTimeoutResult(answer& result, const configurationStruct& configuration,
                      const receivedStruct& job) {
  // The code is the configured one for every job type; the type selects just the log line and the
  // text.
  result.returnCode = static_cast<int>(configuration.timeoutReturn);
  if (job.typ == "host") {
    LOG_INFO("host check: %s run into timeout after %d seconds", job.hostName, job.timeout);
    result.output = fmt::format("(Host Check Timed Out On Worker: {})", configuration.identifier);
  } else if (job.typ == "service") {
    LOG_INFO("service check: %s - %s run into timeout after %d seconds", job.hostName,
             job.serviceDescription, job.timeout);
    result.output =
        fmt::format("(Service Check Timed Out On Worker: {})", configuration.identifier);
  } else {
    LOG_INFO("%s with command %s run into timeout after %d seconds", job.typ, job.commandLine,
             job.timeout);
    result.output = fmt::format("(Check Timed Out On Worker: {})", configuration.identifier);
  }
}

void setMemoryLimitResult(answer& result, const configurationStruct& configuration) {
  result.returnCode = 2;
  // The blank belongs to the amount, so that without a positive limit the text closes up to
  // "memory limit reached".
  std::string limit =
      configuration.checkMemoryMax > 0 ? " " + formatBytes(configuration.checkMemoryMax) : "";
  result.output = fmt::format("(Check killed: memory limit{} reached on worker: {})", limit,
                              configuration.identifier);
}

void setInterruptedResult(answer& result, const configurationStruct& configuration) {
  result.returnCode = 3;
  result.output =
      fmt::format("(Check interrupted by worker stop on worker: {})", configuration.identifier);
  result.interrupted = true;
}

// The error number decides, in this order: a missing program, missing permission, a shortage at
// start, then everything else. The first two return early with a fixed text and no log line, while
// the last one logs a warning and quotes the error text.
void setProcessErrorResult(answer& result, const configurationStruct& configuration,
                           const ProcessError& error) {
  result.returnCode = 3;
  const int err = error.sysErrno;
  if (err == ENOENT) {
    result.output = fmt::format(
        "UNKNOWN: Return code of 127 is out of bounds. Make sure the plugin you're trying to run "
        "actually exists. (worker: {})",
        configuration.identifier);
    return;
  }
  if (err == EACCES || err == EPERM) {
    result.output = fmt::format(
        "UNKNOWN: Return code of 126 is out of bounds. Make sure the plugin you're trying to run "
        "is executable. (worker: {})",
        configuration.identifier);
    return;
  }
  // Without `pathOperation`, the same error numbers fall through to the ordinary UNKNOWN result,
  // so a failed wait does not end the worker.
  if (error.pathOperation && (err == EMFILE || err == ENOMEM)) {
    // Every further check would fail the same way and report false problems: stop at once.
    LOG_FATAL("system error, bailing out to prevent false positives: %s", error.text);
  }
  LOG_WARN("system error: %s", error.text);
  result.output = fmt::format("UNKNOWN: {} (worker: {})", error.text, configuration.identifier);
}

}  // namespace tessel
