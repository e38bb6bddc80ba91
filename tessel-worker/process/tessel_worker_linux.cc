#include "tessel-worker/process/tessel_worker_linux.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "tessel-worker/base/error.h"
#include "tessel-worker/base/threadstacks.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/job/outcomes.h"

namespace tessel {
namespace {

constexpr size_t kMaxFrames = 64;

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

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Whatever happens inside the fatal-signal path, the process ends within this time.
constexpr unsigned kFatalBoundSeconds = 5;
std::atomic<int> gFatalEntered{0};
char gFatalNames[std::size(kFatalSignals)][64];  // their descriptions, filled at installation
void* gFatalFrames[kMaxFrames];
char gLastWords[32 * 1024];

// The fatal-signal path makes raw system calls: the thread that took the signal may be inside
// anything (malloc, the logger, a sanitizer's runtime), and wrappers that a runtime interposes may
// take a lock that thread holds.
void rawWrite(int fd, const char* data, size_t size) {
  while (size > 0) {
    long n = ::syscall(SYS_write, fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The kernel's own sigaction record. All zero is the default action with no flags and an empty
// mask, which needs no restorer.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

void rawDefaultAction(int sig) {
  KernelSigaction dfl{};
  ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}

// Text built in fixed storage; what does not fit is cut.
class FixedText {
 public:
  FixedText(char* buf, size_t cap) : buf_(buf), cap_(cap) {}
  void add(const char* s) {
    while (s && *s) add(*s++);
  }
  void add(char c) {
    if (size_ < cap_) buf_[size_++] = c;
  }
  void addDecimal(unsigned long long v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 24);
    for (int i = n; i < width; ++i) add('0');
    while (n > 0) add(digits[--n]);
  }
  void addHex(uintptr_t v) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v > 0);
    add("0x");
    while (n > 0) add(digits[--n]);
  }
  const char* data() const { return buf_; }
  size_t size() const { return size_; }

 private:
  char* buf_;
  size_t cap_;
  size_t size_ = 0;
};

// The start of a log line at Error, as the logger lays it out, for the line `line` of this file.
void addLinePrefix(FixedText& t, const LogTarget& target, int line) {
  timespec ts{};
  ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  long long local = static_cast<long long>(ts.tv_sec) + target.utcOffset;
  long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long long secs = local - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const char* file = __FILE__;
  for (const char* p = __FILE__; *p; ++p)
    if (*p == '/') file = p + 1;
  if (target.configured) t.add('[');
  t.addDecimal(static_cast<unsigned long long>(year), 4);
  t.add('-');
  t.addDecimal(static_cast<unsigned long long>(month), 2);
  t.add('-');
  t.addDecimal(static_cast<unsigned long long>(day), 2);
  t.add(' ');
  t.addDecimal(static_cast<unsigned long long>(secs / 3600), 2);
  t.add(':');
  t.addDecimal(static_cast<unsigned long long>(secs / 60 % 60), 2);
  t.add(':');
  t.addDecimal(static_cast<unsigned long long>(secs % 60), 2);
  if (target.configured) {
    t.add('.');
    t.addDecimal(static_cast<unsigned long long>(ts.tv_nsec / 1000000), 3);
    t.add("][Error][");
    t.add(file);
    t.add(':');
    t.addDecimal(static_cast<unsigned long long>(line));
    t.add("] ");
  } else {
    t.add(' ');
    t.add(file);
    t.add(':');
    t.addDecimal(static_cast<unsigned long long>(line));
    t.add(' ');
  }
}

// One frame as backtrace_symbols shows it: "module(symbol+0xoffset) [0xaddress]".
void addFrame(FixedText& t, void* frame) {
  Dl_info info{};
  uintptr_t address = reinterpret_cast<uintptr_t>(frame);
  t.add("        ");
  if (::dladdr(frame, &info) != 0 && info.dli_fname) {
    t.add(info.dli_fname);
    t.add('(');
    if (info.dli_sname) {
      t.add(info.dli_sname);
      t.add('+');
      t.addHex(address - reinterpret_cast<uintptr_t>(info.dli_saddr));
    } else {
      t.add('+');
      t.addHex(address - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    t.add(')');
  }
  t.add(" [");
  t.addHex(address);
  t.add("]\n");
}

// The last words for a fatal signal, in two writes (the second only once the stack could be
// read), each of which keeps its lines together although other threads may be logging.
void writeFatalLastWords(int sig) {
  const char* name = "unknown signal";
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) name = gFatalNames[i];
  LogTarget target = logTargetForSignalHandler();
  FixedText t(gLastWords, sizeof gLastWords);
  addLinePrefix(t, target, __LINE__);
  t.add("********* PANIC *********\n");
  addLinePrefix(t, target, __LINE__);
  t.add("Panic: fatal signal: ");
  t.add(name);
  t.add('\n');
  addLinePrefix(t, target, __LINE__);
  t.add("**** Stack:\n");
  rawWrite(target.fd, t.data(), t.size());

  // The stack may be unreadable (the fault may have been a broken stack): the lines above are
  // out already, and a fault here ends the process with the default action.
  FixedText rest(gLastWords, sizeof gLastWords);
  addLinePrefix(rest, target, __LINE__);
  int n = ::backtrace(gFatalFrames, static_cast<int>(kMaxFrames));
  for (int i = 0; i < n; ++i) addFrame(rest, gFatalFrames[i]);
  if (n <= 0) rest.add('\n');
  addLinePrefix(rest, target, __LINE__);
  rest.add("*************************\n");
  rawWrite(target.fd, rest.data(), rest.size());
}

void fatalHandler(int sig, siginfo_t*, void*) {
  // Bounded whatever happens below: from here on the alarm, or a second fault in any thread,
  // ends the process with the default action.
  ::syscall(SYS_alarm, kFatalBoundSeconds);
  rawDefaultAction(SIGALRM);
  for (int s : kFatalSignals) rawDefaultAction(s);
  if (gFatalEntered.exchange(1) != 0) {
    // Another thread is writing the last words and ends the process (or its alarm does).
    for (;;) ::syscall(SYS_pause);
  }
  if (gPidPathSet.load()) ::syscall(SYS_unlink, gPidPath);
  writeFatalLastWords(sig);
  runExitHook();  // async-signal-safe by its contract
  // exit_group itself: a runtime's exit wrapper may run hooks that take locks.
  ::syscall(SYS_exit_group, 1);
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
  gSignalThreadTid.store(currentThreadId());
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  for (;;) {
    siginfo_t info;
    int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    route(sig);
  }
}

}  // namespace

void blockProcessSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Loads backtrace()'s unwinder now, so that the fatal-signal handler loads nothing.
  installStackCapture();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    std::string name = signalDescription(kFatalSignals[i]);
    name.resize(std::min(name.size(), sizeof gFatalNames[i] - 1));
    std::memcpy(gFatalNames[i], name.c_str(), name.size() + 1);
  }
  logTargetForSignalHandler();  // the logger's state exists before any handler reads it

  struct sigaction fa {};
  fa.sa_sigaction = fatalHandler;
  fa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fa.sa_mask);
  for (int s : kFatalSignals) ::sigaction(s, &fa, nullptr);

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
