// The duplicate result senders: one thread per `dupserver` address, each with its own bounded
// backlog of answer copies, submitting every copy to its server (marked "passive" when
// dup_results_are_passive is on). Copies never hold up the main result path: a full backlog
// drops the copy, and a failed copy is retried every 3 seconds for as long as it takes, while
// the backlog fills behind it.
//
// DupServers owns the senders' threads and the table of senders by address; it is one of the
// worker's services (services.h). The pool manager starts them when it is created and
// terminates them when it shuts down; destroying the object terminates senders that still run.
//
// What the operator sees: the server's state after every attempt to deliver a copy (a Warn
// line once per outage, an Info line with the copies dropped meanwhile when it takes copies
// again, serverhealth.h), its backlog length and its dropped copies: those a full backlog
// refused, the one in hand when the sender is told to end while retrying, and those left in
// the backlog when the sender ends.
//
// Threads: start and terminate belong to the pool manager's thread; enqueue is called by queue
// workers from any thread and never waits. The table of senders is guarded by an internal
// mutex; removing it is safe against a lookup at the same time, which then finds no sender and
// drops its copy.
#pragma once

#include <chrono>
#include <map>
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
#include "tessel-worker/metrics/serverhealth.h"
#include "tessel-worker/results/client.h"

namespace tessel {

// Retry timing of the duplicate senders; the program uses the default, tests shorten it.
struct DupServerTiming {
  std::chrono::milliseconds retryInterval{3000};
};

struct dupServerConsumer {
  std::shared_ptr<Channel<std::shared_ptr<answer>>> queue;  // the backlog of copies
  std::string address;
  DupServerSeries series;                             // its backlog length and dropped copies
  std::shared_ptr<Channel<bool>> terminationRequest;  // hand-over; shares the backlog's sync
  ConfigPtr config;
  DupServerTiming timing;
  // Readable once the senders are being stopped: a connect in flight ends at once.
  int connectCancelFd = -1;
};

// The duplicate senders, one per duplicate server.
class DupServers {
 public:
  DupServers() = default;
  ~DupServers();
  DupServers(const DupServers&) = delete;
  DupServers& operator=(const DupServers&) = delete;

  // Starts one sender per `dupserver` address (none for an empty list).
  void start(ConfigPtr config, DupServerTiming timing = {});
  // Offers a copy of `result` to the backlog of every duplicate server of `config`, without
  // waiting; a full backlog, or no sender for an address, drops the copy.
  void enqueue(const configurationStruct& config, const answer& result);
  // Ends every sender, each after it has taken its termination request, and drops the table;
  // copies still in the backlogs are not delivered. Logged at Debug from "Terminating
  // DupServers" to "Completed all consumer termination".
  void terminate();

 private:
  // terminate() without its first and last log lines, for the destructor.
  void stopSenders();

  struct Sender {
    std::shared_ptr<dupServerConsumer> consumer;
    std::thread thread;
  };

  // Readable while the senders are being stopped, so that none waits for a connect.
  const CancelFd stopConnects_;
  std::mutex mu_;
  bool present_ = false;                                             // guarded by mu_
  std::map<std::string, std::shared_ptr<dupServerConsumer>> table_;  // guarded by mu_
  std::vector<Sender> senders_;                                      // guarded by mu_
};

// Body of one sender's thread.
void runDupServerConsumer(std::shared_ptr<dupServerConsumer> consumer);

// Marks `copy` passive when so configured and sends it to `address` (see sendAnswer).
std::pair<std::unique_ptr<GearmanClient>, Error> sendResultDup(std::unique_ptr<GearmanClient> conn,
                                                               answer& copy,
                                                               const std::string& address,
                                                               const configurationStruct& config,
                                                               int cancelFd = -1);

}  // namespace tessel
