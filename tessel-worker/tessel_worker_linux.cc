#include "tessel_worker_linux.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "error.h"
#include "logger.h"
#include "outcomes.h"

namespace tessel {
namespace {

constexpr size_t kMaxFrames = 64;

// Sent by the fatal-signal handler to the signal thread, which then writes the last words.
int fatalNoticeSignal() { return SIGRTMIN; }
// Sent to one thread at a time to make it record its own stack for the dump.
int stackCaptureSignal() { return SIGRTMIN + 1; }

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct Routes {
  std::mutex mu;
  std::shared_ptr<SignalChannel> main;  // guarded by mu
  std::shared_ptr<SignalChannel> user;  // guarded by mu
};
Routes& routes() {
  static Routes* r = new Routes();  // never destroyed: the signal thread outlives main's return
  return *r;
}

// State shared with signal handlers: plain fixed storage and atomics only.
char gPidPath[4096];
std::atomic<bool> gPidPathSet{false};
std::atomic<pid_t> gSignalThreadTid{0};

std::atomic<int> gFatalEntered{0};
std::atomic<int> gFatalSignal{0};
void* gFatalFrames[kMaxFrames];
std::atomic<int> gFatalFrameCount{0};

std::mutex gCaptureMu;  // one stack capture at a time
std::atomic<pid_t> gCaptureTid{0};
void* gCaptureFrames[kMaxFrames];
std::atomic<int> gCaptureCount{-1};

void captureHandler(int, siginfo_t*, void*);

void installCaptureHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder on first use; do that now rather than inside a handler.
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_sigaction = captureHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stackCaptureSignal(), &sa, nullptr);
  });
}

void writeStderr(const char* s) {
  ssize_t r = ::write(STDERR_FILENO, s, std::strlen(s));
  (void)r;
}

void captureHandler(int, siginfo_t*, void*) {
  int saved = errno;
  if (currentTid() == gCaptureTid.load()) {
    int n = ::backtrace(gCaptureFrames, static_cast<int>(kMaxFrames));
    gCaptureCount.store(n);
  }
  errno = saved;
}

std::string symbolize(void* const* frames, int n);

// The last words for a fatal signal, written by the signal thread.
[[noreturn]] void fatalLastWords() {
  int sig = gFatalSignal.load();
  LOG_ERROR("********* PANIC *********");
  LOG_ERROR("Panic: fatal signal: %s", signalDescription(sig));
  LOG_ERROR("**** Stack:");
  LOG_ERROR("%s", symbolize(gFatalFrames, gFatalFrameCount.load()));
  LOG_ERROR("*************************");
  std::fflush(stdout);
  ::_exit(1);
}

void fatalHandler(int sig, siginfo_t*, void*) {
  if (gFatalEntered.exchange(1) != 0) {
    // Another thread is already writing the last words; that one ends the process.
    if (gFatalSignal.load() != 0) {
      for (;;) ::pause();
    }
    ::_exit(1);
  }
  gFatalSignal.store(sig);
  gFatalFrameCount.store(::backtrace(gFatalFrames, static_cast<int>(kMaxFrames)));
  if (gPidPathSet.load()) ::unlink(gPidPath);
  pid_t st = gSignalThreadTid.load();
  if (st != 0 && st == currentTid()) {
    // The signal thread only waits for signals and routes them, so it holds no lock of the
    // logger: it can write the last words itself.
    fatalLastWords();
  }
  if (st != 0) {
    // The signal thread logs through the normal logger; give it a moment, in case the crashed
    // thread holds the logger's lock.
    ::kill(::getpid(), fatalNoticeSignal());
    timespec ts{0, 100 * 1000 * 1000};
    for (int i = 0; i < 30; ++i) ::nanosleep(&ts, nullptr);
  }
  writeStderr("********* PANIC *********\nPanic: fatal signal: ");
  writeStderr(strsignal(sig));
  writeStderr("\n**** Stack:\n");
  ::backtrace_symbols_fd(gFatalFrames, gFatalFrameCount.load(), STDERR_FILENO);
  ::_exit(1);
}

std::string symbolize(void* const* frames, int n) {
  std::string out;
  if (n <= 0) return out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += "        ";
      out += syms[i];
      out += '\n';
    }
    std::free(syms);
  }
  return out;
}

void route(int sig) {
  std::shared_ptr<SignalChannel> q;
  {
    std::lock_guard lock(routes().mu);
    q = (sig == SIGUSR1 || sig == SIGUSR2) ? routes().user : routes().main;
  }
  if (q) {
    q->TryPut(sig);
    return;
  }
  // Nobody listens yet (start-up before the first run): the operating system's default action.
  if (sig == SIGHUP || sig == SIGINT || sig == SIGTERM) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

void signalThreadBody() {
  ::pthread_setname_np(::pthread_self(), "signals");
  gSignalThreadTid.store(currentTid());
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  sigaddset(&set, fatalNoticeSignal());
  for (;;) {
    siginfo_t info;
    int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    if (sig == fatalNoticeSignal()) {
      if (gFatalSignal.load() != 0) fatalLastWords();
      continue;
    }
    route(sig);
  }
}

std::string threadName(pid_t tid) {
  std::string name;
  FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), "re");
  if (!f) return name;
  char buf[64];
  if (std::fgets(buf, sizeof buf, f)) name = buf;
  std::fclose(f);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return ids;
}

}  // namespace

void blockProcessSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&set, s);
  sigaddset(&set, fatalNoticeSignal());
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  installCaptureHandler();

  struct sigaction fa {};
  fa.sa_sigaction = fatalHandler;
  fa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &fa, nullptr);

  // An alternate stack for the main thread, so a stack overflow there still gets last words.
  static char* altStack = new char[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = 64 * 1024;
  ::sigaltstack(&ss, nullptr);
}

void startSignalThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread(signalThreadBody).detach();
    while (gSignalThreadTid.load() == 0) std::this_thread::yield();
  });
}

void setupUsrSignalChannel(std::shared_ptr<SignalChannel> queue) {
  std::lock_guard lock(routes().mu);
  routes().user = std::move(queue);
}

void setupMainSignalChannel(std::shared_ptr<SignalChannel> queue) {
  std::shared_ptr<SignalChannel> old;
  {
    std::lock_guard lock(routes().mu);
    old = std::exchange(routes().main, queue);
  }
  if (old && queue && old != queue) {
    while (auto sig = old->TryTake()) queue->TryPut(*sig);
  }
}

MainStateType mainSignalHandler(int sig, const configurationStruct& configuration) {
  switch (sig) {
    case SIGTERM:
      LOG_INFO("got sigterm, quiting gracefully");
      return StateGracefulShutdown;
    case SIGINT:
      LOG_INFO("got sigint, quitting");
      return StateShutdown;
    case SIGHUP:
      LOG_INFO("got sighup, reloading configuration...");
      return StateReload;
    case SIGUSR1:
      LOG_ERROR("requested thread dump via signal %s", signalDescription(sig));
      logThreaddump();
      return StateContinue;
    case SIGUSR2:
      if (configuration.flagMemProfile.empty()) {
        LOG_ERROR("requested memory profile, but flag -memprofile missing");
        return StateContinue;
      }
      writeMemoryProfile(configuration.flagMemProfile);
      return StateContinue;
    default:
      LOG_WARN("Signal not handled: %s", signalDescription(sig));
      return StateContinue;
  }
}

std::string collectThreadStacks(size_t limit) {
  installCaptureHandler();
  std::lock_guard lock(gCaptureMu);
  const pid_t self = currentTid();
  std::string out;
  for (pid_t tid : threadIds()) {
    int n = 0;
    void* frames[kMaxFrames];
    if (tid == self) {
      n = ::backtrace(frames, static_cast<int>(kMaxFrames));
    } else {
      gCaptureCount.store(-1);
      gCaptureTid.store(tid);
      if (::syscall(SYS_tgkill, ::getpid(), tid, stackCaptureSignal()) == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (gCaptureCount.load() < 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      gCaptureTid.store(0);
      n = gCaptureCount.exchange(-1);
      if (n > 0) std::memcpy(frames, gCaptureFrames, sizeof(void*) * static_cast<size_t>(n));
    }
    out += "thread " + std::to_string(tid) + " [" + threadName(tid) + "]";
    out += tid == self ? " (dumping):\n" : ":\n";
    out += n > 0 ? symbolize(frames, n) : "        (stack not available)\n";
    out += '\n';
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void logThreaddump() { LOG_ERROR("threaddump:\n%s", collectThreadStacks(65536)); }

void writeMemoryProfile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (!f) {
    LOG_ERROR("could not create memory profile: %s", errnoText(errno));
    return;
  }
  int rc = ::malloc_info(0, f);
  int savedErrno = errno;
  bool flushed = std::fflush(f) == 0;
  if (!flushed) savedErrno = errno;
  bool closed = std::fclose(f) == 0;
  if (!closed && flushed) savedErrno = errno;
  if (rc != 0 || !flushed || !closed) {
    LOG_ERROR("could not write memory profile: %s", errnoText(savedErrno));
    return;
  }
  LOG_WARN("memory profile written to: %s", path);
}

void setFatalPidFilePath(const std::string& path) {
  gPidPathSet.store(false);
  if (path.empty() || path.size() >= sizeof gPidPath) return;
  std::memcpy(gPidPath, path.c_str(), path.size() + 1);
  gPidPathSet.store(true);
}

}  // namespace tessel
