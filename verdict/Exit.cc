#include "verdict/Exit.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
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

}  // namespace

void LongExit(const State& s, std::string_view message, std::string_view longOutput) {
  if (exitClaimed.exchange(true)) waitForProcessEnd();

  const std::string perf = PrintPerformanceData();
  std::string block;
  block.reserve(s.name.size() + message.size() + perf.size() + longOutput.size() + 5);
  block += s.name;
  block += " - ";
  block += message;
  if (!perf.empty()) {
    block += '|';
    block += perf;
  }
  block += '\n';
  block += longOutput;
  writeAll(block);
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
