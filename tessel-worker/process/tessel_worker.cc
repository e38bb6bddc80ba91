#include "tessel-worker/process/tessel_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/reload.h"
#include "tessel-worker/pool/services.h"
#include "tessel-worker/process/notify.h"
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

ConfigPtr clampToOpenFiles(ConfigPtr config, uint64_t maxOpenFiles, int64_t& possible) {
  if (maxOpenFiles == 0) {
    // The limit could not be read (already logged): no clamp, and no room for backgrounding.
    possible = config->maxWorker;
    return config;
  }
  OpenFilesBound bound = openFilesBound(config->maxWorker, maxOpenFiles);
  possible = bound.maxPossibleWorker;
  if (maxOpenFiles >= bound.required) return config;
  auto clamped = std::make_shared<configurationStruct>(*config);
  clamped->maxWorker = bound.maxPossibleWorker;
  LOG_WARN(
      "current max worker setting (%d) requires open files ulimit of at least %d, current value "
      "is %d. Setting max worker limit to %d",
      config->maxWorker, bound.required, maxOpenFiles, clamped->maxWorker);
  return clamped;
}

MainLoopResult mainLoop(ConfigPtr config, std::shared_ptr<SignalChannel> signals,
                        std::shared_ptr<WorkerTable> table, int64_t carried,
                        WorkerServices& services) {
  std::atomic<MainStateType> exitState{StateReload};
  if (!signals) signals = std::make_shared<SignalChannel>(1);
  // The exit notice shares the signal queue's lock so that one wait covers both.
  Channel<int> exitNotice(0, signals->sync());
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
  config = clampToOpenFiles(config, maxOpenFiles, possible);

  std::shared_ptr<mainWorker> pool;

  // The pool's first probe may wait 30 s for each server that drops packets. Signals that come
  // meanwhile are taken here and handled, in order, once the pool exists; a stop also ends the
  // probe at once.
  std::deque<int> early;
  {
    UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Channel<int> created(1, signals->sync());
    std::thread watcher([&] {
      ::pthread_setname_np(::pthread_self(), "startwatch");
      for (;;) {
        std::optional<int> done;
        std::optional<int> sig;
        if (SelectTake(created, done, *signals, sig) == 0) return;
        if (std::find(early.begin(), early.end(), *sig) == early.end()) early.push_back(*sig);
        if (*sig == SIGINT || *sig == SIGTERM) {
          uint64_t one = 1;
          if (cancel.valid()) (void)!::write(cancel.get(), &one, sizeof one);
          return;  // later signals wait in the queue for the loop
        }
      }
    });
    struct WatchEnd {
      Channel<int>& created;
      std::thread& watcher;
      ~WatchEnd() {
        created.Put(1);  // room for one: never waits, also when the watcher has ended
        watcher.join();
      }
    } watchEnd{created, watcher};
    pool = mainWorker::newMainWorker(config, key.value_or(""), table, services, cancel.get());
  }
  const bool stopAsked = std::any_of(early.begin(), early.end(),
                                     [](int sig) { return sig == SIGINT || sig == SIGTERM; });
  pool->start(maxOpenFiles, possible);

  // The end of the pool ends its probe in flight and its pause at once, so the end of a run
  // never waits for an unreachable server.
  std::thread retry([pool] {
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

  MainLoopResult result;
  bool shuttingDown = false;
  size_t countAtShutdown = 0;
  std::thread shutdownTask;
  // On every way out, also a Panic on this thread, the run's threads end before their state.
  struct RunEnd {
    mainWorker& pool;
    std::thread& retry;
    std::thread& shutdown;
    ~RunEnd() {
      if (shutdown.joinable()) shutdown.join();
      pool.stopRunning();
      if (retry.joinable()) retry.join();
    }
  } runEnd{*pool, retry, shutdownTask};

  if (!stopAsked) {
    pool->manageWorkers(carried);
    notifyReady();
  }
  auto beginShutdown = [&] {
    if (exitState.load() != StateReload) notifyStopping();
    shuttingDown = true;
    countAtShutdown = pool->workerCount();
    shutdownTask = std::thread([pool, &exitState, &exitNotice] {
      ::pthread_setname_np(::pthread_self(), "shutdown");
      runGuarded([&] {
        pool->Shutdown(exitState.load());
        exitNotice.Put(1);
      });
    });
  };

  // Keep-alives for the service manager's watchdog, due at half its timeout, also while the
  // pool shuts down for a restart.
  const auto keepAlive = watchdogTimeout() / 2;
  auto nextKeepAlive = std::chrono::steady_clock::now();
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (keepAlive.count() > 0 && std::chrono::steady_clock::now() >= nextKeepAlive) {
      notifyWatchdog();
      nextKeepAlive = std::chrono::steady_clock::now() + keepAlive;
    }
    std::optional<std::chrono::steady_clock::time_point> wake;
    if (!shuttingDown) wake = nextTick;
    if (keepAlive.count() > 0) wake = wake ? std::min(*wake, nextKeepAlive) : nextKeepAlive;
    std::optional<int> sig;
    std::optional<int> notice;
    int from = 0;
    if (!early.empty()) {
      sig = early.front();
      early.pop_front();
    } else {
      from = SelectTakeUntil(*signals, sig, exitNotice, notice, wake);
    }
    bool exited = from == 1;
    bool timeUp = from < 0;
    if (exited) break;
    if (timeUp) {
      auto now = std::chrono::steady_clock::now();
      if (shuttingDown || now < nextTick) continue;  // a keep-alive, not a tick
      pool->manageWorkers(0);
      now = std::chrono::steady_clock::now();
      nextTick += std::chrono::seconds(1);
      if (nextTick <= now) nextTick = now + std::chrono::seconds(1);
      continue;
    }
    MainStateType state = mainSignalHandler(*sig, *pool->config());
    if (shuttingDown) {
      // One shutdown per pool: a later stop request only makes a graceful stop quick (and a
      // restart a stop); a reload during a restart is done again by the next run, one during a
      // stop is ignored.
      if (exitState.load() == StateReload &&
          (state == StateShutdown || state == StateGracefulShutdown)) {
        if (!pool->stopForGood()) {
          // The restart has let its senders go without draining the queue: the next run,
          // whose senders deliver it, stops at once.
          if (result.pendingStop != SIGINT) result.pendingStop = *sig;
          LOG_INFO("stop requested late in a restart: the next run stops at once");
          continue;
        }
        notifyStopping();  // the restart became a stop
      }
      if (state == StateReload) {
        if (exitState.load() == StateReload) {
          result.reloadPending = true;
          LOG_INFO("reload requested during a restart: the next run reloads again");
        } else {
          LOG_INFO("reload requested during shutdown: ignored");
        }
      }
      if (state == StateShutdown) {
        exitState = StateShutdown;
        pool->requestQuickStop();
      } else if (state == StateGracefulShutdown && exitState.load() == StateReload) {
        exitState = StateGracefulShutdown;
      }
      continue;
    }
    if (state == StateContinue) continue;
    exitState = state;
    if (state == StateReload) {
      notifyReloading();
      auto [restart, next] = pool->applyConfigChanges();
      if (!restart) {
        notifyReady();
        continue;
      }
      result.next = next;  // the next run reports ready once its pool runs
    }
    beginShutdown();
  }

  shutdownTask.join();
  pool->stopRunning();
  retry.join();
  size_t remaining = pool->workerCount();
  result.state = exitState.load();
  result.carried = static_cast<int64_t>(countAtShutdown) - static_cast<int64_t>(remaining);
  return result;
}

void deletePidFile(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());
}

bool checkStalePidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

void createPidFile(const std::string& path) {
  if (path.empty() || path == "%PIDFILE%") return;
  if (checkStalePidFile(path))
    std::fprintf(stderr, "Warning: removing stale pidfile %s\n", path.c_str());
  std::string content = std::to_string(::getpid()) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  bool ok = fd >= 0;
  int err = errno;
  if (ok) {
    ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (!ok) err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "Error: Could not write pidfile: %s\n",
                 pathError("open", path, err).text().c_str());
    exitTwo();
  }
  setPidFilePath(path);
  setFatalPidFilePath(path);
}

pid_t daemonize(const std::vector<std::string>& args) {
  if (const char* marker = std::getenv(kDaemonMarker); marker && *marker) {
    ::unsetenv(kDaemonMarker);  // checks started by the copy must not inherit it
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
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
  return rc == 0 ? pid : -1;
}

static CgroupMode cgroupMode(const std::string& setting) {
  if (setting == "yes") return CgroupMode::kYes;
  if (setting == "no") return CgroupMode::kNo;
  return CgroupMode::kAuto;
}

int Worker(const std::string& build, const std::vector<std::string>& args) {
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
  ConfigPtr config = std::move(parsed);
  int code = 0;
  // Outside the guard: a Panic ends the process from inside it, without stopping the services
  // under the threads that use them.
  std::unique_ptr<WorkerServices> services;
  runGuarded([&] {
    if (config->daemon) {
      pid_t copy = daemonize(args);
      if (copy > 0) {
        code = -1;  // the starting process ends here
        return;
      }
      if (copy < 0) std::fprintf(stderr, "Error: unable to start daemon mode");
    }
    // Before the pid file: with check_cgroup=yes the worker may not start at all.
    createLogger(*config);
    CgroupSetup cgroups = setUpCheckCgroups(cgroupMode(config->checkCgroup),
                                            {config->checkMemoryMax, config->checkPidsMax});
    if (!cgroups.error.empty()) {
      std::fprintf(stderr, "Error: %s\n", cgroups.error.c_str());
      LOG_ERROR("%s", cgroups.error);
      code = 2;
      return;
    }
    for (const auto& line : cgroups.info) LOG_INFO("%s", line);
    for (const auto& line : cgroups.warnings) LOG_WARN("%s", line);
    createPidFile(config->pidfile);
    Supervisor::Options supervisorOptions;
    supervisorOptions.cgroups = cgroups.cgroups;
    services = std::make_unique<WorkerServices>(args, supervisorOptions,
                                                UsageTexts{[] { printUsage(); }, printVersion});
    services->setCurrentConfig(config);
    startSignalThread();

    auto userQueue = std::make_shared<SignalChannel>(1);
    setupUsrSignalChannel(userQueue);
    UserSignalTask userSignals(userQueue, *services);

    services->openMetricsListener(*config);

    auto table = std::make_shared<WorkerTable>();
    int64_t carried = 0;
    std::shared_ptr<SignalChannel> signals;
    for (;;) {
      MainLoopResult r = mainLoop(config, signals, table, carried, *services);
      carried = r.carried;
      if (r.state != StateReload) break;
      if (r.next) config = r.next;
      signals = nullptr;
      if (r.pendingStop != 0 || r.reloadPending) {
        signals = std::make_shared<SignalChannel>(1);
        signals->TryPut(r.pendingStop != 0 ? r.pendingStop : SIGHUP);
      }
    }

    // No check outlives the process: what still runs after the stop's wait gets the kill
    // sequence now (under systemd KillMode=mixed would do it too, but not by hand or in a
    // container). Its result is not wanted any more.
    if (size_t left = services->supervisor().children(); left > 0) {
      LOG_INFO("ending %d checks that are still running", left);
      services->supervisor().endAll(std::chrono::seconds(5));
    }
    services->results().close();
    if (int64_t lost = services->results().undelivered(); lost > 0)
      LOG_ERROR("%d results could not be delivered before the end", lost);

    services->closeMetricsListener();
    // The cgroups of checks that still run stay with them.
    if (cgroups.cgroups) cgroups.cgroups->removeIdle();
    LOG_INFO("tessel-worker shutdown complete");
    deletePidFile(pidFilePath());
  });
  // The process ends now (main leaves with _Exit). The services are left in place rather than
  // destroyed: queue workers' threads whose stop outlived the wait may still use them.
  (void)services.release();
  return code < 0 ? 0 : code;
}

}  // namespace tessel
