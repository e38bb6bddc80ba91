/*
 * Runs Worker against job servers and checks both what the servers hold afterwards and what the
 * error callback received. Gearmand fixtures stand for ordinary traffic; Relay alters a real
 * server's packets on their way to the worker, and FakeServer plays a fixed script for streams no
 * real server would send. Harness owns the thread that runs Work, so job functions and callbacks
 * run there while the test body watches from its own thread. Whatever the two share is therefore
 * atomic or under a mutex, and results are polled with WaitFor. Limits, functions and servers have
 * to be set before Start, which calls Ready.
 */
#include "gearman/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures/gearmand.h"
#include "gearman/packet.h"
#include "test_util.h"

namespace gearman {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testutil::Gearmand;
using testutil::WaitFor;

// Submits one background job with the `gearman` command-line tool.
void SubmitWithCli(const Gearmand& g, const std::string& fn, const std::string& workload,
                   const std::string& unique = "") {
  // A failed ASSERT leaves only the function it stands in, which must return void. The calling
  // test carries on after a failed submit and fails later, at the wait for that job.
  ASSERT_EQ(g.Submit(fn, workload, unique), "");
}

// A worker running Work on its own thread, recording the errors its callback receives.
class Harness {
 public:
  // The callback is installed before a test can call Start, so errors from the very first pass of
  // Work are recorded. It captures `this`, so a Harness has to stay where it was built.
  Harness() {
    w.SetErrorHandler([this](const Error& e) {
      std::lock_guard l(mu_);
      errors_.push_back(e);
    });
  }
  ~Harness() {
    // Close comes before the join: a Work loop that nobody stops would never let the join return.
    // The join is still needed after Close, since the thread sets work_returned once Work is over.
    // When Start failed or was never called there is no thread, hence the joinable check.
    w.Close();
    if (thread_.joinable()) thread_.join();
  }

  Error Start() {
    // Ready runs on the test's thread, so a connect or setup error is returned here instead of
    // going to the callback, and no thread is started.
    if (Error e = w.Ready()) return e;
    thread_ = std::thread([this] {
      w.Work();
      work_returned = true;
    });
    return Error();
  }
  // Returns a copy made under the lock, because the Work thread may append while the test is still
  // reading.
  std::vector<Error> errors() {
    std::lock_guard l(mu_);
    return errors_;
  }
  // Waits for an error of `kind` and returns it.
  std::optional<Error> WaitError(ErrorKind kind) {
    // Every round scans a fresh copy and does not stop at the first match, so with several errors
    // of the kind the latest one is returned. It stays empty if none arrives before WaitFor gives
    // up.
    std::optional<Error> found;
    WaitFor([&] {
      for (auto& e : errors())
        if (e.kind() == kind) found = e;
      return found.has_value();
    });
    return found;
  }

  // Declared first and so destroyed last. By then the destructor body has joined the thread, which
  // keeps Worker's rule that it may only be destroyed after Work has returned.
  Worker w;
  std::atomic<bool> work_returned{false};

 private:
  std::thread thread_;
  std::mutex mu_;
  std::vector<Error> errors_;
};

// Holds copies of the strings, since a Job is valid only during the job function call.
struct SeenJob {
  std::string handle, function, unique, workload;
};

TEST(WorkerTest, RunsJobsFromTheCommandLineToolAndCompletesThem) {
  Gearmand g;
  // One job waits before the worker exists (grabbed at once); the second arrives while the
  // worker sleeps and must come through the NOOP wake-up.
  SubmitWithCli(g, "tw_fn", "first\0job\nline"s, "uniq-1");
  Harness h;
  std::mutex mu;
  std::vector<SeenJob> seen;
  ASSERT_TRUE(h.w.AddFunc("tw_fn",
                          [&](Job& j) {
                            std::lock_guard l(mu);
                            seen.push_back({j.handle(), j.function(), j.unique(), j.workload()});
                            return JobResult{"OK", {}};
                          })
                  .ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  auto count = [&] {
    std::lock_guard l(mu);
    return seen.size();
  };
  // The count rises inside the job function, before WORK_COMPLETE has been written, so the
  // server's total has to be waited for separately.
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  // Total 0 with the worker registered: the job was completed and the worker has gone back
  // to sleep (it asked again and was told there is nothing).
  ASSERT_TRUE(WaitFor([&] {
    auto s = g.Status("tw_fn");
    return s.total == 0 && s.workers == 1;
  }));
  SubmitWithCli(g, "tw_fn", "second", "uniq-2");
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return g.Status("tw_fn").total == 0; }));
  // The Work thread is still running, so `seen` needs the lock here too. The guard is declared
  // after `mu` and is released before the mutex goes away.
  std::lock_guard l(mu);
  EXPECT_EQ(seen[0].function, "tw_fn");
  EXPECT_EQ(seen[0].unique, "uniq-1");
  // The s suffix keeps the literal's full length, so the bytes after the NUL are compared as well;
  // as a plain C string it would end at "first".
  EXPECT_EQ(seen[0].workload, "first\0job\nline"s);
  // rfind with position 0 can match only at the start, which makes this a prefix test: 0 when the
  // handle begins with "H:", npos otherwise.
  EXPECT_EQ(seen[0].handle.rfind("H:", 0), 0u) << seen[0].handle;
  EXPECT_EQ(seen[1].unique, "uniq-2");
  EXPECT_EQ(seen[1].workload, "second");
  EXPECT_NE(seen[0].handle, seen[1].handle);
  EXPECT_TRUE(h.errors().empty());
}

// Work asks both servers for a job, so both can assign one at the same time. RunJob calls the
// function directly on the Work thread, and the second assignment waits in its socket.
TEST(WorkerTest, RunsOneJobAtATimeAcrossServers) {
  Gearmand g1, g2;
  Harness h;
  std::atomic<int> running{0}, most{0}, done{0};
  ASSERT_TRUE(h.w.AddFunc("tw_one",
                          [&](Job&) {
                            // The pre-increment yields the number of calls now inside the
                            // function: 1 when they run one after the other, 2 if two overlapped.
                            int now = ++running;
                            most = std::max(most.load(), now);
                            // Keeps the job open long enough for the other server to assign one
                            // meanwhile; with an instant job an overlap could go unnoticed.
                            std::this_thread::sleep_for(30ms);
                            --running;
                            ++done;
                            return JobResult{"OK", {}};
                          })
                  .ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g1.address()).ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g2.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  for (int i = 0; i < 4; ++i) {
    SubmitWithCli(g1, "tw_one", "a" + std::to_string(i));
    SubmitWithCli(g2, "tw_one", "b" + std::to_string(i));
  }
  ASSERT_TRUE(WaitFor([&] { return done == 8; }, 30s)) << done;
  EXPECT_EQ(most, 1);
  // `done` reaches 8 inside the last job function, before its outcome is sent, so the totals are
  // polled instead of being compared once.
  EXPECT_TRUE(
      WaitFor([&] { return g1.Status("tw_one").total == 0 && g2.Status("tw_one").total == 0; }));
}

TEST(WorkerTest, JobErrorsAnswerTheJobAndReachTheCallback) {
  Gearmand g;
  Harness h;
  ASSERT_TRUE(h.w.AddFunc("tw_err",
                          [&](Job& j) {
                            // The data decides the packet: an error with "OK" as data goes out as
                            // WORK_EXCEPTION, an error with empty data as WORK_FAIL.
                            if (j.workload() == "exception")
                              return JobResult{"OK", Error::Job("bad payload")};
                            return JobResult{"", Error::Job("no data")};
                          })
                  .ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  SubmitWithCli(g, "tw_err", "exception");
  SubmitWithCli(g, "tw_err", "fail");
  // RunJob reports an error after sending the outcome, so two recorded errors mean both answers
  // have been written. The server may not have handled them yet, which is why its total is waited
  // for next.
  ASSERT_TRUE(WaitFor([&] { return h.errors().size() == 2; }));
  // Both jobs were answered: the server holds nothing any more.
  EXPECT_TRUE(WaitFor([&] { return g.Status("tw_err").total == 0; }));
  // Callbacks come from the one Work thread in the order the jobs ended, so the indexes below rely
  // on the server handing out "exception" before "fail", as submitted.
  auto errs = h.errors();
  EXPECT_EQ(errs[0].kind(), ErrorKind::kJob);
  EXPECT_EQ(errs[0].text(), "bad payload");
  EXPECT_EQ(errs[1].text(), "no data");
}

// Uses a bare Worker without a thread, since Work is never called here.
TEST(WorkerTest, ReadyReportsTheFirstFailureAndRefusesBadSetup) {
  Worker w;
  // Ready looks for functions first and servers second, and both checks come before it marks setup
  // as finished. These refused calls therefore leave AddFunc and AddServer usable for the steps
  // below.
  EXPECT_EQ(w.Ready().kind(), ErrorKind::kUsage);  // no functions
  ASSERT_TRUE(w.AddFunc("f", [](Job&) { return JobResult{}; }).ok());
  EXPECT_EQ(w.AddFunc("f", [](Job&) { return JobResult{}; }).kind(), ErrorKind::kUsage);
  // Without the s suffix the name would end at the NUL and arrive as "g", which is a valid name.
  EXPECT_EQ(w.AddFunc("g\0h"s, [](Job&) { return JobResult{}; }).kind(), ErrorKind::kUsage);
  EXPECT_EQ(w.Ready().kind(), ErrorKind::kUsage);  // no servers
  Gearmand g;
  int dead_port = testutil::FreePort();
  ASSERT_TRUE(w.AddServer("tcp", g.address()).ok());
  // The order matters: Ready connects in the order servers were added and stops at the first
  // failure, so the unreachable one has to come second for the first to be registered.
  ASSERT_TRUE(w.AddServer("tcp", "127.0.0.1:" + std::to_string(dead_port)).ok());
  Error e = w.Ready();
  EXPECT_EQ(e.kind(), ErrorKind::kNetwork);
  EXPECT_NE(e.text().find("Connection refused"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find(std::to_string(dead_port)), std::string::npos) << e.text();
  // The reachable first server was connected and registered before the failure.
  EXPECT_TRUE(WaitFor([&] { return g.Status("f").workers == 1; }));
  // With no Work loop running, Close shuts the sockets itself on this thread. The first server's
  // connection had stayed open after the failed Ready, and the server now sees that worker leave.
  w.Close();
  EXPECT_TRUE(WaitFor([&] { return g.Status("f").workers == 0; }));
}

TEST(WorkerTest, OversizedJobIsToldToTheJobFunctionAndTheConnectionStaysUp) {
  Gearmand g;
  Harness h;
  const uint32_t limit = 4096;
  // Must precede Start, because Ready builds each connection's decoder with this limit.
  h.w.set_max_data_size(limit);
  std::mutex mu;
  std::vector<std::pair<std::string, uint32_t>> seen;  // workload, discarded size
  ASSERT_TRUE(h.w.AddFunc("tw_big",
                          [&](Job& j) {
                            std::lock_guard l(mu);
                            seen.emplace_back(j.workload(), j.discarded_workload());
                            if (j.discarded_workload() > 0)
                              return JobResult{"OK", Error::Job("too large"), true};
                            return JobResult{"OK", {}};
                          })
                  .ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  ASSERT_TRUE(WaitFor([&] { return g.Status("tw_big").workers == 1; }));
  // With handle, function and unique id in front, a workload of `limit` bytes is just above it.
  SubmitWithCli(g, "tw_big", std::string(limit, 'w'));
  // This job is read correctly only if the decoder skipped exactly the oversized data and found
  // the next packet header behind it.
  SubmitWithCli(g, "tw_big", "normal");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(mu);
    return seen.size() == 2;
  }));
  // The refused job was answered (not handed out again), quietly, on the same connection.
  EXPECT_TRUE(WaitFor([&] {
    auto s = g.Status("tw_big");
    return s.total == 0 && s.workers == 1;
  }));
  // Checked after the second job has run: an error from the first that was not quiet would be
  // recorded by now, since RunJob reports before the loop goes on to another job.
  EXPECT_TRUE(h.errors().empty());
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "");
  // The reported size is that of the workload alone, 4096, without the handle, function name and
  // unique id that pushed the packet over the limit.
  EXPECT_EQ(seen[0].second, limit);
  EXPECT_EQ(seen[1].first, "normal");
  EXPECT_EQ(seen[1].second, 0u);
}

TEST(WorkerTest, DeadlinesCoverTheJobServerNotTheJob) {
  // A long job on one server while the other's answer to a grab is late: no error. The late
  // answer is stalled by stopping that job server until the job runs.
  {
    Gearmand g1, g2;
    SubmitWithCli(g1, "tw_dl", "long");
    Harness h;
    h.w.set_io_timeout(1s);
    std::atomic<int> done{0};
    ASSERT_TRUE(h.w.AddFunc("tw_dl",
                            [&](Job& j) {
                              if (j.workload() == "long") {
                                // Resuming g2 from inside the job makes its answer arrive while
                                // the Work thread is busy. The grab on g2 was due after 1 s and
                                // the job sleeps 2.5 s, so the deadline is long past when the loop
                                // gets control back. Expire then looks at the socket before giving
                                // up, finds the answer and reads it.
                                g2.Resume();
                                std::this_thread::sleep_for(2500ms);  // past the I/O timeout
                              }
                              ++done;
                              return JobResult{"OK", {}};
                            })
                    .ok());
    ASSERT_TRUE(h.w.AddServer("tcp", g1.address()).ok());
    ASSERT_TRUE(h.w.AddServer("tcp", g2.address()).ok());
    // Ready is called here so that g2 is connected and registered before it is paused. Start calls
    // it again, and that second call skips connections that are already open.
    ASSERT_TRUE(h.w.Ready().ok());
    ASSERT_TRUE(g2.Pause());
    ASSERT_TRUE(h.Start().ok());
    ASSERT_TRUE(WaitFor([&] { return done == 1; }));
    SubmitWithCli(g2, "tw_dl", "quick");
    ASSERT_TRUE(WaitFor([&] { return done == 2; }));
    EXPECT_TRUE(WaitFor([&] { return g2.Status("tw_dl").total == 0; }));
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(h.errors().empty()) << h.errors().front().text();
  }
  // A job server that stops answering after a job counts as lost.
  {
    Gearmand g;
    Harness h;
    h.w.set_io_timeout(300ms);
    std::atomic<bool> started{false}, paused{false};
    ASSERT_TRUE(h.w.AddFunc("tw_hung",
                            [&](Job&) {
                              started = true;
                              // Holds the job until the server is paused, so WORK_COMPLETE and the
                              // GRAB_JOB_UNIQ sent with it meet a server that cannot answer. The
                              // 300 ms run from that grab, not from the start of the job.
                              WaitFor([&] { return paused.load(); }, 60s);
                              return JobResult{"OK", {}};
                            })
                    .ok());
    ASSERT_TRUE(h.w.AddServer("tcp", g.address()).ok());
    ASSERT_TRUE(h.Start().ok());
    SubmitWithCli(g, "tw_hung", "x");
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    ASSERT_TRUE(g.Pause());
    paused = true;
    auto e = h.WaitError(ErrorKind::kDisconnect);
    // Resumed before the assertions, so that a failing one does not leave the server process
    // paused.
    g.Resume();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->address(), g.address());
    EXPECT_NE(e->text().find("no answer from the job server within 300 ms"), std::string::npos)
        << e->text();
  }
}

TEST(WorkerTest, KilledServerIsReportedAsDisconnectWithItsAddress) {
  Gearmand g1, g2;
  Harness h;
  ASSERT_TRUE(h.w.AddFunc("tw_dc", [](Job&) { return JobResult{"OK", {}}; }).ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g1.address()).ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g2.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  // Waits until g2 has the worker registered, so the kill hits an established connection. End of
  // stream and a read error both arrive as kDisconnect.
  ASSERT_TRUE(WaitFor([&] { return g2.Status("tw_dc").workers == 1; }));
  g2.Kill();
  auto e = h.WaitError(ErrorKind::kDisconnect);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->IsDisconnect());
  EXPECT_EQ(e->address(), g2.address());
  // The other connection keeps working.
  SubmitWithCli(g1, "tw_dc", "x");
  EXPECT_TRUE(WaitFor([&] { return g1.Status("tw_dc").total == 0; }));
}

TEST(WorkerTest, GracefulShutdownWaitsForTheRunningJob) {
  Gearmand g;
  Harness h;
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(h.w.AddFunc("tw_slow",
                          [&](Job&) {
                            // A promise can be set only once and a second call would throw, so
                            // this function is good for a single job.
                            started.set_value();
                            release_f.wait();
                            finished = true;
                            return JobResult{"done", {}};
                          })
                  .ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  SubmitWithCli(g, "tw_slow", "x");
  started.get_future().wait();
  std::atomic<bool> shutdown_returned{false};
  // Shutdown blocks until the job function returns, and it is this thread that releases the job,
  // so the call needs a thread of its own.
  std::thread stopper([&] {
    h.w.Shutdown();
    shutdown_returned = true;
  });
  // While the job function is held, Shutdown must still be waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(shutdown_returned);
  EXPECT_FALSE(h.work_returned);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  // Shutdown returns once Work has cleared its running flag, but the harness thread sets
  // work_returned a moment later, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return h.work_returned.load(); }));
  // The job was answered before the connection closed, so it is gone, not requeued.
  EXPECT_TRUE(WaitFor([&] {
    auto s = g.Status("tw_slow");
    return s.total == 0 && s.workers == 0;
  }));
}

// A job given back is not answered: the worker's connections close, Work returns, and the job
// server hands the job to the next worker that asks, with its workload and unique id intact.
TEST(WorkerTest, AJobGivenBackGoesToTheNextWorker) {
  Gearmand g;
  Harness h;
  std::atomic<int> calls{0};
  ASSERT_TRUE(h.w.AddFunc("tw_back",
                          [&](Job&) {
                            ++calls;
                            JobResult r{"OK", {}};
                            r.give_back = true;
                            return r;
                          })
                  .ok());
  ASSERT_TRUE(h.w.AddServer("tcp", g.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  SubmitWithCli(g, "tw_back", "payload", "uniq-back");
  // Nothing in the test stops the worker: RunJob marks it closed when it sees give_back, and that
  // ends Work.
  ASSERT_TRUE(WaitFor([&] { return h.work_returned.load(); }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(WaitFor([&] {
    auto s = g.Status("tw_back");
    // One job held, none running and no worker left: the server has taken the job back into its
    // queue.
    return s.total == 1 && s.running == 0 && s.workers == 0;
  }));
  // Takes the job as the next worker would and compares its workload.
  EXPECT_EQ(g.Take("tw_back", 1), std::vector<std::string>{"payload"});
  EXPECT_TRUE(WaitFor([&] { return g.Status("tw_back").total == 0; }));
  EXPECT_TRUE(h.errors().empty());
}

TEST(WorkerTest, StoppingFromTheWorkThreadDoesNotDeadlock) {
  struct Case {
    const char* name;
    bool graceful;
    long total_after;  // a graceful stop answers the job, Close leaves it to be requeued
  };
  for (const Case& c : {Case{"Shutdown", true, 0}, Case{"Close", false, 1}}) {
    Gearmand g;
    Harness h;
    ASSERT_TRUE(h.w.AddFunc("tw_self",
                            [&](Job&) {
                              // Either call runs on the Work thread and must return without
                              // waiting, because the running job it would wait for is its own
                              // caller. After Shutdown the worker is not yet closed when the
                              // function returns, so RunJob still sends WORK_COMPLETE and the
                              // total becomes 0. After Close it sends nothing, and the job stays
                              // at the server, total 1.
                              c.graceful ? h.w.Shutdown() : h.w.Close();
                              return JobResult{"OK", {}};
                            })
                    .ok());
    ASSERT_TRUE(h.w.AddServer("tcp", g.address()).ok());
    ASSERT_TRUE(h.Start().ok());
    SubmitWithCli(g, "tw_self", "x");
    EXPECT_TRUE(WaitFor([&] { return h.work_returned.load(); })) << c.name;
    EXPECT_TRUE(WaitFor([&] {
      auto s = g.Status("tw_self");
      return s.total == c.total_after && s.running == 0 && s.workers == 0;
    })) << c.name;
  }
  // From the error callback, on a lost server.
  auto g = std::make_unique<Gearmand>();
  Worker w;
  ASSERT_TRUE(w.AddFunc("tw_cb", [](Job&) { return JobResult{}; }).ok());
  ASSERT_TRUE(w.AddServer("tcp", g->address()).ok());
  // Report copies the callback and calls it without holding the worker's mutex, which is what lets
  // Shutdown take that mutex from in here.
  w.SetErrorHandler([&](const Error&) { w.Shutdown(); });
  ASSERT_TRUE(w.Ready().ok());
  std::atomic<bool> returned{false};
  std::thread t([&] {
    w.Work();
    returned = true;
  });
  // Destroying the fixture breaks the connection; the worker drops it and calls the handler on the
  // Work thread.
  g.reset();
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  // Changes nothing if Work has returned already; if the wait above failed, it ends Work so that
  // the join can finish.
  w.Close();
  t.join();
}

// Relays one worker connection to a real job server and lets the test rewrite packets the
// server sends to the worker.
class Relay {
 public:
  using Rewrite = std::function<void(Packet&)>;
  // The thread starts last, once the listening descriptor is set, because Run polls it straight
  // away.
  Relay(int upstream_port, Rewrite rewrite) : rewrite_(std::move(rewrite)) {
    listen_fd_ = testutil::ListenLoopback(port_, 1);
    thread_ = std::thread([this, upstream_port] { Run(upstream_port); });
  }
  ~Relay() {
    // Run checks the flag between polls of at most 50 ms, so the join is short. The listening
    // descriptor is closed only after the thread has stopped using it.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Run(int upstream_port) {
    pollfd lp{listen_fd_, POLLIN, 0};
    // Polls in short slices so that a relay no worker ever connects to can still be stopped.
    while (!stop_ && ::poll(&lp, 1, 50) == 0) {
    }
    if (stop_) return;
    Socket down(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    Socket up;
    if (Dial("tcp", "127.0.0.1:" + std::to_string(upstream_port), &up)) return;
    Decoder from_server(Magic::kResponse);
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{down.fd(), POLLIN, 0}, {up.fd(), POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::read(down.fd(), buf, sizeof buf);
        // Bytes from the worker pass through unchanged; only the other direction is decoded.
        if (n <= 0 || WriteAll(up.fd(), std::string_view(buf, static_cast<size_t>(n)))) return;
      }
      if (p[1].revents) {
        ssize_t n = ::read(up.fd(), buf, sizeof buf);
        if (n <= 0) return;
        from_server.Feed(buf, static_cast<size_t>(n));
        Packet pk;
        // One read may carry several packets or part of one; the loop forwards the complete ones
        // and the decoder keeps the rest for the next read.
        while (from_server.Next(&pk) == Decoder::Status::kPacket) {
          // The rewrite comes before the views are taken, since they point into the packet's
          // strings. Encoding the packet again gives it a size field that fits the changed
          // arguments.
          rewrite_(pk);
          std::vector<std::string_view> args(pk.args.begin(), pk.args.end());
          if (WriteAll(down.fd(), Encode(Magic::kResponse, pk.type, args))) return;
        }
      }
    }
  }

  Rewrite rewrite_;
  int listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WorkerTest, ServerErrorPacketReachesTheCallbackAsCodeAndText) {
  Gearmand g;
  // The worker is handed a handle the server does not know, so its WORK_COMPLETE is refused.
  Relay relay(g.port(), [](Packet& p) {
    // A handle "H:1" would reach the worker as "H:1-unknown", and the worker copies it unchanged
    // into its WORK_COMPLETE.
    if (p.type == kJobAssignUniq) p.args[0] += "-unknown";
  });
  Harness h;
  ASSERT_TRUE(h.w.AddFunc("tw_nf", [](Job&) { return JobResult{"OK", {}}; }).ok());
  ASSERT_TRUE(h.w.AddServer("tcp", relay.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  SubmitWithCli(g, "tw_nf", "x");
  auto e = h.WaitError(ErrorKind::kServer);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text().rfind("JOB_NOT_FOUND: ", 0), 0u) << e->text();
  // The worker joins code and text with ": ", so a longer string shows that the server's text came
  // along too.
  EXPECT_GT(e->text().size(), std::string("JOB_NOT_FOUND: ").size());
  EXPECT_EQ(e->address(), relay.address());
}

// A scripted peer for what no real job server sends: it accepts one connection, reads the
// worker's first bytes, then writes `reply` and optionally hangs up; it records every packet
// the worker sends.
class FakeServer {
 public:
  FakeServer(std::string reply, bool hang_up) : reply_(std::move(reply)), hang_up_(hang_up) {
    listen_fd_ = testutil::ListenLoopback(port_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Packet> received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void Run() {
    pollfd lp{listen_fd_, POLLIN, 0};
    while (!stop_ && ::poll(&lp, 1, 50) == 0) {
    }
    if (stop_) return;
    Socket s(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    // Decodes with the request magic, because this side reads what a worker sends.
    Decoder d(Magic::kRequest);
    bool replied = false;
    char buf[4096];
    while (!stop_) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::read(s.fd(), buf, sizeof buf);
        if (n <= 0) return;
        d.Feed(buf, static_cast<size_t>(n));
        Packet pk;
        while (d.Next(&pk) == Decoder::Status::kPacket) {
          std::lock_guard l(mu_);
          received_.push_back(pk);
        }
      }
      // Replies once, and only after a whole packet has arrived, which is the CAN_DO that Ready
      // writes. received() takes mu_ itself, so the lock of the loop above must be released by
      // now. Where the script hangs up, only the sending side is shut: the worker meets end of
      // stream while its own packets can still be read here.
      if (!replied && !received().empty()) {
        replied = true;
        if (WriteAll(s.fd(), reply_)) return;
        if (hang_up_) {
          ::shutdown(s.fd(), SHUT_WR);
        }
      }
    }
  }

  std::string reply_;
  bool hang_up_;
  int listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Packet> received_;
};

TEST(WorkerTest, BrokenStreamsGiveErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string reply;
    bool hang_up;
    ErrorKind want;
  };
  // A packet header has 12 bytes: magic, type and size, 4 each. The third reply is a bare header
  // announcing 4294967295 bytes. The last is cut to 20 bytes, the header plus 8 of its 15 data
  // bytes, so handle, function and unique id are complete but the payload is missing, and the job
  // must not run.
  const Case cases[] = {
      {"garbage", "this is not gearman at all\r\n", false, ErrorKind::kProtocol},
      {"request magic", Encode(Magic::kRequest, kNoop), false, ErrorKind::kProtocol},
      // Read past rather than refused, but the rest never comes: the deadline ends it.
      {"4 GiB size field, then silence", "\0RES\0\0\0\x0b\xff\xff\xff\xff"s, false,
       ErrorKind::kDisconnect},
      {"truncated packet, then end of stream",
       Encode(Magic::kResponse, kJobAssignUniq, {"H:1", "f", "u", "payload"}).substr(0, 20), true,
       ErrorKind::kDisconnect},
  };
  for (const Case& c : cases) {
    FakeServer fake(c.reply, c.hang_up);
    Harness h;
    // Keeps the silent case short: a packet that has begun must go on arriving within this time or
    // the connection is dropped.
    h.w.set_io_timeout(300ms);
    std::atomic<int> jobs{0};
    ASSERT_TRUE(h.w.AddFunc("f",
                            [&](Job&) {
                              ++jobs;
                              return JobResult{"OK", {}};
                            })
                    .ok());
    ASSERT_TRUE(h.w.AddServer("tcp", fake.address()).ok());
    ASSERT_TRUE(h.Start().ok()) << c.name;
    auto e = h.WaitError(c.want);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->address(), fake.address()) << c.name;
    EXPECT_EQ(jobs, 0) << c.name;
    EXPECT_FALSE(h.work_returned) << c.name;  // Work goes on until its owner closes it
  }
}

TEST(WorkerTest, SendsTheOutcomePacketsTheJobFunctionAsksFor) {
  // JOB_ASSIGN (without unique id) is answered too; each outcome maps to its packet.
  std::string script = Encode(Magic::kResponse, kJobAssign, {"H:1", "f", "complete"}) +
                       Encode(Magic::kResponse, kJobAssignUniq, {"H:2", "f", "u2", "exception"}) +
                       Encode(Magic::kResponse, kJobAssignUniq, {"H:3", "f", "u3", "fail"}) +
                       Encode(Magic::kResponse, kNoJob) + Encode(Magic::kResponse, kNoop);
  // The whole script is sent in one go after the CAN_DO. The closing NOOP has an effect only
  // because NO_JOB put the connection to sleep just before; with a grab pending it would be
  // ignored.
  FakeServer fake(script, false);
  Harness h;
  ASSERT_TRUE(h.w.AddFunc("f",
                          [](Job& j) {
                            // Result data is the last argument of WORK_COMPLETE, so it may hold a
                            // NUL without being split.
                            if (j.workload() == "complete") return JobResult{"res\0ult"s, {}};
                            if (j.workload() == "exception")
                              return JobResult{"OK", Error::Job("e")};
                            return JobResult{"", Error::Job("e")};
                          })
                  .ok());
  ASSERT_TRUE(h.w.AddServer("tcp", fake.address()).ok());
  ASSERT_TRUE(h.Start().ok());
  // CAN_DO, GRAB, 3 x (outcome, GRAB), PRE_SLEEP, GRAB after the NOOP.
  ASSERT_TRUE(WaitFor([&] { return fake.received().size() >= 10; })) << fake.received().size();
  auto got = fake.received();
  std::vector<std::pair<uint32_t, std::vector<std::string>>> want = {
      {kCanDo, {"f"}},
      {kGrabJobUniq, {}},
      {kWorkComplete, {"H:1", "res\0ult"s}},
      {kGrabJobUniq, {}},
      {kWorkException, {"H:2", "OK"}},
      {kGrabJobUniq, {}},
      {kWorkFail, {"H:3"}},
      {kGrabJobUniq, {}},
      {kPreSleep, {}},
      {kGrabJobUniq, {}},
  };
  // Has to be an ASSERT: the loop below indexes `got` by the length of `want`. It also catches
  // surplus packets, as the wait above accepts more than 10.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].first) << i << " " << TypeName(got[i].type);
    EXPECT_EQ(got[i].args, want[i].second) << i;
  }
}

}  // namespace
}  // namespace gearman
