// Turning every way a check command can end into a plugin result: exit statuses outside 0..3,
// endings by signal, timeouts and failures to start or wait for the child. The check runner
// calls these in the task that runs the job; they touch only the answer they are given (and
// the log), so any number may run at once.
//
// How the runner uses them, after filling `returnCode` (exit status, or -1 after a signal) and
// `output`:
//   start failed   -> setProcessErrorResult(ans, cfg, ProcessError::startFailed(path, errno))
//   wait failed    -> setProcessErrorResult(ans, cfg, ProcessError::syscallFailed("wait", errno))
//   deadline hit   -> setTimeoutResult(ans, cfg, job)
//   worker stops   -> setInterruptedResult(ans, cfg)
//   normal ending  -> fixReturnCodes(ans, cfg, ExitRecord::exited(status) or ::killedBy(signal))
#pragma once

#include <string>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/job/answer.h"
#include "tessel-worker/job/receivedStruct.h"

namespace tessel {

// How the child ended: exited with a status, or ended by a signal. CPU times are carried along
// for the plugin CPU-time metrics.
struct ExitRecord {
  bool signaled = false;  // true: ended by `signal`; false: exited with `status`
  int status = 0;         // exit status 0..255 when !signaled
  int signal = 0;         // signal number when signaled
  double userTime = 0;    // child's user CPU seconds (descendants it waited for included)
  double systemTime = 0;  // child's system CPU seconds

  static ExitRecord exited(int status);
  static ExitRecord killedBy(int signal);
  // From a waitpid()/wait4() status that reports a termination (WIFEXITED or WIFSIGNALED).
  static ExitRecord fromWaitStatus(int waitStatus);
};

// Why starting or waiting for the child failed.
struct ProcessError {
  int sysErrno = 0;            // the system error behind the failure, 0 when none
  bool pathOperation = false;  // the failed operation worked on a path (starting the program)
  std::string text;            // full text, e.g. "fork/exec /x: no such file or directory"

  // Starting `path` failed with `err`: "fork/exec <path>: <errnoText(err)>".
  static ProcessError startFailed(const std::string& path, int err);
  // A system call on no path failed with `err`: "<call>: <errnoText(err)>".
  static ProcessError syscallFailed(const std::string& call, int err);
  // Anything else, with its own text and no system error.
  static ProcessError other(std::string text);
};

// "hangup", "killed", ... for Linux signal numbers 1..31; "signal N" for any other number.
std::string signalDescription(int signal);

// Judges `returnCode` after a normal ending: 0..3 stay as they are; otherwise a message naming
// the worker goes in front of `output` ("message\nprevious output") and the code becomes 2
// (exit status 126 or 127, or ended by a signal) or 3 (any other status).
void fixReturnCodes(answer& result, const configurationStruct& configuration,
                    const ExitRecord& exit);

// After the deadline: code = timeout_return, output replaced by the timeout text for the job's
// type, and the timeout logged at Info. `job.timeout` must hold the effective limit.
void setTimeoutResult(answer& result, const configurationStruct& configuration,
                      const receivedStruct& job);

// A check whose main process the kernel killed for its cgroup's memory limit: code 2 (as for a
// plugin ended by a signal) and a text that names the limit and the worker.
void setMemoryLimitResult(answer& result, const configurationStruct& configuration);

// A check that the worker's stop ended: code 3 (UNKNOWN) and a text that says so and names the
// worker; marked interrupted, so that a job still in hand is given back instead.
void setInterruptedResult(answer& result, const configurationStruct& configuration);

// After a failed start or wait: code 3 and an UNKNOWN text. A start that failed for lack of
// descriptors or memory (EMFILE, ENOMEM) logs at Fatal and ends the process with status 1
// instead of returning, so that no false result is sent.
void setProcessErrorResult(answer& result, const configurationStruct& configuration,
                           const ProcessError& error);

}  // namespace tessel
