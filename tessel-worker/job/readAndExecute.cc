#include "tessel-worker/job/readAndExecute.h"

#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tessel-worker/base/duration.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/jobmetrics.h"
#include "tessel-worker/metrics/prometheus.h"

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;

// Length of the white-space character that starts at s[i]: the ASCII ones and the Unicode
// White_Space characters in UTF-8; 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;                                                 // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, 0 when there is none.
size_t spaceBefore(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (spaceAt(s, s.size() - len) == len) return len;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t n;
  while (!s.empty() && (n = spaceAt(s, 0)) > 0) s.remove_prefix(n);
  while (!s.empty() && (n = spaceBefore(s)) > 0) s.remove_suffix(n);
  return s;
}

std::string_view trimBytes(std::string_view s, std::string_view bytes) {
  auto first = s.find_first_not_of(bytes);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(bytes);
  return s.substr(first, last - first + 1);
}

// Zero bytes, then white space, off both ends.
std::string_view trimOutput(std::string_view s) {
  return trimSpace(trimBytes(s, std::string_view("\0", 1)));
}

// The words of a command line, split at runs of white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    while (i < s.size() && (n = spaceAt(s, i)) > 0) i += n;
    size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// `path` made absolute with every ".", ".." and symbolic link resolved; a file that does not
// exist (yet) is resolved through its directory. Empty when even that cannot be resolved.
std::string resolvedPath(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  const auto slash = path.rfind('/');
  if (errno != ENOENT || slash == std::string::npos) return "";
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  std::string dir = resolvedPath(slash == 0 ? "/" : path.substr(0, slash));
  if (dir.empty()) return "";
  return (dir == "/" ? "" : dir) + "/" + name;
}

std::atomic<WallClock> gWallClock{nullptr};

double wholeSecondsNow() {
  if (WallClock clock = gWallClock.load(std::memory_order_relaxed)) return std::floor(clock());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The wall clock with its fraction, for the wait of a job since its core_time.
double secondsNow() {
  if (WallClock clock = gWallClock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Step 1 of a run: the answer before anything has run.
answer newAnswer(const receivedStruct& received, const configurationStruct& config) {
  answer result;
  result.startTime = wholeSecondsNow();
  result.source = "Tessel Worker @ " + config.identifier;
  result.active = "active";
  result.hostName = received.hostName;
  result.coreStartTime = received.coreTime;
  result.returnCode = 0;
  return result;
}

bool tooOld(const answer& result, const receivedStruct& received,
            const configurationStruct& config) {
  if (config.maxAge > 0 &&
      result.startTime - received.coreTime > static_cast<double>(config.maxAge)) {
    LOG_DEBUG("worker: readAndExecute: maxAge: job too old");
    return true;
  }
  return false;
}

int64_t effectiveTimeout(int64_t jobTimeout, int64_t configTimeout) {
  if (jobTimeout >= 1) return jobTimeout;
  if (configTimeout >= 1) return configTimeout;
  return 60;
}

// The first steps of a run: the answer before anything has run, and the job's time limit.
// False when the job is too old to run (the answer then says so).
bool openRun(answer& result, receivedStruct& received, const configurationStruct& config) {
  if (received.coreTime > 0) observeJobWait(secondsNow() - received.coreTime);
  result = newAnswer(received, config);
  if (tooOld(result, received, config)) {
    result.output = "Could not Start Check In Time";
    return false;
  }
  received.timeout = effectiveTimeout(received.timeout, config.jobTimeout);
  return true;
}

// The last step of a run: what the answer takes over from the job once it is over.
void closeAnswer(answer& result, const receivedStruct& received) {
  if (!received.serviceDescription.empty()) result.serviceDescription = received.serviceDescription;
  result.finishTime = wholeSecondsNow();
  result.resultQueue = received.resultQueue;
}

// executeCommand up to the start of the child. Null when nothing was started (the answer then
// holds the result); `program` receives the program path. The calling thread follows the child
// for `followFor` before the supervisor's loop takes it over.
std::shared_ptr<ProcessRun> startCommand(answer& result, const receivedStruct& received,
                                         const configurationStruct& config, Supervisor& supervisor,
                                         std::string* program,
                                         std::chrono::milliseconds followFor) {
  result.returnCode = 3;
  const std::string& cmd = received.commandLine;
  const bool shell = executeInShell(cmd);
  // No argument can carry a NUL byte: the command cannot be started as it was given, and cut
  // at the NUL it would be another command.
  if (const size_t nul = cmd.find('\0'); nul != std::string::npos) {
    auto words = fields(std::string_view(cmd).substr(0, nul));
    const std::string path = shell ? "/bin/sh" : words.empty() ? std::string() : words.front();
    setProcessErrorResult(result, config, ProcessError::startFailed(path, EINVAL));
    return nullptr;
  }
  ProcessRequest req;
  if (!config.restrictPath.empty()) {
    if (fields(cmd).empty() || !shell) {
      // The program itself, with every ".." and symbolic link resolved, is what is checked,
      // and what runs.
      if (!checkRestrictPath(cmd, config.restrictPath, &req.program)) {
        result.output = "command contains bad path";
        return nullptr;
      }
    } else {
      // What the shell would run is beyond any prefix test.
      result.output = fmt::format(
          "command needs the shell (a relative path or shell syntax), which restrict_path does "
          "not allow (worker: {})",
          config.identifier);
      return nullptr;
    }
  }
  req.timeLimit = boundedSeconds(received.timeout);
  // An event handler or a notification may start what is to outlive it (a daemon restarted with
  // setsid or nohup): only a check's leftovers are killed when it ends.
  req.keepLeftovers = received.typ == "eventhandler" || received.typ == "notification";
  if (shell) {
    req.argv = {"/bin/sh", "-c", cmd};
  } else {
    req.argv = fields(cmd);
  }
  setSysProcAttr(req);
  *program = req.argv.front();
  return supervisor.follow(req, followFor);
}

// What the check's cgroup tells: its peak memory, and the processes it left that were killed.
void noteContainment(const receivedStruct& received, const configurationStruct& config,
                     const ProcessResult& r) {
  if (r.memoryPeak < 0 && r.leftoverProcesses == 0) return;
  std::string label = getCommandBasename(received.commandLine);
  if (r.memoryPeak >= 0 && !config.prometheusServer.empty()) {
    observePluginMemoryPeak(label, static_cast<double>(r.memoryPeak));
  }
  if (r.leftoverProcesses > 0 && r.leftoversKept) {
    LOG_DEBUG("%s %s (pid %d) left %d processes running; they run on in its cgroup", received.typ,
              received.commandLine, r.pid, r.leftoverProcesses);
  } else if (r.leftoverProcesses > 0) {
    LOG_DEBUG("check %s (pid %d) left %d processes running; killed them with its cgroup",
              received.commandLine, r.pid, r.leftoverProcesses);
    countLeftoverKill(label);
  }
}

// What follows a stream that went on past the supervisor's cap, so that nobody takes the
// output for all there was.
std::string cutMarker(size_t capture) {
  constexpr size_t kMiB = size_t{1} << 20, kKiB = size_t{1} << 10;
  if (capture % kMiB == 0) return fmt::format("[output cut at {} MiB]", capture / kMiB);
  if (capture % kKiB == 0) return fmt::format("[output cut at {} KiB]", capture / kKiB);
  return fmt::format("[output cut at {} bytes]", capture);
}

// executeCommand after the child has ended: steps 8 to 15. `started` is when the command was
// handed to the supervisor.
void finishCommand(answer& result, const receivedStruct& received,
                   const configurationStruct& config, const ProcessResult& r,
                   const std::string& program, Clock::time_point started) {
  if (!r.started) {
    setProcessErrorResult(result, config, ProcessError::startFailed(program, r.startErrno));
    return;
  }
  // Neither a timeout nor a result of the check's own: the worker is going. One that had exited
  // by itself (its output still held by what it left behind) has its result, and keeps it.
  if (r.stopped && !r.exited) {
    setInterruptedResult(result, config);
    return;
  }
  observeCheckDuration(received.typ, std::chrono::duration<double>(Clock::now() - started).count());
  if (r.timedOut) countCheckTimeout(received.typ);
  bool ended = r.exited || r.termSignal != 0;
  // No exit status: the wait failed, or a timed-out child never went away.
  if (!ended && !r.timedOut) {
    setProcessErrorResult(result, config, ProcessError::syscallFailed("wait", r.waitErrno));
    return;
  }
  ExitRecord rec = r.exited ? ExitRecord::exited(r.exitStatus) : ExitRecord::killedBy(r.termSignal);
  rec.userTime = r.userTime;
  rec.systemTime = r.systemTime;
  if (ended && !config.prometheusServer.empty()) {
    prometheusUserAndSystemTime(received.commandLine, rec);
  }
  noteContainment(received, config, r);
  if (r.timedOut) {
    setTimeoutResult(result, config, received);
    return;
  }
  if (r.memoryLimitHit && r.termSignal == SIGKILL) {
    setMemoryLimitResult(result, config);
    return;
  }
  result.returnCode = r.exited ? r.exitStatus : -1;
  std::string output(trimOutput(r.stdoutData));
  if (r.stdoutCut) output += "\n" + cutMarker(r.capture);
  if (config.showErrorOutput && result.returnCode != 0) {
    std::string err(trimOutput(r.stderrData));
    if (r.stderrCut) err += "\n" + cutMarker(r.capture);
    if (!err.empty()) output += "\n[" + err + "]";
  }
  result.output = std::move(output);
  fixReturnCodes(result, config, rec);
  std::string_view trimmed = trimBytes(result.output, "\r\n");
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  result.output = std::move(out);
}

}  // namespace

void setWallClock(WallClock clock) { gWallClock.store(clock, std::memory_order_relaxed); }

answer readAndExecute(receivedStruct& received, const configurationStruct& config,
                      Supervisor& supervisor) {
  answer result;
  if (openRun(result, received, config)) executeCommand(result, received, config, supervisor);
  closeAnswer(result, received);
  return result;
}

void executeCommand(answer& result, receivedStruct& received, const configurationStruct& config,
                    Supervisor& supervisor) {
  std::string program;
  const auto started = Clock::now();
  // The caller waits for the whole run: follow it here up to its time limit.
  auto run = startCommand(result, received, config, supervisor, &program,
                          std::chrono::milliseconds::max());
  if (run) finishCommand(result, received, config, run->wait(), program, started);
}

bool checkRestrictPath(std::string_view commandLine, const std::vector<std::string>& prefixes,
                       std::string* resolved) {
  if (prefixes.empty()) return true;
  auto words = fields(commandLine);
  if (words.empty()) return false;
  std::string program = resolvedPath(words.front());
  if (program.empty()) return false;
  auto below = [&](const std::string& prefix) {
    return program.compare(0, prefix.size(), prefix) == 0;
  };
  for (const std::string& p : prefixes) {
    if (p.empty()) continue;
    // The prefix as written, and resolved as well (a prefix through a symbolic link, such as
    // /lib on a merged /usr, names the same files).
    std::string real = resolvedPath(p);
    if (!real.empty() && p.back() == '/' && real.back() != '/') real += '/';
    if (below(p) || (!real.empty() && below(real))) {
      if (resolved) *resolved = program;
      return true;
    }
  }
  return false;
}

bool executeInShell(std::string_view commandLine) {
  if (!commandLine.starts_with("/") && !commandLine.starts_with("./")) return true;
  return commandLine.find_first_of("!$^&*()~[]\\|{}\";<>?`'") != std::string_view::npos;
}

std::string getCommandBasename(std::string_view commandLine) {
  static const RE2 assignment(R"re(^[A-Za-z0-9_]+=("[^"]*"|'[^']*'|[^\s]*)\s+)re");
  std::string cmd(commandLine);
  while (RE2::Replace(&cmd, assignment, "")) {
  }
  std::string word = cmd.substr(0, cmd.find(' '));
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

void setSysProcAttr(ProcessRequest& request) { request.newProcessGroup = true; }

void prometheusUserAndSystemTime(const std::string& commandLine, const ExitRecord& exit) {
  observePluginCpuTime(getCommandBasename(commandLine), exit.userTime, exit.systemTime);
}

std::shared_ptr<RunningCheck> startCheck(receivedStruct received, ConfigPtr config,
                                         Supervisor& supervisor,
                                         std::chrono::milliseconds followFor) {
  std::shared_ptr<RunningCheck> check(new RunningCheck(supervisor));
  check->received_ = std::move(received);
  check->config_ = std::move(config);
  if (openRun(check->result_, check->received_, *check->config_)) {
    check->started_ = Clock::now();
    check->run_ = startCommand(check->result_, check->received_, *check->config_, supervisor,
                               &check->program_, followFor);
  }
  return check;
}

answer RunningCheck::finish() {
  // A plain lock, not call_once: the C library's once wakes futex waiters unconditionally,
  // a system call for every check.
  std::lock_guard lock(finishMu_);
  if (!finished_) {
    if (run_) finishCommand(result_, received_, *config_, run_->wait(), program_, started_);
    closeAnswer(result_, received_);
    finished_ = true;
  }
  return result_;
}

bool RunningCheck::waitFor(std::chrono::milliseconds d) { return !run_ || run_->waitFor(d); }

answer RunningCheck::wait() { return finish(); }

void RunningCheck::then(std::function<void(answer)> fn) {
  auto self = shared_from_this();
  if (!run_) {
    supervisor_.post([self, fn = std::move(fn)] { fn(self->finish()); });
    return;
  }
  run_->then([self, fn = std::move(fn)](const ProcessResult&) { fn(self->finish()); });
}

}  // namespace tessel
