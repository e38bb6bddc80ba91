// The debug options of the pool manager (InitDebugOptions): the profiling pages, the CPU profile
// and the refusal to combine them.
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "gearman/socket.h"
#include "tessel-worker/base/error.h"
#include "tessel-worker/base/threadstacks.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/pool/mainWorker.h"
#include "tessel-worker/pool/services.h"

namespace tessel {
namespace {

// Exits for a debug-option error; the pid file written before goes too.
[[noreturn]] void debugOptionExit() {
  std::fflush(stdout);
  std::string pid = pidFilePath();
  if (!pid.empty()) ::unlink(pid.c_str());
  std::_Exit(2);
}

// Splits "host:port" or ":port" into a socket address; false when it is no such address.
bool resolveListen(const std::string& address, sockaddr_storage& out, socklen_t& len,
                   std::string& err) {
  std::string host, port;
  if (!gearman::SplitHostPort(address, &host, &port)) {
    err = "listen tcp " + address + ": missing port in address";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    err = "listen tcp " + address + ": " + ::gai_strerror(rc);
    return false;
  }
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return true;
}

std::string httpResponse(int code, const std::string& type, const std::string& body) {
  const char* reason = code == 200 ? "OK" : "Not Found";
  return "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

constexpr const char* kProfilePrefix = "/debug/pprof/";

std::string profilePage(const std::string& path, int& code, std::string& type) {
  code = 200;
  type = "text/plain; charset=utf-8";
  if (path == kProfilePrefix) {
    type = "text/html; charset=utf-8";
    return "<html><body><h1>tessel_worker profiling</h1><ul>"
           "<li><a href=\"threads\">threads</a>: stacks of all threads</li>"
           "<li><a href=\"heap\">heap</a>: memory allocator statistics (XML)</li>"
           "</ul></body></html>\n";
  }
  if (path == std::string(kProfilePrefix) + "threads") return collectThreadStacks(1 << 20);
  if (path == std::string(kProfilePrefix) + "heap") {
    type = "application/xml";
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = ::open_memstream(&buf, &size);
    if (f) {
      ::malloc_info(0, f);
      std::fclose(f);
    }
    std::string body(buf ? buf : "", size);
    std::free(buf);
    return body;
  }
  code = 404;
  return "404 page not found\n";
}

// The profiler's listening socket, shared with the stop function of its task.
struct ProfilerListener {
  std::mutex mu;
  int fd = -1;            // guarded by mu
  bool stopping = false;  // guarded by mu

  // Ends the accept loop (by shutting the socket down), also before the socket exists.
  void stop() {
    std::lock_guard lock(mu);
    stopping = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  bool stopped() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

// Serves the profiling pages on an open listening socket, one connection at a time.
void serveProfiler(int listenFd, ProfilerListener& listener) {
  for (;;) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int e = errno;
      if (!listener.stopped()) LOG_WARN("profiler listener ended: %s", errnoText(e));
      return;
    }
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    auto sp1 = req.find(' ');
    if (sp1 != std::string::npos) {
      auto sp2 = req.find(' ', sp1 + 1);
      path = req.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
      path = path.substr(0, path.find('?'));
    }
    int code;
    std::string type;
    std::string body = profilePage(path, code, type);
    std::string resp = httpResponse(code, type, body);
    size_t off = 0;
    while (off < resp.size()) {
      ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

// The profiler task: listens on `address` and serves until the listener fails or is stopped.
void profilerTask(const std::string& address, ProfilerListener& listener) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string err;
  if (!resolveListen(address, sa, len, err)) {
    LOG_WARN("profiler listener ended: %s", err);
    return;
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_WARN("profiler listener ended: listen tcp %s: %s", address, errnoText(errno));
    return;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 16) != 0) {
    LOG_WARN("profiler listener ended: listen tcp %s: %s", address, errnoText(errno));
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(listener.mu);
    if (listener.stopping) {
      ::close(fd);
      return;
    }
    listener.fd = fd;
  }
  serveProfiler(fd, listener);
  {
    std::lock_guard lock(listener.mu);
    listener.fd = -1;
  }
  ::close(fd);
}

}  // namespace

void mainWorker::InitDebugOptions() {
  ConfigPtr c = config();
  if (!c->flagProfile.empty() && (!c->flagCPUProfile.empty() || !c->flagMemProfile.empty())) {
    std::printf("ERROR: either use --debug-profile or --cpu/memprofile, not both\n");
    debugOptionExit();
  }
  if (!c->flagProfile.empty()) {
    // Blocking and lock-contention sampling have no counterpart here; the pages offer thread
    // stacks and allocator statistics.
    LOG_WARN("profiler listening on http://%s%s", c->flagProfile, kProfilePrefix);
    // The profiler outlives this pool (a later run's profiler fails on the same address and
    // this one keeps serving): it runs in the services' task group.
    auto listener = std::make_shared<ProfilerListener>();
    services_->tasks().start(
        [address = c->flagProfile, listener] {
          ::pthread_setname_np(::pthread_self(), "profiler");
          profilerTask(address, *listener);
        },
        [listener] { listener->stop(); });
  }
  if (!c->flagCPUProfile.empty()) {
    int fd = ::open(c->flagCPUProfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::printf("ERROR: could not create CPU profile: %s",
                  pathError("open", c->flagCPUProfile, errno).text().c_str());
      debugOptionExit();
    }
    ::close(fd);
    if (!ProfilerStart(c->flagCPUProfile.c_str())) {
      std::printf("ERROR: could not start CPU profile: %s",
                  "profiler already running or file not writable");
      debugOptionExit();
    }
    cpuProfileHandler_ = c->flagCPUProfile;
  }
}

void mainWorker::stopCpuProfile() {
  if (!cpuProfileHandler_) return;
  ProfilerStop();
  LOG_WARN("cpu profile written to: %s", *cpuProfileHandler_);
  cpuProfileHandler_.reset();
}

}  // namespace tessel
