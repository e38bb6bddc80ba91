// The result senders: a fixed pool of threads (max-worker, at most 10) that take answers from
// one shared results queue (1000 places) and submit each as a background job, named by the
// answer's result queue, to the configured job servers.
//
// Each sender keeps its own client connection: it sticks to the server that accepted its last
// result and fails over along the server list when a submission fails. An answer nobody takes
// is retried pass after pass (one pass tries every server; passes are one second apart) and
// dropped after the last pass (pass 121, about two minutes) or when the sender is told to end.
//
// ResultServers owns the shared queue and the senders' threads; it is one of the worker's
// services (services.h). The pool manager starts the senders when it is created and terminates
// them when it shuts down; destroying the object terminates senders that still run.
//
// Threads: start and terminate belong to the pool manager's thread; enqueue is called by queue
// workers from any thread and waits while the shared queue is full. The queue and the list of
// senders are guarded by an internal mutex; no lock is held while sending or waiting.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessel-worker/answer.h"
#include "tessel-worker/channel.h"
#include "tessel-worker/client.h"
#include "tessel-worker/configuration_parser.h"
#include "tessel-worker/error.h"

namespace tessel {

using AnswerPtr = std::shared_ptr<const answer>;
using ResultQueue = Channel<AnswerPtr>;

inline constexpr size_t kResultQueueSize = 1000;

// Retry timing of the senders; the program uses the defaults, tests shorten them.
struct ResultServerTiming {
  std::chrono::milliseconds retryInterval{1000};  // pause between passes
  int lastPass = 121;                             // passes are numbered 0..lastPass
};

struct resultServerConsumer {
  std::shared_ptr<ResultQueue> queue;
  std::shared_ptr<Channel<bool>> terminationRequest;  // hand-over; shares the queue's sync
  ConfigPtr config;
  ResultServerTiming timing;
};

// What sendResult reports.
struct SendResultOutcome {
  bool terminating = false;
  bool delivered = false;
  std::unique_ptr<GearmanClient> conn;  // the connection to keep (none after a failure)
  Error lastError;
};

// The result senders and their shared results queue.
class ResultServers {
 public:
  ResultServers() = default;
  ~ResultServers();
  ResultServers(const ResultServers&) = delete;
  ResultServers& operator=(const ResultServers&) = delete;

  // Creates a new shared results queue (the queue of an earlier start is abandoned with what it
  // holds) and starts the senders for `config`: max-worker of them, at most 10.
  void start(ConfigPtr config, ResultServerTiming timing = {});
  // Puts an answer into the shared queue, waiting while it is full. Without a queue (never
  // started) the answer is dropped.
  void enqueue(AnswerPtr result);
  // Whether the shared queue holds no answer (true when there is none).
  bool queueEmpty() const;
  // Number of running senders.
  size_t count() const;
  // Ends every sender, each after it has taken its termination request, and joins it; answers
  // still queued are not delivered.
  void terminate();

 private:
  struct Sender {
    std::shared_ptr<resultServerConsumer> consumer;
    std::thread thread;
  };

  mutable std::mutex mu_;
  std::shared_ptr<ResultQueue> queue_;  // guarded by mu_
  std::vector<Sender> senders_;         // guarded by mu_
};

// The names the rest of the code knows for the operations of the senders.

// Creates a new shared results queue and starts the senders for `config`.
void initializeResultServerConsumers(ResultServers& senders, ConfigPtr config,
                                     ResultServerTiming timing = {});

// Body of one sender's thread.
void runResultServerConsumer(std::shared_ptr<resultServerConsumer> consumer);

// Delivers one answer: passes over the server list until a server accepts it, the last pass
// is over or termination is requested.
SendResultOutcome sendResult(resultServerConsumer& consumer, std::unique_ptr<GearmanClient> conn,
                             const answer& result);

// Sends one answer over `conn`, or over a new connection to `address` when there is none.
// Returns the connection (none when connecting failed) and "client: ..." or "bgclient: ...".
std::pair<std::unique_ptr<GearmanClient>, Error> sendAnswer(std::unique_ptr<GearmanClient> conn,
                                                            const answer& result,
                                                            const std::string& address,
                                                            bool encryption);

// Puts an answer into the shared results queue, waiting while it is full. Without a queue
// (no senders were ever started) the answer is dropped.
void enqueueServerResult(ResultServers& senders, AnswerPtr result);

// Whether the shared results queue holds no answer (true when there is none).
bool resultQueueEmpty(const ResultServers& senders);

// Number of running senders.
size_t resultServerConsumerCount(const ResultServers& senders);

// Ends every sender, each after it has taken its termination request; answers still queued
// are not delivered.
void terminateResultServerConsumers(ResultServers& senders);

}  // namespace tessel
