// A Gearman worker: one set of job-server connections (one per added server) registered
// for a fixed set of functions, running at most one job function at a time across all of
// them.
//
// Use: AddServer and AddFunc, SetErrorHandler, set_tls for TLS on every connection, Ready
// (connects in order, the TLS handshake right after each dial, and sends CAN_DO for every
// function on every connection), then Work on a thread of the caller's choice. Work
// multiplexes all connections with poll(2) plus an eventfd for wake-ups, asks each server
// for a job (GRAB_JOB_UNIQ), sleeps with PRE_SLEEP after NO_JOB, asks again after NOOP, runs
// the job function for each JOB_ASSIGN / JOB_ASSIGN_UNIQ on its own thread and answers
// WORK_COMPLETE (no error), WORK_EXCEPTION (error and data) or WORK_FAIL (error, no data). A
// job a second server assigns while one runs stays in its socket until the first has been
// answered.
//
// A job whose data part exceeds the packet limit is read past without being held in memory;
// the job function is still called, with an empty workload and discarded_workload() set, so that
// the job can be answered and the connection stays in sync.
//
// Reads and writes run under deadlines, never the job: a write must be taken within the I/O
// timeout plus the time its size needs at the minimum rate, and a job server must answer a
// GRAB_JOB_UNIQ, and finish a packet it has begun, within the I/O timeout (10 seconds unless
// changed). Waiting for work after PRE_SLEEP, and the job function itself, have no limit. A job
// server that misses a deadline counts as lost (kDisconnect).
//
// A job function may give its job back instead of answering it (JobResult::give_back): for a job
// it cannot finish, such as one whose run its owner is ending.
//
// The error callback runs on the Work thread. It receives: a kDisconnect error (carrying the
// server's address) when a connection meets end of stream, a read/write error or a missed
// deadline, after which that connection is dropped; a kServer error "code: text" for each ERROR
// packet; a kProtocol error for a stream that is no valid packet sequence (that connection is
// dropped too); and each error a job function returned, after its WORK_EXCEPTION / WORK_FAIL has
// been sent (unless the job function marked it quiet: a failure it has dealt with itself).
// Connections are not re-dialled: the owner decides what a lost server means.
//
// Thread safety: setup calls (AddServer, AddFunc, Ready) belong to one thread, before Work.
// SetErrorHandler, Shutdown and Close may be called from any thread at any time, including
// from inside a job function or the error callback on the Work thread (they then do not wait
// for that thread). Shutdown stops asking for jobs, waits for a running job function to
// return and its outcome to be sent, then closes. Close ends Work without waiting for or
// answering a running job; called from another thread it returns once Work has returned (a
// running job function is left to finish first). Destroy the worker only after Work has
// returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gearman/error.h"
#include "gearman/packet.h"
#include "gearman/socket.h"
#include "gearman/stream.h"
#include "gearman/tls.h"

namespace gearman {

// One assigned job, valid during the job function call.
class Job {
 public:
  Job(std::string handle, std::string function, std::string unique, std::string workload,
      uint32_t discarded_workload = 0)
      : handle_(std::move(handle)),
        function_(std::move(function)),
        unique_(std::move(unique)),
        workload_(std::move(workload)),
        discarded_workload_(discarded_workload) {}

  const std::string& handle() const { return handle_; }
  const std::string& function() const { return function_; }
  // Empty for jobs assigned by JOB_ASSIGN (no unique id known).
  const std::string& unique() const { return unique_; }
  const std::string& workload() const { return workload_; }
  // The size of a workload that exceeded the packet limit and was discarded (workload() is then
  // empty); 0 when the workload is here.
  uint32_t discarded_workload() const { return discarded_workload_; }

 private:
  std::string handle_, function_, unique_, workload_;
  uint32_t discarded_workload_;
};

// What a job function hands back: the result data and an error (ok() for success). A quiet
// error answers the job as failed without passing the error to the error callback. A job given
// back is not answered at all: the worker closes every connection at once, without
// WORK_COMPLETE, WORK_FAIL or WORK_EXCEPTION, and the job server hands the job to another worker
// (as it does with the jobs of any worker that leaves); Work then returns.
struct JobResult {
  std::string data;
  Error error;
  bool quiet = false;
  bool give_back = false;
};

using JobFunction = std::function<JobResult(Job&)>;
using ErrorCallback = std::function<void(const Error&)>;

class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Adds a job server; `network` is "tcp" (or "tcp4"/"tcp6"), `address` is host:port.
  Error AddServer(std::string_view network, std::string_view address);
  // Registers `name` (with CAN_DO, no time limit). A name added twice, or one holding a NUL
  // byte, is refused (kUsage).
  Error AddFunc(std::string_view name, JobFunction fn);
  // Before Ready: the I/O timeout (see above), and the largest data part of a packet held in
  // memory (larger ones are discarded).
  void set_io_timeout(std::chrono::milliseconds t) { io_timeout_ = t; }
  // Before Ready: how long each server's connect (the dial and a TLS handshake) may take,
  // kConnectTimeout unless changed. Close from another thread ends a connect in flight at once.
  void set_connect_timeout(std::chrono::milliseconds t) { connect_timeout_ = t; }
  void set_max_data_size(uint32_t n) { max_data_size_ = n; }
  // Before Ready: TLS on every connection with this context (none: plain TCP).
  void set_tls(std::shared_ptr<const TlsContext> tls) { tls_ = std::move(tls); }
  // Sets (or with nullptr detaches) the error callback.
  void SetErrorHandler(ErrorCallback cb);
  // Connects to every server in the order added and registers every function on every
  // connection, each within the connect timeout. Returns the first error; later servers are
  // then not tried. A cancelled connect gives kUsage "dial cancelled".
  Error Ready();
  // Runs until Close (directly or through Shutdown).
  void Work();
  // Graceful stop: no new jobs, waits for the running job function, then Close.
  void Shutdown();
  // Closes every connection and ends Work.
  void Close();

 private:
  struct Conn;
  enum class ConnState { kIdle, kGrabbing, kSleeping };

  void Wake();
  bool Stopping() const { return closed_.load() || shutting_down_.load(); }
  void Report(const Error& err);
  void Drop(Conn& c, const Error& err);
  void Send(Conn& c, const std::string& bytes);
  void Expire(Conn& c);
  void Grab(Conn& c);
  void ReadFrom(Conn& c);
  void Handle(Conn& c, Packet& p);
  void RunJob(Conn& c, Job job);
  bool OnWorkThread() const;
  void CloseSocketsLocked();

  int wake_fd_ = -1;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> closed_{false};
  std::string out_;  // scratch buffer for outgoing packets (Work thread only)
  std::chrono::milliseconds io_timeout_{10000};
  std::chrono::milliseconds connect_timeout_ = kConnectTimeout;
  uint32_t max_data_size_ = kDefaultMaxDataSize;
  std::shared_ptr<const TlsContext> tls_;

  // Setup state: written before Work by the owning thread, then read by the Work thread.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::pair<std::string, JobFunction>> funcs_;
  bool ready_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  ErrorCallback on_error_;
  bool working_ = false;
  bool job_running_ = false;
  std::thread::id work_thread_;
};

}  // namespace gearman
