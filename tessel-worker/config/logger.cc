#include "tessel-worker/config/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/config/loader.h"

namespace tessel {
namespace {

long localUtcOffset(time_t t) {
  std::tm tm;
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

struct LoggerState {
  std::mutex mu;
  int fd = STDOUT_FILENO;   // destination; guarded by mu
  bool ownsFd = false;      // whether fd is a log file we opened; guarded by mu
  bool configured = false;  // configured layout; guarded by mu
  std::atomic<int> lowest{static_cast<int>(Severity::Trace)};
  std::mutex pidMu;
  std::string pidFile;  // guarded by pidMu
  // Copies for the fatal-signal handler, written under mu.
  std::atomic<int> signalFd{STDOUT_FILENO};
  std::atomic<bool> signalConfigured{false};
  std::atomic<long> utcOffset{localUtcOffset(::time(nullptr))};
};

LoggerState& state() {
  static LoggerState* s = new LoggerState();  // never destroyed: threads may log during exit
  return *s;
}

const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a destination that cannot be written loses lines
    off += static_cast<size_t>(n);
  }
}

std::string formatLine(bool configured, Severity s, const char* file, int line,
                       const std::string& message) {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  std::tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  state().utcOffset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  std::string out;
  if (configured) {
    out =
        fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}][{}][{}:{}] ",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(tv.tv_usec / 1000), severityName(s), baseName(file), line);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}:{} ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, baseName(file),
                      line);
  }
  out += message;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// Replaces the destination; the previous log file is closed.
void setDestination(int fd, bool owns) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (st.ownsFd && st.fd != fd) ::close(st.fd);
  st.fd = fd;
  st.ownsFd = owns;
  st.signalFd.store(fd);
}

void setConfiguredLayout(bool configured) {
  std::lock_guard lock(state().mu);
  state().configured = configured;
  state().signalConfigured.store(configured);
}

}  // namespace

const char* severityName(Severity s) {
  switch (s) {
    case Severity::None:
      return "None";
    case Severity::Trace:
      return "Trace";
    case Severity::Debug:
      return "Debug";
    case Severity::Info:
      return "Info";
    case Severity::Warn:
      return "Warn";
    case Severity::Error:
      return "Error";
    case Severity::Critical:
      return "Critical";
    case Severity::Stack:
      return "Stack";
    case Severity::Fatal:
      return "Fatal";
    case Severity::Panic:
      return "Panic";
  }
  return "None";
}

bool logEnabled(Severity s) {
  return static_cast<int>(s) >= state().lowest.load(std::memory_order_relaxed);
}

void logMessage(Severity s, const char* file, int line, std::string message) {
  if (!logEnabled(s)) return;
  auto& st = state();
  std::lock_guard lock(st.mu);
  writeAll(st.fd, formatLine(st.configured, s, file, line, message));
}

namespace {

std::atomic<ExitHook> gExitHook{nullptr};
std::atomic<int> gStartupErrorFd{-1};

void reportStartupError(const std::string& text) {
  int fd = gStartupErrorFd.load();
  if (fd >= 0) writeAll(fd, "Error: " + text + "\n");
}

}  // namespace

void setExitHook(ExitHook hook) { gExitHook.store(hook); }

void runExitHook() {
  if (ExitHook hook = gExitHook.exchange(nullptr)) hook();
}

void setStartupErrorFd(int fd) { gStartupErrorFd.store(fd); }

void logFatal(const char* file, int line, std::string message) {
  reportStartupError(message);
  logMessage(Severity::Fatal, file, line, std::move(message));
  // A Fatal end leaves no trace either: no pid file naming a dead process, no cgroups.
  std::string pid = pidFilePath();
  if (!pid.empty()) ::unlink(pid.c_str());
  runExitHook();
  std::_Exit(1);
}

void logPanic(const char* file, int line, std::string message) {
  logMessage(Severity::Panic, file, line, message);
  throw PanicError(message);
}

void createLogger(const configurationStruct& config) {
  Severity lowest = Severity::Info;
  if (config.debug == 1) lowest = Severity::Debug;
  if (config.debug == 2 || config.debug == 3) lowest = Severity::Trace;
  if (config.debug >= 4 || config.debug < 0) lowest = Severity::Error;

  if (config.debug >= 3 || config.logfile == "stderr") {
    setDestination(STDERR_FILENO, false);
  } else if (!config.logfile.empty() &&
             (config.logmode == "automatic" || config.logmode == "file")) {
    auto [probe, err] = openFileOrCreate(config.logfile);
    if (err) {
      LOG_ERROR("could not create or open file %s: %s", config.logfile, err.text());
    }
    if (probe >= 0) ::close(probe);
    auto [fd, openErr] = openLogForAppend(config.logfile);
    if (fd < 0) {
      // Lines keep going to the previous destination.
      LOG_ERROR("could not open/create logfile: %s", openErr.text());
    } else {
      setDestination(fd, true);
    }
  } else {
    setDestination(STDOUT_FILENO, false);
  }
  setConfiguredLayout(true);
  state().lowest.store(static_cast<int>(lowest));
}

void muteLogger() { state().lowest.store(static_cast<int>(Severity::Panic) + 1); }

void resetLogger() {
  setDestination(STDOUT_FILENO, false);
  setConfiguredLayout(false);
  state().lowest.store(static_cast<int>(Severity::Trace));
}

void setLogDestinationForTest(int fd, Severity lowest) {
  setDestination(fd, false);
  setConfiguredLayout(true);
  state().lowest.store(static_cast<int>(lowest));
}

LogTarget logTargetForSignalHandler() {
  auto& st = state();
  return {st.signalFd.load(), st.signalConfigured.load(),
          st.utcOffset.load(std::memory_order_relaxed)};
}

void setPidFilePath(const std::string& path) {
  std::lock_guard lock(state().pidMu);
  state().pidFile = path;
}

std::string pidFilePath() {
  std::lock_guard lock(state().pidMu);
  return state().pidFile;
}

PanicError::PanicError(const std::string& message)
    : std::runtime_error(message), stack_(currentStack()) {}

namespace {

// "module(symbol+0x1f) [0x...]" with the symbol demangled, when it is a C++ name.
std::string demangledFrame(const char* frame) {
  std::string text = frame;
  size_t open = text.find('(');
  size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !name) return text;
  text.replace(open + 1, mangled.size(), name);
  std::free(name);
  return text;
}

}  // namespace

std::string currentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string stack;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += demangledFrame(syms[i]);
      stack += '\n';
    }
    std::free(syms);
  }
  return stack;
}

void logPanicExit(const std::string& reason) { logPanicExit(reason, currentStack()); }

void logPanicExit(const std::string& reason, const std::string& stack) {
  LOG_ERROR("********* PANIC *********");
  LOG_ERROR("Panic: %s", reason);
  LOG_ERROR("**** Stack:");
  LOG_ERROR("%s", stack);
  LOG_ERROR("*************************");
  reportStartupError(reason);
  std::string pid = pidFilePath();
  if (!pid.empty()) ::unlink(pid.c_str());
  runExitHook();
  std::_Exit(1);
}

}  // namespace tessel
