// Running one check: a received job in, one answer out. The age test, the effective time
// limit, the path restriction, the choice between "/bin/sh -c" and a direct start, the child
// in its own process group under the process supervisor, and the shaping of exit status and
// output into the answer (abnormal endings through the outcome functions).
//
// The child runs under the process supervisor handed in (the one of the worker's services).
//
// Threads: readAndExecute runs on the thread that handles the job and blocks it until the
// check has ended; startCheck does not block, and its answer can be awaited with a periodic
// tick or handed to a continuation on the supervisor's completion pool. Runs share nothing
// but the read-only configuration, the supervisor and the metrics.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/job/answer.h"
#include "tessel-worker/job/outcomes.h"
#include "tessel-worker/job/receivedStruct.h"
#include "tessel-worker/supervisor/supervisor.h"

namespace tessel {

// The clock that stamps answers and ages jobs: seconds since the Unix epoch, cut to whole
// seconds by the caller. Null (the default) is the system clock; tests set their own before
// any run. Any thread.
using WallClock = double (*)();
void setWallClock(WallClock clock);

// Runs the job and returns its answer; never fails (every failure is a result). Writes the
// effective time limit back into `received.timeout`.
answer readAndExecute(receivedStruct& received, const configurationStruct& config,
                      Supervisor& supervisor);

// Runs the job's command line and fills `returnCode` and `output` of `result`.
void executeCommand(answer& result, receivedStruct& received, const configurationStruct& config,
                    Supervisor& supervisor);

// True when the command line may run: no prefixes, or its program (the first word, resolved:
// no "..", no symbolic link, also for a file that does not exist yet) starts with one of them,
// as written or resolved. The resolved program goes to `*resolved` when it may run.
bool checkRestrictPath(std::string_view commandLine, const std::vector<std::string>& prefixes,
                       std::string* resolved = nullptr);

// True when the command line must go through "/bin/sh" "-c".
bool executeInShell(std::string_view commandLine);

// The program's base name, the label of the plugin CPU-time metrics.
std::string getCommandBasename(std::string_view commandLine);

// Marks the child to be started as the leader of a new process group.
void setSysProcAttr(ProcessRequest& request);

// Observes the child's user and system CPU time under the command's base name.
void prometheusUserAndSystemTime(const std::string& commandLine, const ExitRecord& exit);

// A check started without waiting for it. The answer is built once the child has ended.
class RunningCheck : public std::enable_shared_from_this<RunningCheck> {
 public:
  // Waits at most `d`; true when the check has ended.
  bool waitFor(std::chrono::milliseconds d);
  // Blocks until the end and returns the answer.
  answer wait();
  // Calls `fn` with the answer on the completion pool (never on the caller's thread).
  void then(std::function<void(answer)> fn);

 private:
  friend std::shared_ptr<RunningCheck> startCheck(receivedStruct received, ConfigPtr config,
                                                  Supervisor& supervisor,
                                                  std::chrono::milliseconds followFor);
  explicit RunningCheck(Supervisor& supervisor) : supervisor_(supervisor) {}
  answer finish();

  Supervisor& supervisor_;
  receivedStruct received_;
  ConfigPtr config_;
  answer result_;
  std::shared_ptr<ProcessRun> run_;  // null when nothing was started
  std::chrono::steady_clock::time_point started_;
  std::string program_;
  std::mutex finishMu_;
  bool finished_ = false;  // guarded by finishMu_
};

// readAndExecute without blocking for longer than `followFor`: the job is refused or started
// now, and the calling thread follows the child for up to `followFor` (a check that ends in
// that time is over on return).
std::shared_ptr<RunningCheck> startCheck(receivedStruct received, ConfigPtr config,
                                         Supervisor& supervisor,
                                         std::chrono::milliseconds followFor = {});

}  // namespace tessel
