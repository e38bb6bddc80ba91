#include "tessel-worker/results/resultserver.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/serverhealth.h"

namespace tessel {
namespace {

// A replayer delivering from the spool writes down what it delivered, and flushes that at
// least this often (and whenever it runs out of work).
constexpr size_t kReplayFlushEvery = 64;

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i];
  }
  return out;
}

}  // namespace

ResultServers::~ResultServers() { stopSenders(); }

void ResultServers::start(ConfigPtr config, ResultServerTiming timing) {
  // At least one: without a sender every result would wait in the queue for nothing.
  int64_t n = std::clamp<int64_t>(config->maxWorker, 1, 10);
  LOG_DEBUG("creating %d result worker for: [%s]", n, joined(config->server));
  queue_->Reopen();
  stopConnects_.clear();
  std::vector<Sender> started;
  for (int64_t i = 0; i < n; ++i) {
    auto c = std::make_shared<resultServerConsumer>();
    c->queue = queue_;
    c->terminationRequest = std::make_shared<Channel<bool>>(0, queue_->sync());
    c->config = config;
    c->timing = timing;
    c->state = state_;
    c->connectCancelFd = stopConnects_.get();
    started.push_back({c, std::thread([c] { runGuarded([&] { runResultServerConsumer(c); }); })});
  }
  std::lock_guard lock(mu_);
  for (auto& st : started) senders_.push_back(std::move(st));
  if (state_->spool && !replayer_.joinable()) {
    (void)replayerStop_.TryTake();
    replayer_ =
        std::thread([this, config, timing] { runGuarded([&] { runReplayer(config, timing); }); });
  }
}

namespace {

// An answer as it is queued: with its unique id and mark (answers that were never stamped get
// them now, under the host name).
AnswerPtr stamped(AnswerPtr result) {
  if (!result->uniqueId.empty()) return result;
  auto copy = std::make_shared<answer>(*result);
  stampResult(*copy, "");
  return copy;
}

}  // namespace

void ResultServers::enqueue(AnswerPtr result) {
  result = stamped(std::move(result));
  state_->pending.fetch_add(1);
  changeResultQueueLength(1);
  AnswerPtr keep = result;
  if (!queue_->Put(std::move(result))) lost({std::move(keep)});
}

void ResultServers::enqueueNoWait(AnswerPtr result) {
  result = stamped(std::move(result));
  state_->pending.fetch_add(1);
  changeResultQueueLength(1);
  AnswerPtr keep = result;
  if (!queue_->ForcePut(std::move(result))) lost({std::move(keep)});
}

size_t ResultServers::lost(std::vector<AnswerPtr> answers) {
  const auto n = static_cast<int64_t>(answers.size());
  if (n == 0) return 0;
  size_t spooled = 0;
  if (state_->spool) {
    spooled = state_->spool->put(answers);
  } else {
    state_->undelivered.fetch_add(n);
    countResultsDropped(DropReason::kStopped, static_cast<double>(n));
  }
  state_->pending.fetch_sub(n);
  changeResultQueueLength(-static_cast<double>(n));
  return spooled;
}

bool ResultServers::queueEmpty() const { return queue_->Empty(); }

bool ResultServers::idle() const { return state_->pending.load() == 0; }

size_t ResultServers::count() const {
  std::lock_guard lock(mu_);
  return senders_.size();
}

void ResultServers::terminate() {
  LOG_DEBUG("Terminating ResultServers");
  stopSenders();
}

void ResultServers::stopSenders() {
  std::vector<Sender> senders;
  std::thread replayer;
  {
    std::lock_guard lock(mu_);
    senders.swap(senders_);
    replayer.swap(replayer_);
  }
  if (!senders.empty() || replayer.joinable()) stopConnects_.cancel();
  if (replayer.joinable()) {
    (void)replayerStop_.TryPut(true);
    state_->spool->wake();
    replayer.join();
  }
  for (auto& snd : senders) {
    snd.consumer->terminationRequest->Put(true);  // returns once the sender has taken it
    snd.thread.join();
  }
  // What the senders still held goes back to the front of the queue, in the order in which
  // they took it, so that the next senders see the queue's order again.
  std::vector<std::pair<uint64_t, AnswerPtr>> held;
  for (auto& snd : senders) {
    for (auto& h : snd.consumer->heldBack) held.push_back(std::move(h));
  }
  std::sort(held.begin(), held.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& h : held) {
    AnswerPtr keep = h.second;
    if (!queue_->PutFront(std::move(h.second))) lost({std::move(keep)});
  }
}

size_t ResultServers::close() {
  std::deque<AnswerPtr> rest = queue_->Close();
  return lost(std::vector<AnswerPtr>(rest.begin(), rest.end()));
}

std::string resultSubject(const answer& result) {
  if (result.serviceDescription.empty()) return "host " + result.hostName;
  return "host " + result.hostName + " - service " + result.serviceDescription;
}

void ResultServers::runReplayer(ConfigPtr config, ResultServerTiming timing) {
  ResultSpool& spool = *state_->spool;
  std::unique_ptr<GearmanClient> conn;
  size_t unflushed = 0, delivered = 0;
  auto nextLimits = std::chrono::steady_clock::now();
  auto stopping = [&] { return replayerStop_.TryTake().has_value(); };
  for (;;) {
    if (std::chrono::steady_clock::now() >= nextLimits) {
      spool.enforceLimits();
      nextLimits = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    std::optional<answer> next = spool.take();
    if (!next) {
      if (unflushed > 0) spool.flush();
      unflushed = 0;
      if (delivered > 0) {
        LOG_INFO("result spool %s: %d spooled results delivered", spool.dir(), delivered);
        delivered = 0;
      }
      if (stopping()) break;
      spool.waitForWork(std::chrono::seconds(1));
      continue;
    }
    // One pass over the servers, as a sender makes it.
    Error last;
    size_t refusals = 0;
    bool ok = false;
    for (const std::string& address : config->server) {
      bool refused = false;
      auto [kept, err] = sendAnswer(std::move(conn), *next, address, config->encryption,
                                    config->tlsContext, &refused, stopConnects_.get());
      if (!err) {
        conn = std::move(kept);
        ok = true;
        break;
      }
      if (kept) kept->Close();
      refusals += refused ? 1 : 0;
      last = err;
    }
    if (ok) {
      spool.delivered(next->mark);
      countResultsSent();
      countResultsReplayed();
      ++delivered;
      if (++unflushed >= kReplayFlushEvery) {
        spool.flush();
        unflushed = 0;
      }
      if (stopping()) break;
      continue;
    }
    if (!config->server.empty() && refusals == config->server.size()) {
      LOG_ERROR("spooled result for %s refused by every job server, dropped: %s",
                resultSubject(*next), last.text());
      spool.refused(next->mark);
      countResultsDropped(DropReason::kRefused);
      continue;
    }
    spool.untake(next->mark);
    LOG_TRACE("still failing to deliver spooled results: %s", last.text());
    if (replayerStop_.TakeFor(timing.retryInterval)) break;
  }
  spool.flush();
  if (conn) conn->Close();
}

namespace {

using Clock = std::chrono::steady_clock;

// Submitted over the sender's connection, its acknowledgement not read yet.
struct InFlight {
  AnswerPtr answer;
  uint64_t seq;           // when it was taken from the queue
  Clock::time_point due;  // its acknowledgement is due by then
  bool refused = false;   // the server refused it for its content
};

// Answers a sender submits ahead of their acknowledgements, and at most in one write. The
// window bounds what a stalled server costs: that many answers go again to the next server.
constexpr size_t kMaxInFlight = 8;
constexpr size_t kMaxBatch = 8;
// A sender with answers in flight reads their acknowledgements when it next wakes for an answer,
// or after this long when none comes.
constexpr auto kSettleAfter = std::chrono::milliseconds(20);

// One sender's loop and the answers it has in flight. Waking for an answer and reading the
// acknowledgements of the earlier ones in the same turn saves the wake-up per acknowledgement
// that submitting and waiting would take.
class SenderLoop {
 public:
  explicit SenderLoop(resultServerConsumer& c) : c_(c) {}

  void run() {
    for (;;) {
      std::optional<Clock::time_point> wake;
      if (!inflight_.empty()) wake = std::min(inflight_.front().due, lastSubmit_ + kSettleAfter);
      std::optional<bool> stop;
      std::optional<AnswerPtr> next;
      // A termination request goes first, so a busy queue cannot hold a shutdown up.
      int got = SelectTakeUntil(*c_.terminationRequest, stop, *c_.queue, next, wake);
      if (got == 0) {
        c_.ending = true;
        if (settle(true) && conn_) conn_->Close();
        return;
      }
      if (got < 0) {
        if (!settle(true)) return;
        continue;
      }
      uint64_t seq = c_.state->taken.fetch_add(1);
      if (!admit(**next)) continue;
      if (!settle(false)) {
        hold(std::move(*next), seq);
        return;
      }
      if (!conn_ || inflight_.size() >= kMaxInFlight) {
        // Without a connection (or with many answers unacknowledged) one at a time; the
        // acknowledgements still due are read first, as the submission waits for its own.
        if (!settle(true)) {
          hold(std::move(*next), seq);
          return;
        }
        if (!deliver(std::move(*next), seq)) return;
        continue;
      }
      if (!submit(std::move(*next), seq)) return;
    }
  }

 private:
  // Submits the answer and what else is queued now over the open connection, without waiting
  // for their acknowledgements. False when the sender is to end.
  bool submit(AnswerPtr first, uint64_t seq) {
    std::vector<std::pair<AnswerPtr, uint64_t>> batch;
    batch.emplace_back(std::move(first), seq);
    while (batch.size() < kMaxBatch && inflight_.size() + batch.size() < kMaxInFlight) {
      std::optional<AnswerPtr> more = c_.queue->TryTake();
      if (!more) break;
      uint64_t moreSeq = c_.state->taken.fetch_add(1);
      if (admit(**more)) batch.emplace_back(std::move(*more), moreSeq);
    }
    const bool encryption = c_.config->encryption;
    size_t queued = 0;
    for (; queued < batch.size(); ++queued) {
      const answer& a = *batch[queued].first;
      std::string payload;
      if (createAnswer(a, encryption, &payload)) break;
      const std::string& unique = a.uniqueId.empty() ? freshUniqueId() : a.uniqueId;
      if (conn_->QueueBackground(a.resultQueue, unique, payload)) break;
    }
    size_t bytes = 0;
    gearman::Error written = conn_->Flush(&bytes);
    const auto now = Clock::now();
    const auto due = now + conn_->ack_timeout() + gearman::TransferTime(bytes);
    for (size_t i = 0; i < queued; ++i) {
      inflight_.push_back({std::move(batch[i].first), batch[i].second, due});
    }
    lastSubmit_ = now;
    bool going = !written || failAll(Error("bgclient: " + written.text()));
    // One that could not be put on the wire (its payload or packet refused) takes the way of a
    // single submission, after the others' acknowledgements, and so does what came after it.
    size_t i = queued;
    while (going && i < batch.size()) {
      going = settle(true);
      if (!going) break;
      going = deliver(std::move(batch[i].first), batch[i].second);  // holds it when ending
      ++i;
    }
    for (; !going && i < batch.size(); ++i) hold(std::move(batch[i].first), batch[i].second);
    return going;
  }

  // Whether an answer just taken goes on to be submitted: one that no job server can take is
  // dropped here; for the others the spool learns that a newer result is on its way.
  bool admit(const answer& a) {
    if (std::string why = resultQueueProblem(a.resultQueue); !why.empty()) {
      LOG_ERROR("result for %s dropped: %s", resultSubject(a), why);
      countResultsDropped(DropReason::kRefused);
      c_.state->settled();
      return false;
    }
    if (c_.state->spool) c_.state->spool->beforeLive(a);
    return true;
  }

  // Keeps an answer taken but not delivered for the next senders (the sender is ending).
  void hold(AnswerPtr a, uint64_t seq) { c_.heldBack.emplace_back(seq, std::move(a)); }

  // Reads the acknowledgements that have arrived (with `wait`, until every answer in flight is
  // acknowledged or due). A failed one, and every one after it on a connection that failed,
  // goes the way of a failed submission. False when the sender is to end.
  bool settle(bool wait) {
    std::vector<std::pair<InFlight, Error>> failed;
    while (!inflight_.empty() && conn_) {
      // Once an acknowledgement is due, it is there or it has failed.
      const auto due = inflight_.front().due;
      bool answered = false;
      gearman::Error e = conn_->NextAnswer(wait || Clock::now() >= due, due, &answered);
      if (!e && !answered) break;  // nothing more has arrived yet
      InFlight f = std::move(inflight_.front());
      inflight_.pop_front();
      if (!e) {
        countResultsSent();
        c_.state->settled();
        continue;
      }
      Error err("bgclient: " + e.text());
      f.refused = refusedForContent(e);
      failed.emplace_back(std::move(f), err);
      // A refused answer leaves the connection usable, but it is closed afterwards like after
      // any failed submission: read what it still owes first.
      if (e.kind() == gearman::ErrorKind::kServer) {
        wait = true;
        continue;
      }
      failInFlight(failed, err);
    }
    if (failed.empty()) return true;
    return retry(std::move(failed));
  }

  // The connection failed under everything in flight.
  bool failAll(const Error& err) {
    std::vector<std::pair<InFlight, Error>> failed;
    failInFlight(failed, err);
    return retry(std::move(failed));
  }

  // Moves every answer in flight to `failed` with `err`.
  void failInFlight(std::vector<std::pair<InFlight, Error>>& failed, const Error& err) {
    for (auto& f : inflight_) failed.emplace_back(std::move(f), err);
    inflight_.clear();
  }

  // Delivers the failed answers in their order, the first as a submission that has failed over
  // the current connection (the way a single submission continues), the others over whatever
  // connection that leaves.
  bool retry(std::vector<std::pair<InFlight, Error>> failed) {
    if (conn_) conn_->Close();
    bool first = true;
    for (size_t i = 0; i < failed.size(); ++i) {
      auto& [f, err] = failed[i];
      SendResultOutcome out =
          sendResult(c_, std::move(conn_), *f.answer, first ? err : Error(), first && f.refused);
      first = false;
      if (out.terminating) {
        // Told to end while retrying: this answer and the ones after it wait for the next
        // senders.
        for (size_t j = i; j < failed.size(); ++j) {
          hold(std::move(failed[j].first.answer), failed[j].first.seq);
        }
        conn_.reset();
        return false;
      }
      finish(out, f.answer);
    }
    return true;
  }

  // One answer the usual way: submitted, waited for, failed over and retried. False when the
  // sender is to end.
  bool deliver(AnswerPtr a, uint64_t seq) {
    SendResultOutcome out = sendResult(c_, std::move(conn_), *a);
    if (out.terminating) {
      // Told to end while retrying: the answer goes back into the queue for the senders that
      // come next (lost only when the process ends).
      hold(std::move(a), seq);
      return false;  // still pending
    }
    finish(out, a);
    return true;
  }

  void finish(SendResultOutcome& out, const AnswerPtr& a) {
    if (out.delivered) {
      countResultsSent();
    } else if (out.refused) {
      LOG_ERROR("result for %s refused by every job server, dropped: %s", resultSubject(*a),
                out.lastError.text());
      countResultsDropped(DropReason::kRefused);
    } else if (c_.state->spool) {
      LOG_WARN("failed to send back result, spooled it: %s", out.lastError.text());
      c_.state->spool->put({a});
    } else if (out.lastError) {
      LOG_ERROR("failed to send back result: %s", out.lastError.text());
      countResultsDropped(DropReason::kRetriesExhausted);
    }
    c_.state->settled();
    conn_ = std::move(out.conn);
  }

  resultServerConsumer& c_;
  std::unique_ptr<GearmanClient> conn_;
  std::deque<InFlight> inflight_;
  Clock::time_point lastSubmit_;
};

}  // namespace

void runResultServerConsumer(std::shared_ptr<resultServerConsumer> consumer) {
  SenderLoop(*consumer).run();
}

SendResultOutcome sendResult(resultServerConsumer& consumer, std::unique_ptr<GearmanClient> conn,
                             const answer& result, Error failed, bool failedRefused) {
  const configurationStruct& config = *consumer.config;
  Error last;
  for (int pass = 0;; ++pass) {
    // Servers that refused it for what it carries: once all have, passes would change nothing.
    size_t refusals = 0;
    for (const std::string& address : config.server) {
      if (failed) {
        // The attempt over the open connection has been made: on to the next server.
        if (conn) conn->Close();
        conn.reset();
        last = std::move(failed);
        failed = Error();
        refusals += failedRefused ? 1 : 0;
        continue;
      }
      // An open connection is used whatever server it leads to: the sender sticks to the
      // server that took its last result.
      const bool connecting = !conn;
      bool refused = false;
      auto [kept, err] = sendAnswer(std::move(conn), result, address, config.encryption,
                                    config.tlsContext, &refused, consumer.connectCancelFd);
      // Only a connection attempt tells whether the server answers: a submission over an open
      // connection may fail for the answer's own sake. One that the stop cut short tells
      // nothing.
      if (connecting && !isCancelled(consumer.connectCancelFd)) {
        noteServerStatus(ServerRole::kJob, address, kept ? "" : err.text());
      }
      if (!err) return {false, true, std::move(kept), Error()};
      if (kept) kept->Close();
      last = err;
      refusals += refused ? 1 : 0;
    }
    if (!config.server.empty() && refusals == config.server.size()) {
      return {false, false, nullptr, last, true};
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
    if (consumer.ending || consumer.terminationRequest->TryTake()) {
      return {true, false, nullptr, last};
    }
    std::this_thread::sleep_for(consumer.timing.retryInterval);
  }
}

std::pair<std::unique_ptr<GearmanClient>, Error> sendAnswer(
    std::unique_ptr<GearmanClient> conn, const answer& result, const std::string& address,
    bool encryption, const std::shared_ptr<const gearman::TlsContext>& tls, bool* refused,
    int cancelFd) {
  if (refused) *refused = false;
  if (!conn) {
    if (Error e = newGearmanClient(address, &conn, tls, cancelFd)) {
      return {nullptr, Error("client: " + e.text())};
    }
  }
  std::string payload;
  if (Error e = createAnswer(result, encryption, &payload)) {
    return {std::move(conn), Error("bgclient: " + e.text())};
  }
  const std::string& unique = result.uniqueId.empty() ? freshUniqueId() : result.uniqueId;
  if (Error e = submitBackgroundJob(*conn, result.resultQueue, unique, payload, refused)) {
    return {std::move(conn), Error("bgclient: " + e.text())};
  }
  return {std::move(conn), Error()};
}

}  // namespace tessel
