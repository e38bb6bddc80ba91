#include "tessel-worker/pool/servertable.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "gearman/socket.h"
#include "tessel-worker/base/error.h"

namespace tessel {

std::vector<std::string> ServerStatusTable::activeServerList(
    const std::vector<std::string>& servers) const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& s : servers) {
    auto it = status_.find(s);
    if (it == status_.end() || it->second.empty()) out.push_back(s);
  }
  return out;
}

std::string ServerStatusTable::get(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = status_.find(address);
  return it == status_.end() ? "" : it->second;
}

void ServerStatusTable::set(const std::string& address, const std::string& status) {
  std::unique_lock lock(mu_);
  status_[address] = status;
}

bool ServerStatusTable::probeAll(const std::vector<std::string>& servers,
                                 std::chrono::milliseconds timeout, int cancelFd) {
  bool changed = false;
  for (const auto& address : servers) {
    bool wasUsable;
    {
      std::shared_lock lock(mu_);
      auto it = status_.find(address);
      wasUsable = it != status_.end() && it->second.empty();
    }
    std::optional<std::string> probed = probeConnect(address, timeout, cancelFd);
    if (!probed) return false;
    const std::string& err = *probed;
    std::unique_lock lock(mu_);
    status_[address] = err;
    if (!err.empty() && wasUsable) changed = true;
    if (err.empty() && !wasUsable) changed = true;
  }
  return changed;
}

namespace {

// Waits until `fd`'s connect has completed or `deadline` passed; the connect's outcome as an
// errno value (ETIMEDOUT at the deadline), or -1 when `cancelFd` became readable first.
int awaitConnect(int fd, std::chrono::steady_clock::time_point deadline, int cancelFd) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    int n = ::poll(p, cancelFd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;  // a thread dump's signal: wait out the rest
      return errno;
    }
    if (n == 0) continue;  // the deadline is checked above
    if (cancelFd >= 0 && p[1].revents != 0) return -1;
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    return e;
  }
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::optional<std::string> probeConnect(const std::string& address,
                                        std::chrono::milliseconds timeout, int cancelFd) {
  if (readable(cancelFd)) return std::nullopt;
  std::string host, port;
  if (!gearman::SplitHostPort(address, &host, &port)) {
    return "dial tcp " + address + ": missing port in address";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return "dial tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc);
  std::string err;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = "dial tcp " + address + ": socket: " + errnoText(errno);
      continue;
    }
    int e = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      e = errno;
      // An interrupted connect goes on in the background, like one in progress: wait for it.
      if (e == EINPROGRESS || e == EINTR) e = awaitConnect(fd, deadline, cancelFd);
    }
    ::close(fd);
    if (e < 0) {
      ::freeaddrinfo(res);
      return std::nullopt;
    }
    if (e == 0) {
      ::freeaddrinfo(res);
      return std::string();
    }
    err = e == ETIMEDOUT ? "dial tcp " + address + ": i/o timeout"
                         : "dial tcp " + address + ": connect: " + errnoText(e);
  }
  ::freeaddrinfo(res);
  return err.empty() ? "dial tcp " + address + ": no address" : err;
}

}  // namespace tessel
