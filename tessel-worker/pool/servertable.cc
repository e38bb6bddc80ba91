#include "tessel-worker/pool/servertable.h"

#include <netdb.h>

#include <cerrno>
#include <mutex>

#include "gearman/socket.h"
#include "tessel-worker/base/error.h"
#include "tessel-worker/metrics/serverhealth.h"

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
  {
    std::unique_lock lock(mu_);
    status_[address] = status;
  }
  noteServerStatus(ServerRole::kJob, address, status);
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
    {
      std::unique_lock lock(mu_);
      status_[address] = err;
      if (!err.empty() && wasUsable) changed = true;
      if (err.empty() && !wasUsable) changed = true;
    }
    noteServerStatus(ServerRole::kJob, address, err);
  }
  return changed;
}

std::optional<std::string> probeConnect(const std::string& address,
                                        std::chrono::milliseconds timeout, int cancelFd) {
  using Step = gearman::DialOutcome::Step;
  const auto deadline = gearman::Clock::now() + timeout;
  gearman::Socket conn;  // closed at once: no data is sent
  gearman::DialOutcome o = gearman::DialTcp("tcp", address, deadline, cancelFd, &conn);
  const std::string prefix = "dial tcp " + address + ": ";
  switch (o.step) {
    case Step::kConnected:
      return std::string();
    case Step::kCancelled:
      return std::nullopt;
    case Step::kBadNetwork:
      return prefix + "unsupported network";
    case Step::kBadAddress:
      return prefix + "missing port in address";
    case Step::kLookup:
      return prefix + "lookup " + o.host + ": " + ::gai_strerror(o.code);
    case Step::kNoAddress:
      return prefix + "no address";
    case Step::kSocket:
      return prefix + "socket: " + errnoText(o.code);
    case Step::kTimedOut:
      return prefix + "i/o timeout";
    case Step::kConnect:
      return o.code == ETIMEDOUT ? prefix + "i/o timeout"
                                 : prefix + "connect: " + errnoText(o.code);
  }
  return prefix + "no address";
}

}  // namespace tessel
