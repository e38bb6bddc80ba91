#include "tessel-worker/servertable.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "gearman/socket.h"
#include "tessel-worker/error.h"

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
                                 std::chrono::milliseconds timeout) {
  bool changed = false;
  for (const auto& address : servers) {
    bool wasUsable;
    {
      std::shared_lock lock(mu_);
      auto it = status_.find(address);
      wasUsable = it != status_.end() && it->second.empty();
    }
    std::string err = probeConnect(address, timeout);
    std::unique_lock lock(mu_);
    status_[address] = err;
    if (!err.empty() && wasUsable) changed = true;
    if (err.empty() && !wasUsable) changed = true;
  }
  return changed;
}

std::string probeConnect(const std::string& address, std::chrono::milliseconds timeout) {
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
      if (e == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (n <= 0) {
          e = ETIMEDOUT;
        } else {
          socklen_t len = sizeof e;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
        }
      }
    }
    ::close(fd);
    if (e == 0) {
      ::freeaddrinfo(res);
      return "";
    }
    err = e == ETIMEDOUT ? "dial tcp " + address + ": i/o timeout"
                         : "dial tcp " + address + ": connect: " + errnoText(e);
  }
  ::freeaddrinfo(res);
  return err.empty() ? "dial tcp " + address + ": no address" : err;
}

}  // namespace tessel
