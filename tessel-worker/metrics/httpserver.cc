#include "tessel-worker/metrics/httpserver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

namespace tessel {

namespace {

constexpr size_t kMaxConnections = 32;
constexpr size_t kMaxRequestSize = 16 << 10;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kResponseTimeout = std::chrono::seconds(30);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

std::string format(const HttpResponse& r, bool head) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
      r.status, reasonPhrase(r.status), r.contentType, r.body.size(), r.headers);
  if (!head) out += r.body;
  return out;
}

// The answer to one request head (the bytes up to the blank line).
std::string answerRequest(const HttpRoutes& routes, std::string_view request) {
  auto lineEnd = request.find("\r\n");
  std::string_view line = request.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return format(textResponse(400, "bad request\n"), false);
  HttpRequest r;
  r.method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = target.substr(0, target.find('?'));
  const bool head = r.method == "HEAD";
  auto route = routes.find(r.path);
  if (route == routes.end()) return format(textResponse(404, "404 page not found\n"), head);
  return format(route->second(r), head);
}

}  // namespace

HttpResponse textResponse(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), ""};
}

HttpServer::HttpServer(HttpRoutes routes)
    : routes_(std::move(routes)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wakeFd_.valid()) wakeErrno_ = errno;
}

void HttpServer::Stop() {
  uint64_t one = 1;
  // The counter stays readable: every later Serve sees it too.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

Error HttpServer::Serve(int listenFd) {
  if (!wakeFd_.valid()) return Error("eventfd: " + errnoText(wakeErrno_), wakeErrno_);
  int flags = ::fcntl(listenFd, F_GETFL);
  if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    return Error("fcntl: " + errnoText(e), e);
  }
  using clock = std::chrono::steady_clock;
  struct connection {
    int fd;
    std::string in;
    std::string out;
    size_t sent = 0;
    clock::time_point deadline;
  };
  std::vector<connection> conns;
  std::vector<pollfd> fds;
  auto closeConn = [](connection& c) {
    ::close(c.fd);
    c.fd = -1;
  };
  Error ended;
  // Set when accepting failed for want of descriptors or memory: the listener stays readable,
  // so it rests a while instead of spinning.
  auto acceptPausedUntil = clock::time_point::min();
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_.get(), POLLIN, 0});
    // A full house stops taking connections; the kernel's backlog holds the next ones.
    const bool paused = clock::now() < acceptPausedUntil;
    fds.push_back({conns.size() < kMaxConnections && !paused ? listenFd : -1, POLLIN, 0});
    auto next = paused ? acceptPausedUntil : clock::time_point::max();
    for (auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      int e = errno;
      ended = Error("poll: " + errnoText(e), e);
      break;
    }
    if (n > 0 && fds[0].revents != 0) break;  // Stop
    const auto now = clock::now();
    for (size_t i = 0; n > 0 && i < conns.size(); ++i) {
      auto& c = conns[i];
      if (fds[i + 2].revents == 0) continue;
      if (c.out.empty()) {
        char buf[4096];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          closeConn(c);
          continue;
        }
        c.in.append(buf, static_cast<size_t>(r));
        auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) end = c.in.find("\n\n");
        if (end == std::string::npos) {
          if (c.in.size() > kMaxRequestSize) {
            c.out = format(textResponse(431, "request too large\n"), false);
            c.deadline = now + kResponseTimeout;
          }
          continue;
        }
        c.out = answerRequest(routes_, std::string_view(c.in).substr(0, end));
        c.deadline = now + kResponseTimeout;
      } else {
        ssize_t w =
            ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) {
          closeConn(c);
          continue;
        }
        c.sent += static_cast<size_t>(w);
        if (c.sent == c.out.size()) closeConn(c);
      }
    }
    for (auto& c : conns) {
      if (c.fd >= 0 && c.deadline <= now) closeConn(c);
    }
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](auto& c) { return c.fd < 0; }),
                conns.end());
    if (n > 0 && fds[1].revents != 0) {
      while (conns.size() < kMaxConnections) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptPausedUntil = now + kAcceptPause;
          }
          break;  // EAGAIN: none left; a refused or aborted connection: the next round
        }
        conns.push_back({fd, {}, {}, 0, now + kRequestTimeout});
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
  return ended;
}

}  // namespace tessel
