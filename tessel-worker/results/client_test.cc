#include "tessel-worker/results/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "tessel-worker/results/resultserver.h"
#include "tessel-worker/testing/result_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using testutil::Gearmand;

TEST(ResultClientTest, UniqueIdsStayWithinTheServerLimitAndTellHostsApart) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(nextUniqueId());
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_LE(ids.begin()->size(), 63u);
  std::string long_a(200, 'a'), long_b = long_a;
  long_b.back() = 'b';
  EXPECT_LE(uniqueIdHostPart(long_a).size(), 34u);
  EXPECT_NE(uniqueIdHostPart(long_a), uniqueIdHostPart(long_b));
  EXPECT_EQ(uniqueIdHostPart("node7"), "node7");
}

// Two processes whose counters stand at the same value (a fork copies it, as two workers
// started in the same second would seed it) submit to the same result queue while nothing
// takes from it: both results must be queued, none merged into the other.
TEST(ResultClientTest, SendersInTwoProcessesDoNotMergeResults) {
  Gearmand g;
  nextUniqueId();  // the counter is seeded before the fork, so both sides share its value
  answer parent_answer = testAnswer("parent", "tc_two"),
         child_answer = testAnswer("child", "tc_two");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [conn, err] = sendAnswer(nullptr, child_answer, g.address(), false);
    ::_exit(err ? 1 : 0);
  }
  auto [conn, err] = sendAnswer(nullptr, parent_answer, g.address(), false);
  EXPECT_FALSE(err) << err.text();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(g.Status("tc_two").total, 2);
  auto got = testutil::TakeResults(g, 2, "tc_two");
  std::multiset<std::string> want = {parent_answer.String(), child_answer.String()};
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);
}

TEST(ResultClientTest, SendAnswerPrefixesTheFailedStep) {
  auto [conn, err] = sendAnswer(nullptr, testAnswer("h", "q"), deadAddress(), false);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(err.text().rfind("client: ", 0), 0u) << err.text();

  // A server that accepts (through the listen backlog) and never answers.
  int port = 0;
  int lfd = testutil::ListenLoopback(port, 4);
  ASSERT_GE(lfd, 0);
  std::string silent = "127.0.0.1:" + std::to_string(port);
  auto [conn2, err2] = sendAnswer(nullptr, testAnswer("h", "q"), silent, false);
  EXPECT_NE(conn2, nullptr);  // handed back for the caller to close
  EXPECT_EQ(err2.text(), "bgclient: Lost connection with Gearmand");
  ::close(lfd);
}

}  // namespace
}  // namespace tessel
