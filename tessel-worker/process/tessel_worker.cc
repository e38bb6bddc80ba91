#include "tessel-worker/process/tessel_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "tessel-worker/base/cancelfd.h"
#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/config/configcheck.h"
#include "tessel-worker/config/loader.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/config/tls.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/reload.h"
#include "tessel-worker/pool/services.h"
#include "tessel-worker/process/notify.h"
#include "tessel-worker/process/runcontrol.h"
#include "tessel-worker/results/spool.h"
#include "tessel-worker/supervisor/cgroup.h"

extern char** environ;

namespace tessel {

std::string usageText() {
  struct Section {
    const char* title;
    std::vector<const char*> options;
  };
  static const Section sections[] = {
      {"Basic Settings:",
       {"--debug=<lvl>", "--logmode=<automatic|stdout|syslog|file>", "--logfile=<path>",
        "--debug-result", "--help|-h", "--config=<configfile>", "--server=<server>",
        "--dupserver=<server>"}},
      {"Encryption:", {"--encryption=<yes|no>", "--key=<string>", "--keyfile=<file>"}},
      {"Job Control:",
       {"--hosts", "--services", "--eventhandler", "--notifications", "--hostgroup=<name>",
        "--servicegroup=<name>", "--max-age=<sec>", "--job_timeout=<sec>"}},
      {"Worker Control:",
       {"--min-worker=<nr>", "--max-worker=<nr>", "--idle-timeout=<nr>", "--max-jobs=<nr>",
        "--spawn-rate=<nr>", "--backgrounding-threshold=<sec>", "--load_limit1=load1",
        "--load_limit5=load5", "--load_limit15=load15", "--mem_limit=<percent>",
        "--show_error_output"}},
      {"Worker Development:",
       {"--debug-profiler=<listen address>", "--cpuprofile=<file>", "--memprofile=<file>"}},
      {"Miscellaneous:", {"--workaround_rc_25"}},
  };
  std::string out = "Usage: worker [OPTION]...\n\n";
  out += "Tessel worker executes host- and servicechecks.\n\n";
  for (const auto& sec : sections) {
    out += sec.title;
    out += '\n';
    for (const char* opt : sec.options) {
      std::string line = std::string(7, ' ') + opt;
      // Every option line is filled to 52 columns except the very last one.
      if (std::string(opt) != "--workaround_rc_25" && line.size() < 52) line.resize(52, ' ');
      out += line + '\n';
    }
    out += '\n';
  }
  out += "see README for a detailed explanation of all options.\n\n";
  return out;
}

void printUsage() {
  std::string text = usageText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(3);
}

void printVersion(const configurationStruct& config) {
  std::printf("%s - version %s (Build: %s)\n", config.name.c_str(), kVersion, config.build.c_str());
  std::fflush(stdout);
}

namespace {

[[noreturn]] void exitTwo() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

// The user-signal task: SIGUSR1 and SIGUSR2, each handled with the record the main flow holds
// right now, until its owner stops it (and joins it, at the way out or when a Panic unwinds).
class UserSignalTask {
 public:
  UserSignalTask(std::shared_ptr<SignalChannel> queue, const WorkerServices& services)
      : queue_(std::move(queue)), stop_(1, queue_->sync()), services_(services) {
    thread_ = std::thread([this] { body(); });
  }
  ~UserSignalTask() {
    stop_.TryPut(true);
    thread_.join();
  }
  UserSignalTask(const UserSignalTask&) = delete;
  UserSignalTask& operator=(const UserSignalTask&) = delete;

 private:
  void body() {
    ::pthread_setname_np(::pthread_self(), "usersignals");
    runGuarded([&] {
      for (;;) {
        std::optional<bool> stop;
        std::optional<int> sig;
        if (SelectTake(stop_, stop, *queue_, sig) == 0) return;
        ConfigPtr config = services_.currentConfig();
        if (config) mainSignalHandler(*sig, *config);
      }
    });
  }

  std::shared_ptr<SignalChannel> queue_;
  Channel<bool> stop_;  // shares the queue's lock, so that one wait covers both
  const WorkerServices& services_;
  std::thread thread_;
};

}  // namespace

namespace {

// One run of the main loop from its pool's creation: the pool, the run's control
// (runcontrol.h), which it drives, and the threads and waits of the run. It starts the start-up
// watch (which takes signals during the pool's first probe), the retry task and the shutdown
// task, and joins every one of them that it started on every way out, also when a Panic unwinds
// the main loop: the watch, then the shutdown task, then, once the pool no longer runs, the
// retry task. The start-up watch uses the control and the kept signals until it is joined; all
// else runs on the main loop's thread.
class Run {
 public:
  Run(std::shared_ptr<SignalChannel> signals, int64_t carried)
      : signals_(std::move(signals)),
        exitNotice_(1, signals_->sync()),
        created_(1, signals_->sync()),
        control_(carried) {}
  ~Run() {
    endWatch();
    if (shutdown_.joinable()) shutdown_.join();
    if (pool_) pool_->stopRunning();
    if (retry_.joinable()) retry_.join();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Creates the pool with `create`, handing it the descriptor that ends its first probe. The
  // probe may wait 30 s for each server that drops packets: signals that come meanwhile are
  // taken by the start-up watch and handled, in order, once the pool exists; a stop also ends
  // the probe at once.
  void createPool(const std::function<std::shared_ptr<mainWorker>(int probeCancelFd)>& create) {
    watch_ = std::thread([this] { watchStartUp(); });
    pool_ = create(probeCancel_.get());
    endWatch();
  }

  // Marks the pool running with its open-files figures, starts the retry task and runs until
  // the shutdown is over.
  MainLoopResult run(uint64_t maxOpenFiles, int64_t maxPossibleWorker) {
    pool_->start(maxOpenFiles, maxPossibleWorker);
    startRetry();
    std::optional<RunEvent> event = RunEvent::kStarted;
    while (control_.phase() != RunPhase::kEnded) {
      if (!event) event = next();
      event = carryOut(control_.on(*event));
    }
    result_.state = control_.exitState();
    result_.carried = control_.carriedWorkers(pool_->workerCount());
    result_.carriedSignal = control_.carriedSignal();
    return result_;
  }

 private:
  void watchStartUp() {
    ::pthread_setname_np(::pthread_self(), "startwatch");
    for (;;) {
      std::optional<int> done;
      std::optional<int> sig;
      if (SelectTake(created_, done, *signals_, sig) == 0) return;
      std::optional<RunEvent> event = signalEvent(*sig);
      RunAction a;
      if (event) a = control_.on(*event);
      a.keep = a.keep || !event;  // any other signal too: its handler logs it later
      if (a.keep && std::find(kept_.begin(), kept_.end(), *sig) == kept_.end())
        kept_.push_back(*sig);
      if (a.cancelProbe) probeCancel_.cancel();
      if (a.stopWatching) return;  // later signals wait in the queue for the loop
    }
  }

  void endWatch() {
    if (!watch_.joinable()) return;
    created_.Put(1);  // room for one: never waits, also when the watch has ended
    watch_.join();
  }

  // The end of the pool ends its probe in flight and its pause at once, so the end of a run
  // never waits for an unreachable server.
  void startRetry() {
    retry_ = std::thread([pool = pool_] {
      ::pthread_setname_np(::pthread_self(), "retry");
      runGuarded([&] {
        while (pool->running()) {
          bool changed = pool->RetryFailedConnections();
          // A pass that ends after the pool began to stop restarts nothing: the table may
          // already belong to the next pool.
          if (changed && pool->running()) pool->StopAllWorker(StateGracefulShutdown);
          pool->waitWhileRunning(std::chrono::seconds(3));
        }
      });
    });
  }

  // The next event: a signal kept during the start-up, a signal from the queue (logged by its
  // handler), a tick, or the exit notice. Keep-alives for the service manager's watchdog are
  // sent meanwhile, due at half its timeout, also while the pool shuts down for a restart.
  RunEvent next() {
    auto now = std::chrono::steady_clock::now();
    if (!scheduled_) {
      scheduled_ = true;
      keepAlive_ = watchdogTimeout() / 2;
      nextKeepAlive_ = now;
      nextTick_ = now + std::chrono::seconds(1);
    } else if (tickTaken_) {
      // The next tick is a second after the last one was due, or after its adjustment ran late.
      tickTaken_ = false;
      nextTick_ += std::chrono::seconds(1);
      if (nextTick_ <= now) nextTick_ = now + std::chrono::seconds(1);
    }
    const bool ticking = control_.ticking();
    for (;;) {
      if (keepAlive_.count() > 0 && std::chrono::steady_clock::now() >= nextKeepAlive_) {
        notifyWatchdog();
        nextKeepAlive_ = std::chrono::steady_clock::now() + keepAlive_;
      }
      std::optional<std::chrono::steady_clock::time_point> wake;
      if (ticking) wake = nextTick_;
      if (keepAlive_.count() > 0) wake = wake ? std::min(*wake, nextKeepAlive_) : nextKeepAlive_;
      std::optional<int> sig;
      std::optional<int> notice;
      int from = 0;
      if (!kept_.empty()) {
        sig = kept_.front();
        kept_.pop_front();
      } else {
        from = SelectTakeUntil(*signals_, sig, exitNotice_, notice, wake);
      }
      if (from == 1) return RunEvent::kShutDown;
      if (from < 0) {
        if (!ticking || std::chrono::steady_clock::now() < nextTick_) continue;  // a keep-alive
        tickTaken_ = true;
        return RunEvent::kTick;
      }
      if (auto event = stateEvent(mainSignalHandler(*sig, *pool_->config()))) return *event;
    }
  }

  // Carries out `a` in the order of its fields; the event its outcome makes, if any.
  std::optional<RunEvent> carryOut(const RunAction& a) {
    exitState_.store(control_.exitState());
    if (a.adjustPool) pool_->manageWorkers(*a.adjustPool);
    if (a.notifyReloading) notifyReloading();
    if (a.applyReload) {
      auto [restart, next] = pool_->applyConfigChanges();
      nextRecord_ = next;
      return restart ? RunEvent::kReloadRestarts : RunEvent::kReloadedInPlace;
    }
    if (a.notifyReady) notifyReady();
    if (a.keepNextRecord) result_.next = nextRecord_;
    if (a.tryStopForGood) {
      return pool_->stopForGood() ? RunEvent::kStopTaken : RunEvent::kStopTooLate;
    }
    if (a.notifyStopping) notifyStopping();
    if (a.beginShutdown) beginShutdown();
    if (a.quickStop) pool_->requestQuickStop();
    switch (a.note) {
      case RunNote::kStopCarried:
        LOG_INFO("stop requested late in a restart: the next run stops at once");
        break;
      case RunNote::kReloadCarried:
        LOG_INFO("reload requested during a restart: the next run reloads again");
        break;
      case RunNote::kReloadIgnored:
        LOG_INFO("reload requested during shutdown: ignored");
        break;
      case RunNote::kNone:
        break;
    }
    if (a.endRun) {
      shutdown_.join();
      pool_->stopRunning();
      retry_.join();
    }
    return std::nullopt;
  }

  // The shutdown task stops the pool with the exit state of the moment it reads it, then
  // sends the exit notice.
  void beginShutdown() {
    control_.shutdownBegan(pool_->workerCount());
    shutdown_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "shutdown");
      runGuarded([&] {
        pool_->Shutdown(exitState_.load());
        exitNotice_.Put(1);
      });
    });
  }

  std::shared_ptr<SignalChannel> signals_;
  // Both share the signal queue's lock, so that one wait covers a signal and either of them.
  // The notice has room: the shutdown task never waits for the loop to take it (a loop that a
  // Panic unwinds would never take it, and ~Run joins the task).
  Channel<int> exitNotice_;
  Channel<int> created_;  // the pool exists: the start-up watch ends
  CancelFd probeCancel_;  // readable once a stop has ended the pool's first probe
  RunControl control_;
  std::deque<int> kept_;  // signals taken during the first probe, each once, in order
  std::shared_ptr<mainWorker> pool_;
  std::atomic<MainStateType> exitState_{StateReload};  // read by the shutdown task
  ConfigPtr nextRecord_;                               // the record of the latest reload
  MainLoopResult result_;
  std::thread watch_, retry_, shutdown_;

  bool scheduled_ = false;
  bool tickTaken_ = false;
  std::chrono::microseconds keepAlive_{0};
  std::chrono::steady_clock::time_point nextKeepAlive_, nextTick_;
};

}  // namespace

MainLoopResult mainLoop(ConfigPtr config, std::shared_ptr<SignalChannel> signals,
                        std::shared_ptr<WorkerTable> table, int64_t carried,
                        WorkerServices& services) {
  if (!signals) signals = std::make_shared<SignalChannel>(1);
  setupMainSignalChannel(signals);

  createLogger(*config);
  std::optional<std::string> key = getKey(*config);
  setCipher(createCipher(key, config->encryption));

  const uint64_t maxOpenFiles = getMaxOpenFiles();
  const pid_t pid = ::getpid();
  LOG_INFO(
      "%s - version %s (Build: %s) starting with %d workers (max %d), pid: %d (max open "
      "files: %d)\n",
      config->name, kVersion, config->build, config->minWorker, config->maxWorker, pid,
      maxOpenFiles);

  int64_t possible = 0;
  config = clampToOpenFiles(config, maxOpenFiles, descriptorUse(*config, services.supervisor()),
                            possible);

  Run run(signals, carried);
  run.createPool([&](int probeCancelFd) {
    return mainWorker::newMainWorker(config, key.value_or(""), table, services, probeCancelFd);
  });
  return run.run(maxOpenFiles, possible);
}

void deletePidFile(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());
}

bool checkStalePidFile(const std::string& path) {
  // Not through a link, nor from a FIFO: such a file names no worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  std::string content;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() < 4096)
    content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = content.size();
  while (b < e && isSpace(content[b])) ++b;
  while (e > b && isSpace(content[e - 1])) --e;
  std::string text = content.substr(b, e - b);
  size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.size() == digits) return false;
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  errno = 0;
  long long pid = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  // Zero and negative ids name process groups, never a worker: such a file is stale.
  if (pid <= 0 || pid > INT32_MAX) return true;
  // Our own id names no other worker: in a container the worker is pid 1 on every start, and a
  // file left by the previous one must not block it for good.
  if (pid == ::getpid()) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::fprintf(stderr, "Error: worker already running: %lld\n", pid);
  exitTwo();
}

namespace {

// Writes `content` as the whole pid file: never through a symbolic link and only into a
// regular file (a link planted at the path would have the worker overwrite its target), with
// the missing directory created first (/run/tessel_worker, which only systemd makes otherwise).
Error writePidFile(const std::string& path, const std::string& content) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      if (Error err = createDirectories(dir)) return err;
    }
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0664));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error("open " + path + ": is a symbolic link", ELOOP);
    return pathError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return pathError("truncate", path, errno);
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    return pathError("write", path, errno);
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return Error();
}

}  // namespace

void createPidFile(const std::string& path) {
  if (path.empty() || path == "%PIDFILE%") return;
  if (checkStalePidFile(path))
    std::fprintf(stderr, "Warning: removing stale pidfile %s\n", path.c_str());
  if (Error err = writePidFile(path, std::to_string(::getpid()) + "\n")) {
    std::fprintf(stderr, "Error: Could not write pidfile: %s\n", err.text().c_str());
    exitTwo();
  }
  setPidFilePath(path);
  setFatalPidFilePath(path);
}

namespace {

// The program's name for the copy's /proc/<pid>/comm: the base name of the executable (not
// "exe", the name of the /proc/self/exe link that started it), as pgrep -x and log-rotation
// scripts look for it.
void takeProgramName() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string path(exe, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";  // the program was replaced while it ran
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  std::string name = path.substr(path.rfind('/') + 1);
  if (!name.empty()) ::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

bool gDetachedCopy = false;  // this process is the copy, its start not yet reported

}  // namespace

pid_t daemonize(const std::vector<std::string>& args, int* startFd) {
  if (const char* marker = std::getenv(kDaemonMarker); marker && *marker) {
    ::unsetenv(kDaemonMarker);  // checks started by the copy must not inherit it
    takeProgramName();
    // Standard error is the starter's pipe until the start is reported.
    gDetachedCopy = true;
    setStartupErrorFd(STDERR_FILENO);
    return 0;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kDaemonMarker) + "=1");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = args;
  std::vector<char*> argv;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (startFd && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd == 2 && startFd) {
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (startFd) {
    ::close(pipeFds[1]);
    if (rc == 0) {
      *startFd = pipeFds[0];
    } else {
      ::close(pipeFds[0]);
    }
  }
  return rc == 0 ? pid : -1;
}

int awaitDetachedStart(pid_t copy, int startFd, std::chrono::milliseconds limit) {
  UniqueFd fd(startFd);
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string said;
  bool started = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr,
                   "Error: the detached worker (pid %d) did not finish starting within %lld "
                   "seconds; it was stopped\n",
                   static_cast<int>(copy), static_cast<long long>(limit.count() / 1000));
      ::kill(copy, SIGKILL);
      ::waitpid(copy, nullptr, 0);
      return 2;
    }
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
    // A NUL byte after what the copy said on the way: it has its pid file, log and listeners.
    if (auto nul = said.find('\0'); nul != std::string::npos) {
      said.resize(nul);
      started = true;
      break;
    }
  }
  std::fwrite(said.data(), 1, said.size(), stderr);
  if (started) return 0;
  // The copy ended before it could start; it is our child, so it is reaped here.
  ::waitpid(copy, nullptr, 0);
  if (said.empty()) std::fprintf(stderr, "Error: the detached worker ended while starting\n");
  return 2;
}

void reportDetachedStart() {
  if (!gDetachedCopy) return;
  gDetachedCopy = false;
  setStartupErrorFd(-1);
  (void)!::write(STDERR_FILENO, "", 1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
}

namespace {

CgroupMode cgroupMode(const std::string& setting) {
  if (setting == "yes") return CgroupMode::kYes;
  if (setting == "no") return CgroupMode::kNo;
  return CgroupMode::kAuto;
}

// The cgroups checks run in, set up after the pid file and the log: with check_cgroup=yes the
// worker may not start at all (none then, the error printed and logged).
std::optional<CgroupSetup> containChecks(const configurationStruct& config) {
  CgroupSetup cgroups = setUpCheckCgroups(cgroupMode(config.checkCgroup),
                                          {config.checkMemoryMax, config.checkPidsMax});
  if (!cgroups.error.empty()) {
    std::fprintf(stderr, "Error: %s\n", cgroups.error.c_str());
    LOG_ERROR("%s", cgroups.error);
    return std::nullopt;
  }
  for (const auto& line : cgroups.info) LOG_INFO("%s", line);
  for (const auto& line : cgroups.warnings) LOG_WARN("%s", line);
  return cgroups;
}

// The result spool of `result_spool`, or null with the error printed and logged.
std::shared_ptr<ResultSpool> openSpool(const configurationStruct& config) {
  ResultSpool::Options options;
  options.dir = config.resultSpool;
  options.maxAge = config.resultSpoolMaxAge;
  options.maxSize = config.resultSpoolMaxSize;
  Error err;
  std::shared_ptr<ResultSpool> spool = ResultSpool::open(options, &err);
  if (!spool) {
    std::fprintf(stderr, "Error: %s\n", err.text().c_str());
    LOG_ERROR("%s", err.text());
  }
  return spool;
}

std::string lowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A key where others can read it: in the process list (given on the command line), or in a key
// file that is readable by others.
void warnAboutTheKey(const configurationStruct& config, const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-")) continue;
    while (a.starts_with("-")) a.remove_prefix(1);
    if (lowerAscii(std::string(a.substr(0, a.find('=')))) == "key") {
      LOG_WARN(
          "the key is given on the command line, where the process list shows it to every user "
          "of this host; give it in a key file (keyfile) instead");
      break;
    }
  }
  if (std::string exposed = keyFileExposure(config); !exposed.empty()) LOG_WARN("%s", exposed);
}

// Runs the main loop until a run ends with anything but a reload; the worker table outlives
// the runs, and each run hands the next its queue-worker count and the signal it begins with.
void runUntilStopped(ConfigPtr config, WorkerServices& services) {
  auto table = std::make_shared<WorkerTable>();
  int64_t carried = 0;
  std::shared_ptr<SignalChannel> signals;
  for (;;) {
    MainLoopResult r = mainLoop(config, signals, table, carried, services);
    carried = r.carried;
    if (r.state != StateReload) return;
    if (r.next) config = r.next;
    signals = nullptr;
    if (r.carriedSignal != 0) {
      signals = std::make_shared<SignalChannel>(1);
      signals->TryPut(r.carriedSignal);
    }
  }
}

// The way out after the last run.
void endProcess(WorkerServices& services, const CgroupSetup& cgroups) {
  // No check outlives the process: what still runs after the stop's wait gets the kill
  // sequence now (under systemd KillMode=mixed would do it too, but not by hand or in a
  // container). Its result is not wanted any more.
  if (size_t left = services.supervisor().children(); left > 0) {
    LOG_INFO("ending %d checks that are still running", left);
    services.supervisor().endAll(std::chrono::seconds(5));
  }
  if (size_t spooled = services.results().close(); spooled > 0) {
    LOG_INFO("%d results left in the result spool for the next run", spooled);
  }
  if (int64_t lost = services.results().undelivered(); lost > 0)
    LOG_ERROR("%d results could not be delivered before the end", lost);

  services.closeMetricsListener();
  // The cgroups of checks that still run stay with them.
  if (cgroups.cgroups) cgroups.cgroups->removeIdle();
  LOG_INFO("tessel-worker shutdown complete");
  deletePidFile(pidFilePath());
}

}  // namespace

int Worker(const std::string& build, const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (lowerAscii(args[i]) == "--config-test")
      return configTest(
          build, args, [] { printUsage(); }, printVersion);
  }
  auto [parsed, err] = initConfiguration(
      "tessel_worker", build, [] { printUsage(); }, checkForReasonableConfig, args, printVersion);
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.text().c_str());
    return 2;
  }
  if (std::string e = openFilesError(getMaxOpenFiles()); !e.empty()) {
    std::fprintf(stderr, "Error: %s\n", e.c_str());
    return 2;
  }
  std::vector<std::string> tlsWarnings;
  if (Error e = loadTls(*parsed, &tlsWarnings)) {
    std::fprintf(stderr, "Error: %s\n", e.text().c_str());
    return 2;
  }
  ConfigPtr config = std::move(parsed);
  int code = 0;
  // Outside the guard: a Panic ends the process from inside it, without stopping the services
  // under the threads that use them.
  std::unique_ptr<WorkerServices> services;
  runGuarded([&] {
    if (config->daemon) {
      int startFd = -1;
      pid_t copy = daemonize(args, &startFd);
      if (copy > 0) {
        // The starting process ends once the copy has started, or with its error.
        code = awaitDetachedStart(copy, startFd, kDetachedStartLimit);
        if (code == 0) code = -1;
        return;
      }
      if (copy < 0) std::fprintf(stderr, "Error: unable to start daemon mode");
    }
    // The pid file first: a second instance refused by it touches neither the running
    // worker's log nor the cgroups.
    createPidFile(config->pidfile);
    createLogger(*config);
    for (const auto& line : tlsWarnings) LOG_WARN("%s", line);
    // Before the cgroups: a spool in another worker's hands ends this one here.
    std::shared_ptr<ResultSpool> spool;
    if (!config->resultSpool.empty() && !(spool = openSpool(*config))) {
      deletePidFile(pidFilePath());
      code = 2;
      return;
    }
    std::optional<CgroupSetup> cgroups = containChecks(*config);
    if (!cgroups) {
      deletePidFile(pidFilePath());
      code = 2;
      return;
    }
    if (cgroups->cgroups && cgroups->cgroups->removesRoot()) {
      // Also the ways out that run no destructor remove the worker's own cgroup.
      armCgroupRemoval(cgroups->cgroups->root());
      setExitHook(removeArmedCgroupsNow);
    }
    warnAboutTheKey(*config, args);
    Supervisor::Options supervisorOptions;
    supervisorOptions.cgroups = cgroups->cgroups;
    services = std::make_unique<WorkerServices>(args, supervisorOptions,
                                                UsageTexts{[] { printUsage(); }, printVersion});
    services->setCurrentConfig(config);
    services->results().setSpool(std::move(spool));
    startSignalThread();

    auto userQueue = std::make_shared<SignalChannel>(1);
    setupUsrSignalChannel(userQueue);
    UserSignalTask userSignals(userQueue, *services);

    services->openMetricsListener(*config);
    reportDetachedStart();
    runUntilStopped(config, *services);
    endProcess(*services, *cgroups);
  });
  // The process ends now (main leaves with _Exit). The services are left in place rather than
  // destroyed: queue workers' threads whose stop outlived the wait may still use them.
  (void)services.release();
  return code < 0 ? 0 : code;
}

}  // namespace tessel
