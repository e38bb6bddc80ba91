/*
 * Builds a text dump of the stacks of the process's threads by making them record themselves.
 * collectThreadStacks lists the thread ids, walks its own stack directly, and for another thread
 * sets gCaptureTid, sends that thread a signal and polls gCaptureCount until the handler has
 * filled gCaptureFrames or half a second has passed. Those three globals hold a single capture, so
 * gCaptureMu is held for the whole dump.
 */
#include "tessel-worker/base/threadstacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel {
namespace {

constexpr size_t kMaxFrames = 64;

// Sent to one thread at a time to make it record its own stack for the dump.
int stackCaptureSignal() { return SIGRTMIN + 1; }

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::mutex gCaptureMu;  // one stack capture at a time
std::atomic<pid_t> gCaptureTid{0};
void* gCaptureFrames[kMaxFrames];
// -1 means the target has not answered yet; zero or more is the number of frames it recorded.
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

void captureHandler(int, siginfo_t*, void*) {
  // The signal can land between a failed call and the interrupted code's look at errno, so the
  // handler must leave errno as it found it.
  int saved = errno;
  if (currentTid() == gCaptureTid.load()) {
    int n = ::backtrace(gCaptureFrames, static_cast<int>(kMaxFrames));
    // Stored after the frames are written, so that a polling thread that sees the count also sees
    // the frames behind it.
    gCaptureCount.store(n);
  }
  errno = saved;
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

void installStackCapture() { installCaptureHandler(); }

pid_t currentThreadId() { return currentTid(); }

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
      // With no target set, a signal handled only after the wait gave up fails the handler's id
      // check.
      gCaptureTid.store(0);
      n = gCaptureCount.exchange(-1);
      if (n > 0) std::memcpy(frames, gCaptureFrames, sizeof(void*) * static_cast<size_t>(n));
    }
    out += "thread " + std::to_string(tid) + " [" + threadName(tid) + "]";
    out += tid == self ? " (dumping):\n" : ":\n";
    out += n > 0 ? symbolize(frames, n) : "        (stack not available)\n";
    out += '\n';
    // Tested after a whole thread is added, so the text can overshoot: with a limit of 1000, 900
    // bytes plus 300 end the loop at 1200, and the resize below cuts that to 1000.
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tessel
