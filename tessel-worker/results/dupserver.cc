#include "tessel-worker/results/dupserver.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/results/resultserver.h"

namespace tessel {
namespace {

void countDropped(dupServerConsumer& c, size_t n) {
  if (c.series.dropped && n > 0) c.series.dropped->Increment(static_cast<double>(n));
}

}  // namespace

DupServers::~DupServers() { stopSenders(); }

void DupServers::start(ConfigPtr config, DupServerTiming timing) {
  if (config->dupserver.empty()) return;
  // Validation refuses a negative room; should one get here, it counts as 0.
  size_t room = config->dupServerBacklogQueueSize > 0
                    ? static_cast<size_t>(config->dupServerBacklogQueueSize)
                    : 0;
  std::map<std::string, std::shared_ptr<dupServerConsumer>> table;
  std::vector<Sender> senders;
  stopConnects_.clear();
  for (const std::string& address : config->dupserver) {
    LOG_DEBUG("creating dupserverConsumer for: %s", address);
    auto c = std::make_shared<dupServerConsumer>();
    c->queue = std::make_shared<Channel<std::shared_ptr<answer>>>(room);
    c->address = address;
    c->series = dupServerSeries(address);
    if (c->series.backlog) c->series.backlog->Set(0);
    c->terminationRequest = std::make_shared<Channel<bool>>(0, c->queue->sync());
    c->config = config;
    c->timing = timing;
    c->connectCancelFd = stopConnects_.get();
    table[address] = c;
    senders.push_back({c, std::thread([c] { runGuarded([&] { runDupServerConsumer(c); }); })});
  }
  std::lock_guard lock(mu_);
  present_ = true;
  table_ = std::move(table);
  for (auto& snd : senders) senders_.push_back(std::move(snd));
}

void DupServers::enqueue(const configurationStruct& config, const answer& result) {
  // A copy's own id: under the result's id, a server that also takes the results (or the
  // result queue the core reads) would keep only one of the two.
  const std::string copyId = result.uniqueId.empty() ? "" : duplicateUniqueId(result.uniqueId);
  for (const std::string& address : config.dupserver) {
    std::shared_ptr<dupServerConsumer> c;
    {
      std::lock_guard lock(mu_);
      if (!present_) return;
      auto it = table_.find(address);
      if (it != table_.end()) c = it->second;
    }
    if (!c) continue;  // no sender for this address: the copy is dropped
    // Counted before the put, so that the sender's count down never comes first.
    if (c->series.backlog) c->series.backlog->Increment();
    auto copy = std::make_shared<answer>(result);
    copy->uniqueId = copyId;
    if (!c->queue->TryPut(std::move(copy))) {
      if (c->series.backlog) c->series.backlog->Decrement();
      countDropped(*c, 1);
      LOG_DEBUG("channel is at capacity (%d), dropping message (to dupserver): %s",
                c->queue->capacity(), address);
    }
  }
}

void runDupServerConsumer(std::shared_ptr<dupServerConsumer> consumer) {
  std::unique_ptr<GearmanClient> conn;
  bool answering = false;  // the last attempt delivered its copy
  for (;;) {
    std::optional<bool> stop;
    std::optional<std::shared_ptr<answer>> copy;
    if (SelectTake(*consumer->terminationRequest, stop, *consumer->queue, copy) == 0) {
      if (conn) conn->Close();
      return;
    }
    if (consumer->series.backlog) consumer->series.backlog->Decrement();
    for (;;) {
      auto [kept, err] = sendResultDup(std::move(conn), **copy, consumer->address,
                                       *consumer->config, consumer->connectCancelFd);
      // A success is told once after a failure (or at the start), not for every copy; a
      // connect that the stop cut short tells nothing of the server.
      if ((err || !answering) && !isCancelled(consumer->connectCancelFd)) {
        noteServerStatus(ServerRole::kDup, consumer->address, err.text());
      }
      answering = !err;
      if (!err) {
        conn = std::move(kept);
        break;
      }
      LOG_DEBUG("failed to send back result (to dupserver): %s", err.text());
      if (kept) kept->Close();
      if (consumer->terminationRequest->TryTake()) {
        countDropped(*consumer, 1);
        return;
      }
      std::this_thread::sleep_for(consumer->timing.retryInterval);
    }
  }
}

std::pair<std::unique_ptr<GearmanClient>, Error> sendResultDup(std::unique_ptr<GearmanClient> conn,
                                                               answer& copy,
                                                               const std::string& address,
                                                               const configurationStruct& config,
                                                               int cancelFd) {
  if (config.dupResultsArePassive) copy.active = "passive";
  return sendAnswer(std::move(conn), copy, address, config.encryption, config.tlsContext, nullptr,
                    cancelFd);
}

void DupServers::terminate() {
  LOG_DEBUG("Terminating DupServers");
  stopSenders();
  LOG_DEBUG("Completed all consumer termination");
}

void DupServers::stopSenders() {
  std::vector<Sender> senders;
  {
    std::lock_guard lock(mu_);
    // Lookups from now on find no sender and drop their copies.
    present_ = false;
    table_.clear();
    senders.swap(senders_);
  }
  if (!senders.empty()) stopConnects_.cancel();
  for (auto& snd : senders) {
    LOG_DEBUG("Sending DupServer TerminationRequest %s", snd.consumer->address);
    snd.consumer->terminationRequest->Put(true);  // returns once the sender has taken it
    snd.thread.join();
    // Lookups that found the sender before it went put nothing more into a closed backlog.
    countDropped(*snd.consumer, snd.consumer->queue->Close().size());
    if (snd.consumer->series.backlog) snd.consumer->series.backlog->Set(0);
    LOG_DEBUG("DupServer Terminated %s", snd.consumer->address);
  }
}

}  // namespace tessel
