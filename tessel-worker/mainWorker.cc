#include "mainWorker.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel.h"
#include "dupserver.h"
#include "logger.h"
#include "prometheus.h"
#include "resultserver.h"
#include "services.h"
#include "worker.h"

namespace tessel {
namespace {

constexpr int kProbeTimeoutMs = 30000;

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

// Opens and closes one TCP connection to `address` (host:port) within `timeoutMs`; returns the
// error text, or empty on success.
std::string probeConnect(const std::string& address, int timeoutMs) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "dial tcp " + address + ": missing port in address";
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return "dial tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc);
  std::string err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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

OpenFilesBound openFilesBound(int64_t maxWorker, uint64_t maxOpenFiles) {
  double required = (static_cast<double>(maxWorker) * 5 + 50) * 1.2;
  double possible = (static_cast<double>(maxOpenFiles) / 1.2 - 50) / 5;
  return {static_cast<uint64_t>(required), static_cast<int64_t>(std::trunc(possible))};
}

uint64_t getMaxOpenFiles() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    LOG_WARN("cannot fetch open files limit: %s", errnoText(errno));
    return 0;
  }
  return rl.rlim_cur;
}

std::shared_ptr<mainWorker> mainWorker::newMainWorker(ConfigPtr config, std::string key,
                                                      std::shared_ptr<WorkerTable> workerMap,
                                                      WorkerServices& services) {
  std::shared_ptr<mainWorker> pool(new mainWorker(&services));
  pool->config_.store(config);
  pool->key_ = std::move(key);
  pool->workerMap_ = std::move(workerMap);
  pool->idleSince.store(pool->now());
  pool->InitDebugOptions();
  pool->RetryFailedConnections();
  initializeResultServerConsumers(services.results(), config);
  initializeDupServerConsumers(services.duplicates(), config);
  return pool;
}

std::shared_ptr<mainWorker> mainWorker::newBareForTest(ConfigPtr config,
                                                       std::shared_ptr<WorkerTable> workerMap) {
  std::shared_ptr<mainWorker> pool(new mainWorker(nullptr));
  pool->config_.store(config);
  pool->workerMap_ = std::move(workerMap);
  pool->idleSince.store(pool->now());
  return pool;
}

void mainWorker::manageWorkers(int64_t startCount) {
  if (ActiveServerList().empty()) {
    LOG_TRACE("manageWorkers: no active servers available, retrying...");
    return;
  }
  auto cfg = config();
  bool haveStatus;
  {
    std::shared_lock lock(workerMap_->mu);
    haveStatus = statusWorker_ != nullptr;
  }
  if (!haveStatus) {
    auto sw = worker::newWorker("status", cfg, shared_from_this(), *services_);
    if (sw) registerWorker(sw);
  }

  int64_t total = 0, busy = 0;
  {
    std::shared_lock lock(workerMap_->mu);
    total = static_cast<int64_t>(workerMap_->workers.size());
    for (const auto& [id, w] : workerMap_->workers)
      if (w->activeJobs.load() > 0) ++busy;
  }
  activeWorkers.store(busy);
  LOG_TRACE("manageWorkers: total: %d, active: %d (min: %d, max: %d)", total, busy, cfg->minWorker,
            cfg->maxWorker);
  setWorkerGauges(static_cast<double>(total), static_cast<double>(busy));

  const int64_t target = startCount > 0 ? startCount : cfg->minWorker;
  LOG_TRACE("manageWorkers: total: %d, active: %d, minWorker: %d", total, busy, target);
  const int64_t missing = target - static_cast<int64_t>(workerCount());
  for (int64_t i = 0; i < missing; ++i) {
    LOG_TRACE("manageWorkers: starting minworker: %d, %d",
              target - static_cast<int64_t>(workerCount()), missing - i);
    auto w = worker::newWorker("check", cfg, shared_from_this(), *services_);
    registerWorker(w);
    idleSince.store(now());
  }

  workerUtilization.store(total > 0 ? busy * 100 / total : 0);
  adjustWorkerBottomLevel();
  adjustWorkerTopLevel();
}

void mainWorker::adjustWorkerBottomLevel() {
  auto cfg = config();
  const int64_t n = static_cast<int64_t>(workerCount());
  if (n == 0 || cfg->minWorker >= n) return;
  if (activeWorkers.load() * 100 / n >= 90) return;
  const int64_t idle = now() - idleSince.load();
  if (idle <= cfg->idleTimeout) return;
  const int64_t rate = cfg->sinkRate > 0 ? cfg->sinkRate : cfg->spawnRate;
  for (int64_t i = 0; i < rate; ++i) {
    if (cfg->minWorker >= static_cast<int64_t>(workerCount())) return;
    LOG_DEBUG("manageWorkers: stopping one...");
    std::shared_ptr<worker> victim;
    {
      std::shared_lock lock(workerMap_->mu);
      for (const auto& [id, w] : workerMap_->workers) {
        if (w->activeJobs.load() == 0) {
          victim = w;
          break;
        }
      }
    }
    // Shutdown takes the write lock to leave the table, so it runs without ours.
    if (victim) victim->Shutdown();
  }
}

void mainWorker::adjustWorkerTopLevel() {
  auto cfg = config();
  if (activeWorkers.load() < static_cast<int64_t>(workerCount())) return;
  if (static_cast<int64_t>(workerCount()) >= cfg->maxWorker) return;
  updateLoadAvg();
  if (!checkLoads()) return;
  updateMemInfo();
  if (!checkMemory()) return;
  for (int64_t i = 0; i < cfg->spawnRate; ++i) {
    if (static_cast<int64_t>(workerCount()) >= cfg->maxWorker) return;
    LOG_DEBUG("manageWorkers: starting one...");
    registerWorker(worker::newWorker("check", cfg, shared_from_this(), *services_));
    idleSince.store(now());
  }
}

void mainWorker::StopAllWorker(MainStateType state) {
  std::vector<std::shared_ptr<worker>> list;
  {
    std::shared_lock lock(workerMap_->mu);
    for (const auto& [id, w] : workerMap_->workers) list.push_back(w);
  }
  if (list.empty()) {
    StopStatusWorker();
    return;
  }
  auto exited = std::make_shared<Channel<bool>>(list.size());
  for (const auto& w : list) {
    LOG_TRACE("worker removed...");
    // In the services' task group: a stop task that outlives the wait below finishes there.
    services_->tasks().start([w, exited] {
      w->Shutdown();
      exited->TryPut(true);
    });
  }
  bool quick = state == StateShutdown || quickStop.load();
  auto deadline = std::chrono::steady_clock::now() +
                  (quick ? std::chrono::seconds(1) : std::chrono::seconds(30));
  size_t done = 0;
  while (done < list.size()) {
    // A SIGINT during a graceful stop shortens the wait to 1 s from that moment.
    if (!quick && quickStop.load()) {
      quick = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      LOG_INFO("%s timeout hit while waiting for all workers to stop, remaining: %d",
               quick ? "1s" : "30s", list.size() - done);
      break;
    }
    if (!exited->TakeFor(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)))) {
      continue;
    }
    ++done;
    LOG_TRACE("worker %d/%d exited", done, list.size());
  }
  StopStatusWorker();
}

void mainWorker::StopStatusWorker() {
  std::shared_ptr<worker> sw;
  {
    std::shared_lock lock(workerMap_->mu);
    sw = statusWorker_;
  }
  if (!sw) return;
  LOG_DEBUG("statusworker removed...");
  sw->Shutdown();
  std::unique_lock lock(workerMap_->mu);
  if (statusWorker_ == sw) statusWorker_.reset();
}

void mainWorker::Shutdown(MainStateType state) {
  running.store(false);
  StopAllWorker(state);
  {
    std::unique_lock lock(workerMap_->mu);
    workerMap_->workers.clear();
  }
  for (int i = 0; i < 6; ++i) {
    if (resultQueueEmpty(services_->results())) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stopCpuProfile(*this);
  terminateDupServerConsumers(services_->duplicates());
  terminateResultServerConsumers(services_->results());
}

void mainWorker::registerWorker(const std::shared_ptr<worker>& w) {
  if (!w) return;
  std::unique_lock lock(workerMap_->mu);
  if (w->what() == "status") {
    if (statusWorker_) LOG_ERROR("duplicate status worker started");
    statusWorker_ = w;
    return;
  }
  workerMap_->workers[w->id()] = w;
}

void mainWorker::unregisterWorker(const std::shared_ptr<worker>& w) {
  if (!w) return;
  std::unique_lock lock(workerMap_->mu);
  if (w->what() == "status") {
    if (statusWorker_ == w) statusWorker_.reset();
    return;
  }
  auto it = workerMap_->workers.find(w->id());
  if (it != workerMap_->workers.end() && it->second == w) workerMap_->workers.erase(it);
}

size_t mainWorker::workerCount() {
  std::shared_lock lock(workerMap_->mu);
  return workerMap_->workers.size();
}

std::vector<std::string> mainWorker::ActiveServerList() {
  auto cfg = config();
  std::vector<std::string> out;
  std::shared_lock lock(workerMap_->mu);
  for (const auto& s : cfg->server) {
    auto it = serverStatus_.find(s);
    if (it == serverStatus_.end() || it->second.empty()) out.push_back(s);
  }
  return out;
}

std::string mainWorker::GetServerStatus(const std::string& address) {
  std::shared_lock lock(workerMap_->mu);
  auto it = serverStatus_.find(address);
  return it == serverStatus_.end() ? "" : it->second;
}

void mainWorker::SetServerStatus(const std::string& address, const std::string& status) {
  std::unique_lock lock(workerMap_->mu);
  serverStatus_[address] = status;
}

bool mainWorker::RetryFailedConnections() {
  auto cfg = config();
  bool changed = false;
  for (const auto& address : cfg->server) {
    bool wasUsable;
    {
      std::shared_lock lock(workerMap_->mu);
      auto it = serverStatus_.find(address);
      wasUsable = it != serverStatus_.end() && it->second.empty();
    }
    std::string err = probeConnect(address, kProbeTimeoutMs);
    std::unique_lock lock(workerMap_->mu);
    serverStatus_[address] = err;
    if (!err.empty() && wasUsable) changed = true;
    if (err.empty() && !wasUsable) changed = true;
  }
  return changed;
}

void mainWorker::updateLoadAvg() {
  auto cfg = config();
  if (cfg->loadLimit1 <= 0 && cfg->loadLimit5 <= 0 && cfg->loadLimit15 <= 0) return;
  std::ifstream in(loadAvgPath);
  if (!in) return;
  std::string line;
  std::getline(in, line);
  auto f = fields(line);
  if (f.size() < 3) return;  // keep the previous figures
  min1.store(getFloat(f[0]));
  min5.store(getFloat(f[1]));
  min15.store(getFloat(f[2]));
}

bool mainWorker::checkLoads() {
  auto cfg = config();
  if (cfg->loadLimit1 <= 0 && cfg->loadLimit5 <= 0 && cfg->loadLimit15 <= 0) return true;
  const double v1 = min1.load(), v5 = min5.load(), v15 = min15.load();
  if (cfg->loadLimit1 > 0 && v1 > 0 && v1 > cfg->loadLimit1) {
    LOG_DEBUG("not starting any more worker, load1 is too high: %f > %f", v1, cfg->loadLimit1);
    return false;
  }
  if (cfg->loadLimit5 > 0 && v5 > 0 && v5 > cfg->loadLimit5) {
    LOG_DEBUG("not starting any more worker, load5 is too high: %f > %f", v5, cfg->loadLimit5);
    return false;
  }
  if (cfg->loadLimit15 > 0 && v15 > 0 && v15 > cfg->loadLimit15) {
    LOG_DEBUG("not starting any more worker, load15 is too high: %f > %f", v15, cfg->loadLimit15);
    return false;
  }
  return true;
}

void mainWorker::updateMemInfo() {
  auto cfg = config();
  if (cfg->memLimit <= 0) return;
  std::ifstream in(memInfoPath);
  if (!in) return;
  std::string line;
  int seen = 0;
  while (seen < 2 && std::getline(in, line)) {
    bool isFree = line.rfind("MemFree:", 0) == 0;
    bool isTotal = line.rfind("MemTotal:", 0) == 0;
    if (!isFree && !isTotal) continue;
    ++seen;
    auto f = fields(line);
    if (f.size() < 2) continue;  // keep the previous figure
    (isFree ? memFree : memTotal).store(getInt(f[1]));
  }
}

bool mainWorker::checkMemory() {
  auto cfg = config();
  const int64_t total = memTotal.load(), free = memFree.load();
  if (cfg->memLimit <= 0 || total <= 0) return true;
  int64_t used = 100 - free * 100 / total;
  if (used > cfg->memLimit) {
    LOG_DEBUG("not starting any more worker, memory usage is too high: %d%% > %d%%", used,
              cfg->memLimit);
    return false;
  }
  return true;
}

}  // namespace tessel
