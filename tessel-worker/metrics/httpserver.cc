#include "tessel-worker/metrics/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace tessel {

namespace {

constexpr size_t kMaxRequestSize = 16 << 10;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kMaxAcceptsPerRound = 1024;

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

using Clock = std::chrono::steady_clock;

struct Connection {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // the answer, once the head is in
  size_t sent = 0;
  bool answering() const { return !out.empty(); }
};

// One round of reading: false when the connection is to be closed.
bool readHead(Connection& c, const HttpRoutes& routes, const HttpServer::Options& options) {
  char buf[4096];
  ssize_t r = ::recv(c.fd.get(), buf, sizeof buf, 0);
  if (r < 0) return errno == EINTR || errno == EAGAIN;
  if (r == 0) return false;
  c.in.append(buf, static_cast<size_t>(r));
  auto end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) end = c.in.find("\n\n");
  if (end == std::string::npos) {
    if (c.in.size() <= kMaxRequestSize) return true;
    c.out = format(textResponse(431, "request too large\n"), false);
  } else {
    c.out = answerRequest(routes, std::string_view(c.in).substr(0, end));
  }
  c.in.clear();
  c.in.shrink_to_fit();
  c.deadline = Clock::now() + options.responseTimeout;
  return true;
}

// One round of writing: false when the connection is to be closed (done or broken).
bool writeAnswer(Connection& c) {
  ssize_t w =
      ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0) return errno == EINTR || errno == EAGAIN;
  c.sent += static_cast<size_t>(w);
  return c.sent < c.out.size();
}

// Makes room for one more connection: closes the one that has waited longest for its head
// (connections are kept in the order they came), else the reader that is furthest behind.
// False when there is nothing to close.
bool evictOne(std::vector<Connection>& conns) {
  auto victim =
      std::find_if(conns.begin(), conns.end(), [](const Connection& c) { return !c.answering(); });
  if (victim == conns.end()) {
    victim = std::min_element(conns.begin(), conns.end(),
                              [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
  }
  if (victim == conns.end()) return false;
  conns.erase(victim);
  return true;
}

}  // namespace

HttpResponse textResponse(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), ""};
}

UniqueFd openHttpListener(const std::string& address, int* port, std::string* err) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    *err = "listen tcp " + address + ": address " + address + ": missing port in address";
    return UniqueFd();
  }
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // ":port" is every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone on a host
  // without IPv6.
  const int families[] = {host.empty() ? AF_INET6 : AF_UNSPEC, host.empty() ? AF_INET : -1};
  int lastErr = 0;
  for (int family : families) {
    if (family < 0) break;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      if (host.empty() && family == AF_INET6 && (rc == EAI_FAMILY || rc == EAI_ADDRFAMILY)) {
        continue;
      }
      *err = "listen tcp " + address + ": " + ::gai_strerror(rc);
      return UniqueFd();
    }
    UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      lastErr = errno;
      ::freeaddrinfo(res);
      if (host.empty() && family == AF_INET6 && lastErr == EAFNOSUPPORT) continue;
      *err = "listen tcp " + address + ": socket: " + errnoText(lastErr);
      return UniqueFd();
    }
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    int rcBind = ::bind(fd.get(), res->ai_addr, res->ai_addrlen);
    lastErr = rcBind == 0 ? 0 : errno;
    ::freeaddrinfo(res);
    if (rcBind != 0) {
      // IPv6 switched off on this host: IPv4 alone.
      if (host.empty() && family == AF_INET6 && lastErr == EADDRNOTAVAIL) continue;
      *err = "listen tcp " + address + ": bind: " + errnoText(lastErr);
      return UniqueFd();
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // The longest queue the kernel allows: a burst of connections is taken in, not refused.
    if (::listen(fd.get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      *err = "listen tcp " + address + ": listen: " + errnoText(errno);
      return UniqueFd();
    }
    *port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    return fd;
  }
  *err = "listen tcp " + address + ": " + errnoText(lastErr ? lastErr : EAFNOSUPPORT);
  return UniqueFd();
}

HttpServer::HttpServer(HttpRoutes routes) : HttpServer(std::move(routes), Options()) {}

HttpServer::HttpServer(HttpRoutes routes, Options options)
    : routes_(std::move(routes)),
      options_(options),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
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
  const size_t maxConnections = std::max<size_t>(options_.maxConnections, 1);
  std::vector<Connection> conns;  // in the order they came
  conns.reserve(maxConnections);
  std::vector<pollfd> fds;
  // Set when accepting failed for want of descriptors or memory with nothing to give up: the
  // listener stays readable, so it rests a while instead of spinning.
  auto acceptPausedUntil = Clock::time_point::min();
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_.get(), POLLIN, 0});
    const bool paused = Clock::now() < acceptPausedUntil;
    fds.push_back({paused ? -1 : listenFd, POLLIN, 0});
    auto next = paused ? acceptPausedUntil : Clock::time_point::max();
    for (auto& c : conns) {
      fds.push_back({c.fd.get(), static_cast<short>(c.answering() ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      int e = errno;
      return Error("poll: " + errnoText(e), e);
    }
    if (n > 0 && fds[0].revents != 0) return Error();  // Stop
    const auto now = Clock::now();
    std::vector<bool> keep(conns.size(), true);
    for (size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      if (n > 0 && fds[i + 2].revents != 0) {
        keep[i] = c.answering() ? writeAnswer(c) : readHead(c, routes_, options_);
      }
      if (keep[i] && c.deadline <= now) keep[i] = false;
    }
    size_t kept = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!keep[i]) continue;
      if (kept != i) conns[kept] = std::move(conns[i]);
      ++kept;
    }
    conns.resize(kept);
    if (n <= 0 || fds[1].revents == 0) continue;
    // Every connection waiting in the kernel's queue is taken now (up to a bound that keeps the
    // round short), so that none waits there behind clients that hold their places.
    for (size_t taken = 0; taken < kMaxAcceptsPerRound; ++taken) {
      UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) {
        const int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          if (evictOne(conns)) continue;
          acceptPausedUntil = now + kAcceptPause;
          break;
        }
        if (e == ECONNABORTED || e == EINTR || e == EPROTO) continue;
        break;  // EAGAIN: none left
      }
      if (conns.size() >= maxConnections) evictOne(conns);
      Connection c{std::move(fd), Clock::now() + options_.headTimeout, {}, {}, 0};
      // A client usually sends its head with its connection: answered in this round, it never
      // holds a place another client might need.
      if (!readHead(c, routes_, options_)) continue;
      if (c.answering() && !writeAnswer(c)) continue;
      conns.push_back(std::move(c));
    }
  }
}

}  // namespace tessel
