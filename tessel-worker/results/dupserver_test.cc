#include "tessel-worker/results/dupserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "tessel-worker/results/resultserver.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "tessel-worker/testing/result_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testutil::Count;
using testutil::Gearmand;
using testutil::WaitFor;

TEST(DupServerTest, DuplicateServerGetsPassiveWhileTheResultQueueGetsActive) {
  for (bool passive : {true, false}) {
    Gearmand main_server, dup_server;
    auto config = senderConfig({main_server.address()});
    config->maxWorker = 1;
    config->dupserver = {dup_server.address()};
    config->dupResultsArePassive = passive;
    ResultServers senders;
    DupServers dupSenders;
    senders.start(config);
    dupSenders.start(config);
    answer a = testAnswer("h", "td_results");
    // As the queue worker hands a result on: the main queue first, then the copies.
    auto shared = std::make_shared<const answer>(a);
    senders.enqueue(shared);
    dupSenders.enqueue(*config, *shared);
    ASSERT_TRUE(WaitFor([&] {
      return main_server.Status("td_results").total == 1 &&
             dup_server.Status("td_results").total == 1;
    }));
    dupSenders.terminate();
    senders.terminate();
    EXPECT_EQ(shared->active, "active");  // the copy was marked, not the shared answer
    answer copy = a;
    copy.active = passive ? "passive" : "active";
    EXPECT_EQ(testutil::TakeResults(main_server, 1, "td_results"),
              std::vector<std::string>{a.String()});
    EXPECT_EQ(testutil::TakeResults(dup_server, 1, "td_results"),
              std::vector<std::string>{copy.String()});
  }
}

// A job server that is a duplicate server too (a second site's server in both lists) gets the
// result and its copy, both queued while nothing takes them: a server keeps one job per unique
// id in a queue, so a copy under the result's own id would take the place of the result, or
// the result that of the copy, whichever came second.
TEST(DupServerTest, AServerThatIsBothKeepsTheResultAndItsCopy) {
  Gearmand g;
  auto config = senderConfig({g.address()});
  config->maxWorker = 1;
  config->dupserver = {g.address()};
  ResultServers senders;
  DupServers dupSenders;
  senders.start(config);
  dupSenders.start(config);
  answer a = testAnswer("both", "td_both");
  stampResult(a, "node7");  // as a queue worker hands a result on
  dupSenders.enqueue(*config, a);
  senders.enqueue(std::make_shared<const answer>(a));
  EXPECT_TRUE(WaitFor([&] { return g.Status("td_both").total == 2; })) << g.Status("td_both").total;
  dupSenders.terminate();
  senders.terminate();
  answer copy = a;
  copy.active = "passive";
  auto got = testutil::TakeResults(g, 2, "td_both");
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{a.String(), copy.String()}));
}

TEST(DupServerTest, DownServerFillsItsBacklogDropsTheRestAndCatchesUpInOrder) {
  LogCapture log;
  int port = testutil::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto config = senderConfig({"127.0.0.1:1"});
  config->dupserver = {addr};
  config->dupServerBacklogQueueSize = 2;
  DupServers dupSenders;
  dupSenders.start(config, {.retryInterval = 20ms});
  // The first copy is taken by the sender, which then keeps retrying it.
  dupSenders.enqueue(*config, testAnswer("h1", "td_order"));
  ASSERT_TRUE(
      WaitFor([&] { return log.contains("failed to send back result (to dupserver): client: "); }));
  for (const char* h : {"h2", "h3", "h4"}) dupSenders.enqueue(*config, testAnswer(h, "td_order"));
  std::string drop = "channel is at capacity (2), dropping message (to dupserver): " + addr;
  EXPECT_TRUE(log.contains(drop)) << log.text();
  const DupServerSeries series = dupServerSeries(addr);
  EXPECT_EQ(series.backlog->Value(), 2);
  EXPECT_EQ(series.dropped->Value(), 1);

  Gearmand back({}, port);
  ASSERT_TRUE(WaitFor([&] { return back.Status("td_order").total == 3; }));
  EXPECT_TRUE(WaitFor([&] { return series.backlog->Value() == 0; }));
  // The outage in two lines, whatever the number of retries.
  EXPECT_EQ(Count(log.text(), "[Warn]"), 1u) << log.text();
  EXPECT_TRUE(log.contains("duplicate server " + addr + " cannot take copies: client: dial tcp "))
      << log.text();
  EXPECT_TRUE(WaitFor([&] {
    return log.contains("[Info][serverhealth.cc:") &&
           log.contains("duplicate server " + addr +
                        " takes copies again (copies dropped meanwhile: 1)\n");
  })) << log.text();
  dupSenders.terminate();
  auto got = testutil::TakeResults(back, 3, "td_order");
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    answer want = testAnswer("h" + std::to_string(i + 1), "td_order");
    want.active = "passive";
    EXPECT_EQ(got[i], want.String()) << i;
  }
  EXPECT_EQ(back.Status("td_order").total, 0);  // h4 was dropped, nothing else arrived
  EXPECT_TRUE(log.contains("DupServer Terminated " + addr));
  EXPECT_TRUE(log.contains("Completed all consumer termination"));
}

TEST(DupServerTest, ZeroBacklogHandsOverOnlyToAnIdleSender) {
  LogCapture log;
  auto config = senderConfig({"127.0.0.1:1"});
  std::string addr = deadAddress();
  config->dupserver = {addr};
  config->dupServerBacklogQueueSize = 0;
  DupServers dupSenders;
  dupSenders.start(config, {.retryInterval = 20ms});
  // Offered until the idle sender takes one (it may not be waiting yet at first).
  ASSERT_TRUE(WaitFor([&] {
    dupSenders.enqueue(*config, testAnswer("h", "td_zero"));
    return log.contains("failed to send back result (to dupserver)");
  }));
  // The sender is busy retrying now: every further copy is dropped at once.
  std::string before = log.text();
  dupSenders.enqueue(*config, testAnswer("h", "td_zero"));
  std::string drop = "channel is at capacity (0), dropping message (to dupserver): " + addr;
  size_t drops_before = 0, drops_after = 0;
  for (size_t p = before.find(drop); p != std::string::npos; p = before.find(drop, p + 1))
    ++drops_before;
  std::string after = log.text();
  for (size_t p = after.find(drop); p != std::string::npos; p = after.find(drop, p + 1))
    ++drops_after;
  EXPECT_EQ(drops_after, drops_before + 1);
  std::atomic<bool> done{false};
  std::thread t([&] {
    dupSenders.terminate();  // while retrying
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  t.join();
}

TEST(DupServerTest, LookupsRacingWithRemovalDropTheirCopies) {
  LogCapture quiet(Severity::Error);
  auto config = senderConfig({"127.0.0.1:1"});
  config->dupserver = {deadAddress(), deadAddress()};
  config->dupServerBacklogQueueSize = 5;
  DupServers dupSenders;
  for (int round = 0; round < 3; ++round) {
    dupSenders.start(config, {.retryInterval = 5ms});
    std::atomic<bool> stop{false};
    std::atomic<long> offered{0};
    std::thread producer([&] {
      answer a = testAnswer("h", "td_race");
      while (!stop) {
        dupSenders.enqueue(*config, a);  // never waits, sender or not
        ++offered;
      }
    });
    WaitFor([&] { return offered > 100; });
    dupSenders.terminate();
    long after = offered;
    EXPECT_TRUE(WaitFor([&] { return offered > after + 100; }));
    stop = true;
    producer.join();
  }
  // Without senders nothing is held and nothing waits.
  dupSenders.enqueue(*config, testAnswer("h", "td_race"));
  auto empty = senderConfig({"127.0.0.1:1"});
  dupSenders.start(empty);
  dupSenders.enqueue(*empty, testAnswer("h", "td_race"));
  dupSenders.terminate();
}

}  // namespace
}  // namespace tessel
