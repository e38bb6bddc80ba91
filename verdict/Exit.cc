#include "verdict/Exit.h"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "verdict/PerformanceData.h"

namespace verdict {
namespace {

// Claimed by the first flow that ends the process; the status block is written only by it.
std::atomic<bool> exitClaimed{false};

[[noreturn]] void waitForProcessEnd() {
  for (;;) pause();
}

// Writes the parts in order, in as few writev calls as the system takes.
void writeAll(std::span<const std::string_view> parts) {
  // A closed standard output must not kill us with SIGPIPE before the exit code is set: with
  // the signal blocked in this thread the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  constexpr size_t kBatch = 64;
  iovec iov[kBatch];
  while (!parts.empty()) {
    int count = 0;
    size_t used = 0;
    for (; used < parts.size() && count < static_cast<int>(kBatch); ++used) {
      if (!parts[used].empty()) {
        iov[count++] = {const_cast<char*>(parts[used].data()), parts[used].size()};
      }
    }
    parts = parts.subspan(used);
    int first = 0;
    while (first < count) {
      ssize_t n = ::writev(STDOUT_FILENO, iov + first, count - first);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Standard output may have been left non-blocking by whoever shares it.
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        continue;
      }
      if (n <= 0) return;
      // One writev call: the parts go out in order, whatever was taken of each.
      auto done = static_cast<size_t>(n);
      while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }
}

void writeAll(std::initializer_list<std::string_view> parts) {
  writeAll(std::span<const std::string_view>(parts.begin(), parts.size()));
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
    // The performance data can be megabytes: written from where it is, not copied into one
    // block.
    std::string scratch;
    std::vector<std::string_view> parts = PerformanceDataPieces(&scratch);
    const bool perf = !parts.empty();
    std::string head;
    head.reserve(s.name.size() + message.size() + 8);
    head += s.name;
    head += " - ";
    appendText(head, message);
    if (perf) head += '|';
    // The long output can be megabytes too: copied only where a "|" is to be replaced.
    std::string tail;
    if (longOutput.find('|') != std::string_view::npos) appendText(tail, longOutput);
    parts.insert(parts.begin(), head);
    parts.push_back("\n");
    parts.push_back(tail.empty() ? longOutput : std::string_view(tail));
    writeAll(parts);
  } catch (const std::bad_alloc&) {
    // No memory left for the whole block: the state and a plain reason still go out.
    writeAll({s.name, " - out of memory while writing the result\n"});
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
