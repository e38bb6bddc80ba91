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
  // At least one: without a sender every result would wait in the queue for nothing.
  int64_t n = std::clamp<int64_t>(config->maxWorker, 1, 10);
  LOG_DEBUG("creating %d result worker for: [%s]", n, joined(config->server));
  queue_->Reopen();
  std::vector<Sender> started;
  for (int64_t i = 0; i < n; ++i) {
    auto c = std::make_shared<resultServerConsumer>();
    c->queue = queue_;
    c->terminationRequest = std::make_shared<Channel<bool>>(0, queue_->sync());
    c->config = config;
    c->timing = timing;
    c->state = state_;
    started.push_back({c, std::thread([c] { runGuarded([&] { runResultServerConsumer(c); }); })});
  }
  std::lock_guard lock(mu_);
  for (auto& st : started) senders_.push_back(std::move(st));
}

void ResultServers::enqueue(AnswerPtr result) {
  state_->pending.fetch_add(1);
  if (!queue_->Put(std::move(result))) lost(1);
}

void ResultServers::enqueueNoWait(AnswerPtr result) {
  state_->pending.fetch_add(1);
  if (!queue_->ForcePut(std::move(result))) lost(1);
}

void ResultServers::lost(int64_t n) {
  state_->undelivered.fetch_add(n);
  state_->pending.fetch_sub(n);
}

bool ResultServers::queueEmpty() const { return queue_->Empty(); }

bool ResultServers::idle() const { return state_->pending.load() == 0; }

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
  // What the senders still held goes back to the front of the queue, in the order in which
  // they took it, so that the next senders see the queue's order again.
  std::sort(senders.begin(), senders.end(), [](const Sender& a, const Sender& b) {
    return a.consumer->heldSeq > b.consumer->heldSeq;
  });
  for (auto& snd : senders) {
    if (!snd.consumer->heldBack) continue;
    if (!queue_->PutFront(std::move(snd.consumer->heldBack))) lost(1);
  }
}

void ResultServers::close() { lost(static_cast<int64_t>(queue_->Close().size())); }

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
    const uint64_t seq = consumer->state->taken.fetch_add(1);
    SendResultOutcome out = sendResult(*consumer, std::move(conn), **next);
    if (out.terminating) {
      // Told to end while retrying: the answer goes back into the queue for the senders that
      // come next (lost only when the process ends).
      consumer->heldBack = std::move(*next);
      consumer->heldSeq = seq;
      return;  // still pending
    }
    if (!out.delivered && out.lastError) {
      LOG_ERROR("failed to send back result: %s", out.lastError.text());
    }
    consumer->state->pending.fetch_sub(1);
    conn = std::move(out.conn);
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
