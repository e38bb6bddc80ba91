// For tests: runs a function in a forked child whose standard output is a pipe, and returns
// every byte the child wrote and how it ended. For operations that end the process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace verdict::testing {

struct ChildResult {
  std::string out;
  int exitCode = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;     // terminating signal, if any
  bool timedOut = false;
};

// The exit status a child reports when `body` returns instead of ending the process.
inline constexpr int kBodyReturned = 99;

// Runs `body` in a child. Only call it from a single-threaded parent. The child is killed
// after `limit`.
inline ChildResult RunInChild(const std::function<void()>& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(20),
                              bool closeStdoutReader = false) {
  ChildResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  if (closeStdoutReader) ::close(fds[0]);
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (!closeStdoutReader) ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    ::_exit(kBodyReturned);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!closeStdoutReader) {
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline && !r.timedOut) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
    }
    ::usleep(1000);
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace verdict::testing
