#include "verdict/Exit.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "verdict/PerformanceData.h"

namespace verdict {
namespace {

// Claimed by the first flow that ends the process; the status block is written only by it.
std::atomic<bool> exitClaimed{false};

[[noreturn]] void waitForProcessEnd() {
  for (;;) pause();
}

void writeAll(std::string_view s) {
  // A closed standard output must not kill us with SIGPIPE before the exit code is set: with
  // the signal blocked in this thread the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output may have been left non-blocking by whoever shares it.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void claimAtProcessEnd() {
  if (exitClaimed.exchange(true)) waitForProcessEnd();
}

// A monitoring core cuts the status line at its first "|" and reads the rest as performance
// data, and so any line of the long output: a "|" of the texts is written as U+00A6 "¦".
void appendText(std::string& out, std::string_view text) {
  for (size_t bar; (bar = text.find('|')) != std::string_view::npos;) {
    out.append(text.substr(0, bar));
    out += "\xc2\xa6";
    text.remove_prefix(bar + 1);
  }
  out.append(text);
}

}  // namespace

void LongExit(const State& s, std::string_view message, std::string_view longOutput) {
  if (exitClaimed.exchange(true)) waitForProcessEnd();

  try {
    const std::string perf = PrintPerformanceData();
    std::string block;
    block.reserve(s.name.size() + message.size() + perf.size() + longOutput.size() + 16);
    block += s.name;
    block += " - ";
    appendText(block, message);
    if (!perf.empty()) {
      block += '|';
      block += perf;
    }
    block += '\n';
    appendText(block, longOutput);
    writeAll(block);
  } catch (const std::bad_alloc&) {
    // No memory left for the whole block: the state and a plain reason still go out.
    writeAll(s.name);
    writeAll(" - out of memory while writing the result\n");
  }
  ::_exit(s.code);
}

void Exit(const State& s, std::string_view message) { LongExit(s, message, {}); }

void ExitOnError(const Error& err) {
  if (err) Exit(Unknown, err.text());
}

void HoldExitAtProcessEnd() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(claimAtProcessEnd); });
}

}  // namespace verdict
