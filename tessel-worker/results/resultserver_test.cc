#include "tessel-worker/results/resultserver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "gearman/packet.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "tessel-worker/testing/result_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testutil::Count;
using testutil::Gearmand;
using testutil::WaitFor;

// Hands what `senders` still hold to one new sender on `g` and stops it once it is idle again;
// false when it never got there.
bool deliverThroughOneSender(ResultServers& senders, const Gearmand& g) {
  auto up = senderConfig({g.address()});
  up->maxWorker = 1;
  senders.start(up);
  bool idle = WaitFor([&] { return senders.idle(); });
  senders.terminate();
  return idle;
}

TEST(ResultServerTest, QueuedAnswersReachAnIndependentWorkerExactly) {
  Gearmand g;
  auto config = senderConfig({g.address()});
  config->maxWorker = 1;
  ResultServers senders;
  senders.start(config);
  answer a = testAnswer("host-a", "tr_results"), b = testAnswer("host-b", "tr_results");
  b.serviceDescription.clear();
  b.coreStartTime = 1699999999.5;
  senders.enqueue(std::make_shared<answer>(a));
  senders.enqueue(std::make_shared<answer>(b));
  ASSERT_TRUE(WaitFor([&] { return g.Status("tr_results").total == 2; }));
  EXPECT_TRUE(senders.queueEmpty());
  senders.terminate();
  EXPECT_EQ(testutil::TakeResults(g, 2, "tr_results"),
            (std::vector<std::string>{a.String(), b.String()}));
}

TEST(ResultServerTest, KeepsOneConnectionAcrossAnswers) {
  Gearmand g;
  resultServerConsumer c;
  c.config = senderConfig({g.address()});
  c.terminationRequest = std::make_shared<Channel<bool>>(0);
  auto first = sendResult(c, nullptr, testAnswer("h1", "tr_keep"));
  ASSERT_TRUE(first.delivered) << first.lastError.text();
  GearmanClient* conn = first.conn.get();
  ASSERT_NE(conn, nullptr);
  auto second = sendResult(c, std::move(first.conn), testAnswer("h2", "tr_keep"));
  ASSERT_TRUE(second.delivered);
  EXPECT_EQ(second.conn.get(), conn);
  EXPECT_EQ(g.Status("tr_keep").total, 2);
}

TEST(ResultServerTest, FailsOverSilentlyAndSticksToTheServerThatAccepted) {
  LogCapture log;
  int first_port = testutil::FreePort();
  std::string first_addr = "127.0.0.1:" + std::to_string(first_port);
  Gearmand second;
  resultServerConsumer c;
  c.config = senderConfig({first_addr, second.address()});
  c.terminationRequest = std::make_shared<Channel<bool>>(0);
  c.timing.retryInterval = 10ms;

  // The first server is down: delivered through the second; nothing is logged but the first
  // server's change of state.
  auto out = sendResult(c, nullptr, testAnswer("h1", "tr_fo"));
  ASSERT_TRUE(out.delivered) << out.lastError.text();
  EXPECT_EQ(second.Status("tr_fo").total, 1);
  EXPECT_EQ(Count(log.text(), "\n"), 1u) << log.text();
  EXPECT_TRUE(log.contains("[Warn][serverhealth.cc:")) << log.text();
  EXPECT_TRUE(log.contains("] job server " + first_addr + " does not answer: client: dial tcp " +
                           first_addr + ": connect: "))
      << log.text();

  // The first server comes back, but the open connection still leads to the second.
  Gearmand first({}, first_port);
  out = sendResult(c, std::move(out.conn), testAnswer("h2", "tr_fo"));
  ASSERT_TRUE(out.delivered);
  EXPECT_EQ(second.Status("tr_fo").total, 2);
  EXPECT_EQ(first.Status("tr_fo").total, 0);

  // The second server goes: its connection fails, its list position is not dialled again in
  // that pass, and the next pass starts from the first server.
  second.Kill();
  out = sendResult(c, std::move(out.conn), testAnswer("h3", "tr_fo"));
  ASSERT_TRUE(out.delivered) << out.lastError.text();
  EXPECT_EQ(first.Status("tr_fo").total, 1);
  EXPECT_TRUE(log.contains("failed to send back result, will continue to retry for 2 minutes"))
      << log.text();
  EXPECT_TRUE(log.contains("] job server " + first_addr + " answers again\n")) << log.text();
}

TEST(ResultServerTest, BothServersDownWarnOnceTraceEachPassThenErrorAndDrop) {
  LogCapture log;
  auto config = senderConfig({deadAddress(), deadAddress()});
  config->maxWorker = 1;
  // The program's timing but for a short pause between passes: its one-second pause times its
  // passes make the two minutes that the Warn line promises.
  ResultServerTiming timing;
  EXPECT_EQ(timing.retryInterval * timing.lastPass, 121s);
  timing.retryInterval = 2ms;
  ResultServers senders;
  senders.start(config, timing);
  senders.enqueue(std::make_shared<answer>(testAnswer("h", "tr_down")));
  ASSERT_TRUE(WaitFor([&] { return log.contains("failed to send back result: client: "); }, 60s))
      << log.text();
  senders.terminate();
  std::string text = log.text();
  EXPECT_EQ(
      Count(text, "failed to send back result, will continue to retry for 2 minutes: client: "),
      1u);
  EXPECT_EQ(Count(text, "still failing to send back result: client: "), 120u);
  EXPECT_EQ(Count(text, "failed to send back result: client: "), 1u);
  // Warn first, then the Trace lines, the Error last.
  EXPECT_LT(text.find("will continue to retry"), text.find("still failing"));
  EXPECT_GT(text.find("failed to send back result: client: "), text.rfind("still failing"));
}

TEST(ResultServerTest, TerminationHandsTheAnswerInHandToTheNextSenders) {
  LogCapture log;
  Gearmand g;
  auto down = senderConfig({deadAddress()});
  down->maxWorker = 2;
  ResultServers senders;
  senders.start(down, {.retryInterval = 50ms});
  senders.enqueue(std::make_shared<answer>(testAnswer("first", "tr_term")));
  ASSERT_TRUE(WaitFor([&] { return log.contains("will continue to retry"); }));
  senders.enqueue(std::make_shared<answer>(testAnswer("second", "tr_term")));
  std::atomic<bool> done{false};
  std::thread t([&] {
    senders.terminate();
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(senders.count(), 0u);
  // Neither answer is lost or reported: both wait for the next senders, the one in hand first.
  EXPECT_FALSE(log.contains("failed to send back result: ")) << log.text();
  EXPECT_FALSE(senders.queueEmpty());
  ASSERT_TRUE(deliverThroughOneSender(senders, g));
  EXPECT_EQ(testutil::TakeResults(g, 2, "tr_term"),
            (std::vector<std::string>{testAnswer("first", "tr_term").String(),
                                      testAnswer("second", "tr_term").String()}));
  EXPECT_EQ(senders.undelivered(), 0);
}

TEST(ResultServerTest, AClosedQueueCountsWhatItHeldAndNeverBlocksAPut) {
  ResultServers senders;  // no senders: nothing takes from the queue
  for (size_t i = 0; i < kResultQueueSize; ++i)
    senders.enqueue(std::make_shared<answer>(testAnswer("h", "tr_closed")));
  // Full: a thread that must not wait still gets its answer in, beyond the room.
  senders.enqueueNoWait(std::make_shared<answer>(testAnswer("h", "tr_closed")));
  // A producer waiting for room is let go when the queue closes.
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    senders.enqueue(std::make_shared<answer>(testAnswer("h", "tr_closed")));
    returned = true;
  });
  senders.close();
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  producer.join();
  senders.enqueue(std::make_shared<answer>(testAnswer("h", "tr_closed")));
  senders.enqueueNoWait(std::make_shared<answer>(testAnswer("h", "tr_closed")));
  EXPECT_EQ(senders.undelivered(), static_cast<int64_t>(kResultQueueSize) + 4);
  EXPECT_TRUE(senders.queueEmpty());
}

// A job server for answers a real one does not give: it acknowledges submissions, but answers
// ERROR to one whose host name starts with "refuse", and stops answering at all on a connection
// from one whose host name starts with "silent". It keeps the host names of every submission
// it was sent, answered or not, which shows how often a sender tried it. One connection at a
// time.
class FakeJobServer {
 public:
  FakeJobServer() {
    fd_ = testutil::ListenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeJobServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> acknowledged() {
    std::lock_guard l(mu_);
    return acked_;
  }
  std::vector<std::string> received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      gearman::Decoder dec(gearman::Magic::kRequest);
      bool silent = false;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        dec.Feed(buf, static_cast<size_t>(n));
        gearman::Packet p;
        std::string out;
        while (dec.Next(&p) == gearman::Decoder::Status::kPacket) {
          if (p.type != gearman::kSubmitJobBg) continue;
          std::string text = decodeBase64(p.args[2]);
          size_t at = text.find("host_name=") + 10;
          std::string host = text.substr(at, text.find('\n', at) - at);
          {
            std::lock_guard l(mu_);
            received_.push_back(host);
          }
          if (host.rfind("silent", 0) == 0) silent = true;
          if (silent) continue;
          if (host.rfind("refuse", 0) == 0) {
            (void)gearman::EncodeTo(out, gearman::Magic::kResponse, gearman::kError,
                                    {"ERR_TEST", "refused"});
            continue;
          }
          (void)gearman::EncodeTo(out, gearman::Magic::kResponse, gearman::kJobCreated,
                                  {"H:fake:" + host});
          std::lock_guard l(mu_);
          acked_.push_back(host);
        }
        if (!out.empty() && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }

  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> acked_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// An answer that a server has failed goes on to the next server in the list: the one that failed
// is not tried again in that pass, whether the answer went to it over the connection kept from
// the answer before or over a new one.
TEST(ResultServerTest, AServerThatFailedAnAnswerIsNotTriedAgainInThePass) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "over a kept connection" : "over a new connection");
    LogCapture log;
    FakeJobServer first;
    Gearmand second;
    resultServerConsumer c;
    c.config = senderConfig({first.address(), second.address()});
    c.terminationRequest = std::make_shared<Channel<bool>>(0);
    std::unique_ptr<GearmanClient> conn;
    std::vector<std::string> sent;
    if (kept) {
      auto out = sendResult(c, nullptr, testAnswer("h0", "tr_next"));
      ASSERT_TRUE(out.delivered) << out.lastError.text();
      ASSERT_NE(out.conn, nullptr);
      conn = std::move(out.conn);
      sent.push_back("h0");
    }
    auto out = sendResult(c, std::move(conn), testAnswer("refuse-1", "tr_next"));
    ASSERT_TRUE(out.delivered) << out.lastError.text();
    sent.push_back("refuse-1");
    EXPECT_EQ(first.received(), sent);
    EXPECT_EQ(second.Status("tr_next").total, 1);
    EXPECT_EQ(log.text(), "");
  }
}

// Answers submitted ahead of their acknowledgements: one the first server refuses, or the first
// of those it leaves unanswered, goes on to the next server (the first is sent each answer once),
// and so does what was in flight behind it on a connection that failed; each answer is
// delivered exactly once, nothing is logged, and the senders end up idle.
TEST(ResultServerTest, AnswersInFlightThatFailGoToTheNextServerOnce) {
  struct Case {
    std::string odd;                    // the host name that makes the first server fail
    std::vector<std::string> atFirst;   // what the first server acknowledges
    std::vector<std::string> atSecond;  // what reaches the second, in order
  };
  for (const Case& c : {Case{"refuse-4", {"h0", "h1", "h2", "h3", "h5", "h6"}, {"refuse-4"}},
                        Case{"silent-3", {"h0", "h1", "h2"}, {"silent-3", "h4", "h5", "h6"}}}) {
    SCOPED_TRACE(c.odd);
    LogCapture log;
    FakeJobServer first;
    Gearmand second;
    auto config = senderConfig({first.address(), second.address()});
    config->maxWorker = 1;
    ResultServers senders;
    // Queued before the sender starts, so that all but the first go out in one write.
    std::vector<std::string> hosts;
    for (int i = 0; i < 7; ++i) {
      std::string h = "h" + std::to_string(i);
      if (c.odd.back() - '0' == i) h = c.odd;
      hosts.push_back(h);
      senders.enqueue(std::make_shared<answer>(testAnswer(h, "tr_flight")));
    }
    senders.start(config);
    ASSERT_TRUE(WaitFor([&] { return senders.idle(); }, 30s));
    senders.terminate();
    EXPECT_EQ(first.acknowledged(), c.atFirst);
    EXPECT_EQ(first.received(), hosts);
    std::vector<std::string> want;
    for (const auto& h : c.atSecond) want.push_back(testAnswer(h, "tr_flight").String());
    EXPECT_EQ(testutil::TakeResults(second, static_cast<int>(want.size()), "tr_flight"), want);
    EXPECT_EQ(second.Status("tr_flight").total, 0);
    EXPECT_FALSE(log.contains("failed to send back result")) << log.text();
    EXPECT_EQ(senders.undelivered(), 0);
  }
}

// Answers whose acknowledgements failed and whose retries are cut short by the end of the
// senders wait, in their order, for the next senders: none is lost or reported.
TEST(ResultServerTest, FailedAnswersInFlightWaitInOrderForTheNextSenders) {
  LogCapture log;
  FakeJobServer first;
  auto config = senderConfig({first.address(), deadAddress()});
  config->maxWorker = 1;
  ResultServers senders;
  for (const char* h : {"h0", "silent-1", "h2", "h3"}) {
    senders.enqueue(std::make_shared<answer>(testAnswer(h, "tr_held")));
  }
  senders.start(config, {.retryInterval = 50ms});
  ASSERT_TRUE(WaitFor([&] { return log.contains("will continue to retry"); }, 30s)) << log.text();
  senders.terminate();
  EXPECT_EQ(first.acknowledged(), std::vector<std::string>{"h0"});
  Gearmand g;
  ASSERT_TRUE(deliverThroughOneSender(senders, g));
  EXPECT_EQ(testutil::TakeResults(g, 3, "tr_held"),
            (std::vector<std::string>{testAnswer("silent-1", "tr_held").String(),
                                      testAnswer("h2", "tr_held").String(),
                                      testAnswer("h3", "tr_held").String()}));
  EXPECT_FALSE(log.contains("failed to send back result: ")) << log.text();
  EXPECT_EQ(senders.undelivered(), 0);
}

// Many answers through one sender over one connection: every one arrives once, in order.
TEST(ResultServerTest, ManyAnswersThroughOneSenderArriveOnceInOrder) {
  Gearmand g;
  auto config = senderConfig({g.address()});
  config->maxWorker = 1;
  ResultServers senders;
  senders.start(config);
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    senders.enqueue(std::make_shared<answer>(testAnswer("m" + std::to_string(i), "tr_many")));
  }
  ASSERT_TRUE(WaitFor([&] { return senders.idle(); }, 60s));
  EXPECT_EQ(g.Status("tr_many").total, n);
  senders.terminate();
  // The first and the last few, read back in queue order.
  auto got = testutil::TakeResults(g, 3, "tr_many");
  EXPECT_EQ(got, (std::vector<std::string>{testAnswer("m0", "tr_many").String(),
                                           testAnswer("m1", "tr_many").String(),
                                           testAnswer("m2", "tr_many").String()}));
}

// A job server paused (SIGSTOP) while a result waits for it: every retry pass submits the result
// again over a new connection, and the server queues every copy when it resumes. Under the
// result's own unique id it keeps one.
TEST(ResultServerTest, APausedServerKeepsEachResultOnce) {
  LogCapture log;
  Gearmand g;
  auto config = senderConfig({g.address()});
  config->maxWorker = 1;
  ResultServers senders;
  senders.start(config, {.retryInterval = 100ms});
  ASSERT_TRUE(g.Pause());
  for (const char* h : {"p0", "p1", "p2"}) {
    senders.enqueue(std::make_shared<answer>(testAnswer(h, "tr_paused")));
  }
  // Several passes, each a copy waiting in the paused server's sockets.
  EXPECT_TRUE(
      WaitFor([&] { return Count(log.text(), "still failing to send back result") >= 3; }, 60s));
  g.Resume();
  ASSERT_TRUE(WaitFor([&] { return senders.idle(); }, 60s));
  senders.terminate();
  // The copies are read once the server runs again; give them time to land, then count.
  ASSERT_TRUE(WaitFor([&] { return g.Status("tr_paused").total >= 3; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(g.Status("tr_paused").total, 3);
  auto got = testutil::TakeResults(g, 3, "tr_paused");
  std::multiset<std::string> want;
  for (const char* h : {"p0", "p1", "p2"}) want.insert(testAnswer(h, "tr_paused").String());
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);
}

// The first server stalls under a sender that pipelines onto it: what it holds unacknowledged
// when the stall is noticed goes again to the second server, and no more than the window.
TEST(ResultServerTest, AStalledServerCostsAtMostTheWindowAtTheNextServer) {
  Gearmand first, second;
  auto config = senderConfig({first.address(), second.address()});
  config->maxWorker = 1;
  ResultServers senders;
  senders.start(config);
  senders.enqueue(std::make_shared<answer>(testAnswer("before", "tr_stall")));
  ASSERT_TRUE(WaitFor([&] { return first.Status("tr_stall").total == 1; }));
  ASSERT_TRUE(first.Pause());
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    senders.enqueue(std::make_shared<answer>(testAnswer("s" + std::to_string(i), "tr_stall")));
  }
  ASSERT_TRUE(WaitFor([&] { return senders.idle(); }, 60s));
  senders.terminate();
  EXPECT_EQ(second.Status("tr_stall").total, n);
  first.Resume();
  ASSERT_TRUE(WaitFor([&] { return !first.Status().empty(); }));
  std::this_thread::sleep_for(500ms);
  // Beside the one it took before it stalled: what was in flight on it, within the window.
  const long resent = first.Status("tr_stall").total - 1;
  EXPECT_GE(resent, 1);
  EXPECT_LE(resent, 8);
}

// Refused by every server for what it carries (an ERROR answer): dropped at once with an Error
// line naming host and service, each server tried once, and not retried pass after pass as if
// the servers were down.
TEST(ResultServerTest, AResultEveryServerRefusesIsDroppedAtOnce) {
  LogCapture log;
  FakeJobServer first, second;
  auto config = senderConfig({first.address(), second.address()});
  config->maxWorker = 1;
  ResultServers senders;
  senders.start(config, {.retryInterval = 10ms});
  senders.enqueue(std::make_shared<answer>(testAnswer("refuse-1", "tr_refused")));
  senders.enqueue(std::make_shared<answer>(testAnswer("h2", "tr_refused")));
  ASSERT_TRUE(WaitFor([&] { return senders.idle(); }, 30s));
  senders.terminate();
  EXPECT_EQ(first.received(), (std::vector<std::string>{"refuse-1", "h2"}));
  EXPECT_EQ(second.received(), std::vector<std::string>{"refuse-1"});
  EXPECT_TRUE(
      log.contains("result for host refuse-1 - service svc refused by every job server, "
                   "dropped: bgclient: ERR_TEST: refused\n"))
      << log.text();
  EXPECT_FALSE(log.contains("retry")) << log.text();
}

std::unique_ptr<ResultSpool> openSpool(const testutil::TempDir& dir) {
  ResultSpool::Options o;
  o.dir = dir.File("spool");
  Error err;
  auto spool = ResultSpool::open(o, &err);
  EXPECT_TRUE(spool) << err.text();
  return spool;
}

double droppedCount(const char* reason) {
  return metrics().resultsDropped->Add({{"reason", reason}}).Value();
}

// testAnswer, finished now: young enough for the spool's age limit.
answer recentAnswer(const std::string& host, const std::string& queue) {
  answer a = testAnswer(host, queue);
  a.finishTime = static_cast<double>(::time(nullptr));
  return a;
}

// What the senders cannot deliver within their window goes to the spool, and reaches the job
// server once it is there: oldest first, each once.
TEST(ResultServerTest, WhatTheWindowCannotDeliverIsSpooledAndDeliveredOnceLater) {
  LogCapture log;
  testutil::TempDir dir;
  const int port = testutil::FreePort();
  auto config = senderConfig({"127.0.0.1:" + std::to_string(port)});
  config->maxWorker = 1;
  ResultServers senders;
  std::shared_ptr<ResultSpool> spool = openSpool(dir);
  senders.setSpool(spool);
  senders.start(config, {.retryInterval = 20ms, .lastPass = 3});
  const double replayed = metrics().resultsReplayed->Value();
  std::vector<std::string> want;
  for (const char* h : {"a", "b", "c"}) {
    answer a = recentAnswer(h, "tr_spooled");
    senders.enqueue(std::make_shared<answer>(a));
    want.push_back(a.String());
  }
  ASSERT_TRUE(WaitFor([&] { return spool->waiting() == 3; }, 30s)) << log.text();
  EXPECT_EQ(Count(log.text(), "failed to send back result, spooled it: client: "), 3u);
  EXPECT_FALSE(log.contains("[Error]")) << log.text();
  Gearmand g({}, port);
  ASSERT_TRUE(WaitFor([&] { return spool->waiting() == 0; }, 30s));
  EXPECT_TRUE(WaitFor([&] { return log.contains("3 spooled results delivered"); }));
  senders.terminate();
  EXPECT_EQ(metrics().resultsReplayed->Value() - replayed, 3);
  EXPECT_EQ(g.Status("tr_spooled").total, 3);
  EXPECT_EQ(testutil::TakeResults(g, 3, "tr_spooled"), want);
  EXPECT_EQ(senders.close(), 0u);
}

// A spooled result is never delivered after a newer result of its host and service: the newer
// one, on its way live while the job server is away, supersedes it before it is sent.
TEST(ResultServerTest, ASpooledResultIsSupersededByANewerLiveOne) {
  testutil::TempDir dir;
  const int port = testutil::FreePort();
  answer oldWeb = recentAnswer("web", "tr_super"), db = recentAnswer("db", "tr_super");
  oldWeb.output = "old";
  {
    // Left by an earlier run.
    auto earlier = openSpool(dir);
    stampResult(oldWeb, "test");
    stampResult(db, "test");
    earlier->put({std::make_shared<answer>(oldWeb), std::make_shared<answer>(db)});
  }
  const double superseded = droppedCount("superseded");
  auto config = senderConfig({"127.0.0.1:" + std::to_string(port)});
  config->maxWorker = 1;
  ResultServers senders;
  std::shared_ptr<ResultSpool> spool = openSpool(dir);
  ASSERT_EQ(spool->waiting(), 2u);
  senders.setSpool(spool);
  senders.start(config, {.retryInterval = 50ms});
  answer newWeb = recentAnswer("web", "tr_super");
  newWeb.output = "new";
  senders.enqueue(std::make_shared<answer>(newWeb));
  ASSERT_TRUE(WaitFor([&] { return spool->waiting() == 1; }));
  EXPECT_EQ(droppedCount("superseded") - superseded, 1);
  Gearmand g({}, port);
  ASSERT_TRUE(WaitFor([&] { return senders.idle() && spool->waiting() == 0; }, 30s));
  senders.terminate();
  EXPECT_EQ(g.Status("tr_super").total, 2);
  auto got = testutil::TakeResults(g, 2, "tr_super");
  std::multiset<std::string> have(got.begin(), got.end());
  EXPECT_EQ(have, (std::multiset<std::string>{newWeb.String(), db.String()}));
}

TEST(ResultServerTest, SenderCountFollowsMaxWorkerUpToTen) {
  LogCapture log;
  for (auto [max_worker, want] : {std::pair{3, 3}, std::pair{50, 10}, std::pair{-6, 1}}) {
    auto config = senderConfig({"127.0.0.1:1", "127.0.0.1:2"});
    config->maxWorker = max_worker;
    ResultServers senders;
    senders.start(config);
    EXPECT_EQ(senders.count(), static_cast<size_t>(want));
    senders.terminate();
    EXPECT_EQ(senders.count(), 0u);
    EXPECT_TRUE(log.contains("creating " + std::to_string(want) +
                             " result worker for: [127.0.0.1:1, 127.0.0.1:2]"))
        << log.text();
  }
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// A server that never completes a handshake (its accept queue full): terminating the senders
// ends a connect in flight at once, and the answer waits for the next senders.
TEST(ResultServerTest, TerminationEndsAConnectInFlight) {
  testutil::FullListener silent;
  ASSERT_TRUE(silent.full);
  auto config = senderConfig({silent.address()});
  config->maxWorker = 1;
  ResultServers senders;
  senders.start(config);
  senders.enqueue(std::make_shared<answer>(testAnswer("h", "q")));
  ASSERT_TRUE(WaitFor([&] { return senders.queueEmpty(); }));  // in the sender's hand
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  senders.terminate();
  // A bound against the connect limit of 30 s, not a timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(senders.queueEmpty());
  EXPECT_EQ(senders.undelivered(), 0);
}

}  // namespace
}  // namespace tessel
