// A Gearman worker: one set of job-server connections (one per added server) registered
// for a fixed set of functions, running at most one job function at a time across all of
// them.
//
// Use: AddServer and AddFunc, SetErrorHandler, Ready (connects in order and sends CAN_DO for
// every function on every connection), then Work on a thread of the caller's choice. Work
// multiplexes all connections with poll(2) plus an eventfd for wake-ups, asks each server
// for a job (GRAB_JOB_UNIQ), sleeps with PRE_SLEEP after NO_JOB, asks again after NOOP, runs
// the job function for each JOB_ASSIGN / JOB_ASSIGN_UNIQ on its own thread and answers
// WORK_COMPLETE (no error), WORK_EXCEPTION (error and data) or WORK_FAIL (error, no data). A
// job a second server assigns while one runs stays in its socket until the first has been
// answered.
//
// The error callback runs on the Work thread. It receives: a kDisconnect error (carrying the
// server's address) when a connection meets end of stream or a read/write error, after which
// that connection is dropped; a kServer error "code: text" for each ERROR packet; a kProtocol
// error for a stream that is no valid packet sequence (that connection is dropped too); and
// each error a job function returned, after its WORK_EXCEPTION / WORK_FAIL has been sent.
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
#include <condition_variable>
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

namespace gearman {

// One assigned job, valid during the job function call.
class Job {
 public:
  Job(std::string handle, std::string function, std::string unique, std::string workload)
      : handle_(std::move(handle)),
        function_(std::move(function)),
        unique_(std::move(unique)),
        workload_(std::move(workload)) {}

  const std::string& handle() const { return handle_; }
  const std::string& function() const { return function_; }
  // Empty for jobs assigned by JOB_ASSIGN (no unique id known).
  const std::string& unique() const { return unique_; }
  const std::string& workload() const { return workload_; }

 private:
  std::string handle_, function_, unique_, workload_;
};

// What a job function hands back: the result data and an error (ok() for success).
struct JobResult {
  std::string data;
  Error error;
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
  // Registers `name` (with CAN_DO, no time limit). A name added twice is refused (kUsage).
  Error AddFunc(std::string_view name, JobFunction fn);
  // Sets (or with nullptr detaches) the error callback.
  void SetErrorHandler(ErrorCallback cb);
  // Connects to every server in the order added and registers every function on every
  // connection. Returns the first error; later servers are then not tried.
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
