// The result senders: a fixed pool of threads (max-worker, at most 10) that take answers from
// one shared results queue (1000 places) and submit each as a background job, named by the
// answer's result queue, to the configured job servers.
//
// Each sender keeps its own client connection: it sticks to the server that accepted its last
// result and fails over along the server list when a submission fails. Over an open connection
// a sender does not wait for each acknowledgement: it submits what it takes (what is queued at
// that moment in one write) and reads the acknowledgements when it next wakes, or on its own
// shortly after; an answer whose acknowledgement fails or does not come within its second goes
// the usual way of a failed submission (the next server, then passes). At most kMaxInFlight (8)
// answers are unacknowledged on a connection: a server that stalls costs at most that many
// submissions again at the next server, each under its own unique id (a stalled server that comes
// back merges its copies). Without a connection, or with the window full, a sender submits one
// answer and waits for it. An answer nobody takes is retried pass after pass (one pass tries
// every server; passes are one second apart) until the last pass (pass 121, about two minutes)
// or until the sender is told to end; then it goes to the result spool when there is one, else
// it is dropped. An answer that no job server can take (its result queue name, or every server
// refused it for its content) is dropped at once, with an Error line naming host and service.
//
// With a result spool (spool.h) one more thread, the replayer, delivers what it holds, oldest
// first, over a connection of its own, trying every server once a second until one takes it;
// and each sender tells the spool before it submits a result, so that an older spooled result
// of the same host and service is never delivered after it.
//
// ResultServers owns the shared queue and the senders' threads; it is one of the worker's
// services (services.h). The pool manager starts the senders when it is created and terminates
// them when it shuts down; destroying the object terminates senders that still run. The queue
// outlives the senders: what is queued when a pool restarts (and what a sender told to end
// still held) goes, in order, to the next pool's senders. Only the end of the process closes
// it; what is still queued then, or put afterwards, goes to the spool, or without one is
// counted as undelivered.
//
// Threads: start, terminate and close belong to the pool manager's thread; enqueue is called by
// queue workers from any thread and waits while the shared queue is full; enqueueNoWait (for
// threads that must not wait) never does. The list of senders is guarded by an internal mutex;
// no lock is held while sending or waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessel-worker/base/cancelfd.h"
#include "tessel-worker/base/channel.h"
#include "tessel-worker/base/error.h"
#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/job/answer.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/results/client.h"
#include "tessel-worker/results/spool.h"

namespace tessel {

using AnswerPtr = std::shared_ptr<const answer>;
using ResultQueue = Channel<AnswerPtr>;

inline constexpr size_t kResultQueueSize = 1000;

// Retry timing of the senders; the program uses the defaults, tests shorten them.
struct ResultServerTiming {
  std::chrono::milliseconds retryInterval{1000};  // pause between passes
  int lastPass = 121;                             // passes are numbered 0..lastPass
};

// What the senders share beside the queue.
struct ResultSenderState {
  // Answers put and not yet delivered, dropped or counted as undelivered: in the queue or in
  // a sender's hand. Counted up before the put, so that no moment shows a taken answer as gone.
  std::atomic<int64_t> pending{0};
  std::atomic<int64_t> undelivered{0};  // answers lost to the end of the process
  std::atomic<uint64_t> taken{0};       // answers taken so far: their order in the queue
  std::shared_ptr<ResultSpool> spool;   // set before the first senders start; may be null

  // One answer fewer waiting in memory.
  void settled() {
    pending.fetch_sub(1);
    changeResultQueueLength(-1);
  }
};

struct resultServerConsumer {
  std::shared_ptr<ResultQueue> queue;
  std::shared_ptr<Channel<bool>> terminationRequest;  // hand-over; shares the queue's sync
  ConfigPtr config;
  ResultServerTiming timing;
  std::shared_ptr<ResultSenderState> state;
  // Readable once the senders are being stopped: a connect in flight ends at once.
  int connectCancelFd = -1;
  // Set when the sender ended while retrying: the answers it held, each with when it was taken.
  // Its owner puts them back into the queue once every sender has ended.
  std::vector<std::pair<uint64_t, AnswerPtr>> heldBack;
  // Set once the sender has taken its termination request: a failed submission then gets one
  // more pass at most, like a retry that is told to end.
  bool ending = false;
};

// What sendResult reports.
struct SendResultOutcome {
  bool terminating = false;
  bool delivered = false;
  std::unique_ptr<GearmanClient> conn;  // the connection to keep (none after a failure)
  Error lastError;
  bool refused = false;  // every server refused it for its content: no pass will change that
};

// The result senders and their shared results queue.
class ResultServers {
 public:
  ResultServers() = default;
  ~ResultServers();
  ResultServers(const ResultServers&) = delete;
  ResultServers& operator=(const ResultServers&) = delete;

  // The spool that takes what cannot be delivered, and whose results the replayer delivers;
  // before the first start.
  void setSpool(std::shared_ptr<ResultSpool> spool) { state_->spool = std::move(spool); }
  // Starts the senders for `config` on the shared queue: max-worker of them, at least one and
  // at most 10, and the replayer when there is a spool. Opens the queue again if it was closed.
  void start(ConfigPtr config, ResultServerTiming timing = {});
  // Puts an answer into the shared queue, waiting while it is full; returns at once when the
  // queue is closed (the answer is counted as undelivered).
  void enqueue(AnswerPtr result);
  // Puts an answer into the shared queue without waiting, beyond its room when it is full: for
  // threads that must never wait, whose number of answers is bounded elsewhere.
  void enqueueNoWait(AnswerPtr result);
  // Whether the shared queue holds no answer.
  bool queueEmpty() const;
  // Whether every answer put so far has been delivered or dropped: the queue is empty and no
  // sender holds one.
  bool idle() const;
  // Number of running senders.
  size_t count() const;
  // Logs "Terminating ResultServers" and ends every sender (and the replayer), each after it
  // has taken its termination request, and joins it. Answers still queued stay for the next
  // senders; one that a sender was retrying goes back first.
  void terminate();
  // Closes the queue: no answer is taken any more; what it holds goes to the spool, or is
  // counted as undelivered. Returns the number spooled.
  size_t close();
  // Answers lost so far: left in the closed queue, put into it, or held by a sender at its end.
  int64_t undelivered() const { return state_->undelivered.load(); }

 private:
  // Answers put that the queue would not take (it is closed): spooled or counted undelivered.
  size_t lost(std::vector<AnswerPtr> answers);
  // Body of the replayer's thread: delivers what the spool holds until `stop` is set.
  void runReplayer(ConfigPtr config, ResultServerTiming timing);
  // terminate() without its log line, for the destructor.
  void stopSenders();

  struct Sender {
    std::shared_ptr<resultServerConsumer> consumer;
    std::thread thread;
  };

  // Readable while the senders are being stopped, so that none waits for a connect.
  const CancelFd stopConnects_;
  const std::shared_ptr<ResultQueue> queue_ = std::make_shared<ResultQueue>(kResultQueueSize);
  const std::shared_ptr<ResultSenderState> state_ = std::make_shared<ResultSenderState>();
  mutable std::mutex mu_;
  std::vector<Sender> senders_;  // guarded by mu_
  std::thread replayer_;         // guarded by mu_
  Channel<bool> replayerStop_{1};
};

// Body of one sender's thread.
void runResultServerConsumer(std::shared_ptr<resultServerConsumer> consumer);

// Delivers one answer: passes over the server list until a server accepts it, every server has
// refused it for its content, the last pass is over or termination is requested. `failed`, when
// set, is how this answer's submission over `conn` has already failed (`failedRefused`: refused
// for its content): that counts as the first attempt of the first pass.
SendResultOutcome sendResult(resultServerConsumer& consumer, std::unique_ptr<GearmanClient> conn,
                             const answer& result, Error failed = Error(),
                             bool failedRefused = false);

// Sends one answer over `conn`, or over a new connection to `address` (with TLS when `tls` is
// given) when there is none, under its unique id (a fresh one when it has none), a connect given
// up at once when `cancelFd` (when not -1) becomes readable. Returns the connection (none when
// connecting failed) and "client: ..." or "bgclient: ..."; `refused`, when given, tells whether
// the server refused it for its content.
std::pair<std::unique_ptr<GearmanClient>, Error> sendAnswer(
    std::unique_ptr<GearmanClient> conn, const answer& result, const std::string& address,
    bool encryption, const std::shared_ptr<const gearman::TlsContext>& tls = nullptr,
    bool* refused = nullptr, int cancelFd = -1);

// "host h - service s" (or "host h" for a host result), for the lines about one result.
std::string resultSubject(const answer& result);

}  // namespace tessel
