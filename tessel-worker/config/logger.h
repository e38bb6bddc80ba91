// The worker's one log, shared by all threads.
//
// Nine severities; a filter that lets through a contiguous range up to Panic; two line layouts
// (the initial one until the first createLogger, then the configured one); a destination
// (standard output, standard error or a file). Building and writing a line happen under one
// lock, so lines never mix; the filter is one atomic value. Use the LOG_* macros, which record
// the base name of the source file and the line of the logging statement.
//
// LOG_FATAL writes its line, removes the pid file, runs the exit hook and ends the process with
// exit code 1. LOG_PANIC writes its line and throws PanicError, which the calling thread's guard
// (runGuarded) turns into the last words of logPanicExit.
#pragma once

#include <fmt/printf.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel {

struct configurationStruct;

enum class Severity { None = 0, Trace, Debug, Info, Warn, Error, Critical, Stack, Fatal, Panic };

const char* severityName(Severity s);

// Thrown by LOG_PANIC (and by code that must fail its thread the same way). It carries the
// stack of the place that raised it, taken before unwinding loses it.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& message);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Writes one message. `file` is the full source path (__FILE__); its base name is printed.
void logMessage(Severity s, const char* file, int line, std::string message);
bool logEnabled(Severity s);
[[noreturn]] void logFatal(const char* file, int line, std::string message);
[[noreturn]] void logPanic(const char* file, int line, std::string message);

// Sets destination, layout and filter from the settings record.
void createLogger(const configurationStruct& config);

// Writes nothing from now on (the configuration check, which must not write the log).
void muteLogger();

// Back to the initial state (initial layout on standard output, everything let through).
// For tests.
void resetLogger();

// Sends log lines to `fd` (not owned) in the configured layout with the given lowest severity.
// For tests.
void setLogDestinationForTest(int fd, Severity lowest);

// Where the fatal-signal handler writes its last words. It may take no lock, so it reads
// copies of the logger's state kept in atomics: the destination, whether the configured layout
// is in force, and the local time's offset from UTC (seconds) as of the latest line.
struct LogTarget {
  int fd;
  bool configured;
  long utcOffset;
};
LogTarget logTargetForSignalHandler();

// The process-wide pid-file path: empty until the pid file is written.
void setPidFilePath(const std::string& path);
std::string pidFilePath();

// What must run on every way out of the process, also on a Fatal line, the last words and a
// fatal signal (so it must be async-signal-safe): removing the worker's cgroups. Null: nothing.
using ExitHook = void (*)();
void setExitHook(ExitHook hook);
// Runs the hook, if any (once: later calls do nothing).
void runExitHook();

// While the start of a detached copy is not yet reported to the process that started it, a
// Fatal line and the last words also go to `fd` (its standard error, read by the starter) as
// "Error: <text>". -1: nowhere.
void setStartupErrorFd(int fd);

// The calling thread's stack, one frame per line, with demangled function names where the
// program exports them.
std::string currentStack();

// The last words: logs the failure and the stack (the calling thread's, unless given),
// removes the pid file, exits with code 1.
[[noreturn]] void logPanicExit(const std::string& reason);
[[noreturn]] void logPanicExit(const std::string& reason, const std::string& stack);

// Runs `body`; a PanicError or any other exception that escapes it ends in logPanicExit, a
// PanicError with the stack of the place that raised it.
template <class F>
void runGuarded(F&& body) {
  try {
    body();
  } catch (const PanicError& e) {
    logPanicExit(e.what(), e.stack());
  } catch (const std::exception& e) {
    logPanicExit(e.what());
  } catch (...) {
    logPanicExit("unknown exception");
  }
}

}  // namespace tessel

#define TESSEL_LOG_(sev, ...)                                                     \
  do {                                                                            \
    if (::tessel::logEnabled(sev))                                                \
      ::tessel::logMessage(sev, __FILE__, __LINE__, ::fmt::sprintf(__VA_ARGS__)); \
  } while (0)

#define LOG_TRACE(...) TESSEL_LOG_(::tessel::Severity::Trace, __VA_ARGS__)
#define LOG_DEBUG(...) TESSEL_LOG_(::tessel::Severity::Debug, __VA_ARGS__)
#define LOG_INFO(...) TESSEL_LOG_(::tessel::Severity::Info, __VA_ARGS__)
#define LOG_WARN(...) TESSEL_LOG_(::tessel::Severity::Warn, __VA_ARGS__)
#define LOG_ERROR(...) TESSEL_LOG_(::tessel::Severity::Error, __VA_ARGS__)
#define LOG_FATAL(...) ::tessel::logFatal(__FILE__, __LINE__, ::fmt::sprintf(__VA_ARGS__))
#define LOG_PANIC(...) ::tessel::logPanic(__FILE__, __LINE__, ::fmt::sprintf(__VA_ARGS__))
