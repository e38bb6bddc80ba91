#include "tessel-worker/resultserver.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "tessel-worker/logger.h"

namespace tessel {
namespace {

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i];
  }
  return out;
}

}  // namespace

ResultServers::~ResultServers() { terminate(); }

void ResultServers::start(ConfigPtr config, ResultServerTiming timing) {
  int64_t n = std::min<int64_t>(config->maxWorker, 10);
  LOG_DEBUG("creating %d result worker for: [%s]", n, joined(config->server));
  auto queue = std::make_shared<ResultQueue>(kResultQueueSize);
  std::vector<Sender> started;
  for (int64_t i = 0; i < n; ++i) {
    auto c = std::make_shared<resultServerConsumer>();
    c->queue = queue;
    c->terminationRequest = std::make_shared<Channel<bool>>(0, queue->sync());
    c->config = config;
    c->timing = timing;
    started.push_back({c, std::thread([c] { runGuarded([&] { runResultServerConsumer(c); }); })});
  }
  std::lock_guard lock(mu_);
  queue_ = queue;  // the queue of an earlier pool is abandoned with what it holds
  for (auto& st : started) senders_.push_back(std::move(st));
}

void ResultServers::enqueue(AnswerPtr result) {
  std::shared_ptr<ResultQueue> queue;
  {
    std::lock_guard lock(mu_);
    queue = queue_;
  }
  if (queue) queue->Put(std::move(result));
}

bool ResultServers::queueEmpty() const {
  std::lock_guard lock(mu_);
  return !queue_ || queue_->Empty();
}

size_t ResultServers::count() const {
  std::lock_guard lock(mu_);
  return senders_.size();
}

void ResultServers::terminate() {
  std::vector<Sender> senders;
  {
    std::lock_guard lock(mu_);
    senders.swap(senders_);
  }
  for (auto& snd : senders) {
    snd.consumer->terminationRequest->Put(true);  // returns once the sender has taken it
    snd.thread.join();
  }
}

void initializeResultServerConsumers(ResultServers& senders, ConfigPtr config,
                                     ResultServerTiming timing) {
  senders.start(std::move(config), timing);
}

void runResultServerConsumer(std::shared_ptr<resultServerConsumer> consumer) {
  std::unique_ptr<GearmanClient> conn;
  for (;;) {
    std::optional<bool> stop;
    std::optional<AnswerPtr> next;
    // A termination request goes first, so a busy queue cannot hold a shutdown up.
    if (SelectTake(*consumer->terminationRequest, stop, *consumer->queue, next) == 0) {
      if (conn) conn->Close();
      return;
    }
    SendResultOutcome out = sendResult(*consumer, std::move(conn), **next);
    if (!out.delivered && out.lastError) {
      LOG_ERROR("failed to send back result: %s", out.lastError.text());
    }
    conn = std::move(out.conn);
    if (out.terminating) return;
  }
}

SendResultOutcome sendResult(resultServerConsumer& consumer, std::unique_ptr<GearmanClient> conn,
                             const answer& result) {
  const configurationStruct& config = *consumer.config;
  Error last;
  for (int pass = 0;; ++pass) {
    for (const std::string& address : config.server) {
      // An open connection is used whatever server it leads to: the sender sticks to the
      // server that took its last result.
      auto [kept, err] = sendAnswer(std::move(conn), result, address, config.encryption);
      if (!err) return {false, true, std::move(kept), Error()};
      if (kept) kept->Close();
      last = err;
    }
    if (pass >= consumer.timing.lastPass) return {false, false, nullptr, last};
    if (last) {
      if (pass == 0) {
        LOG_WARN("failed to send back result, will continue to retry for 2 minutes: %s",
                 last.text());
      } else {
        LOG_TRACE("still failing to send back result: %s", last.text());
      }
    }
    if (consumer.terminationRequest->TryTake()) return {true, false, nullptr, last};
    std::this_thread::sleep_for(consumer.timing.retryInterval);
  }
}

std::pair<std::unique_ptr<GearmanClient>, Error> sendAnswer(std::unique_ptr<GearmanClient> conn,
                                                            const answer& result,
                                                            const std::string& address,
                                                            bool encryption) {
  if (!conn) {
    if (Error e = newGearmanClient(address, &conn)) return {nullptr, Error("client: " + e.text())};
  }
  std::string payload;
  if (Error e = createAnswer(result, encryption, &payload)) {
    return {std::move(conn), Error("bgclient: " + e.text())};
  }
  if (Error e = submitBackgroundJob(*conn, result.resultQueue, payload)) {
    return {std::move(conn), Error("bgclient: " + e.text())};
  }
  return {std::move(conn), Error()};
}

void enqueueServerResult(ResultServers& senders, AnswerPtr result) {
  senders.enqueue(std::move(result));
}

bool resultQueueEmpty(const ResultServers& senders) { return senders.queueEmpty(); }

size_t resultServerConsumerCount(const ResultServers& senders) { return senders.count(); }

void terminateResultServerConsumers(ResultServers& senders) {
  LOG_DEBUG("Terminating ResultServers");
  senders.terminate();
}

}  // namespace tessel
