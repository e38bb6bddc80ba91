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

TEST(ResultClientTest, UniqueIdsStayWithinTheServerLimitAndOrderResults) {
  std::set<std::string> ids;
  answer previous;
  stampResult(previous, "node7");
  for (int i = 0; i < 1000; ++i) {
    answer a;
    stampResult(a, i % 2 ? "node7" : std::string(200, 'x'));
    EXPECT_LT(previous.mark, a.mark);
    EXPECT_LE(a.uniqueId.size(), 63u) << a.uniqueId;
    ids.insert(a.uniqueId);
    previous = a;
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(previous.uniqueId.rfind("node7:", 0), 0u) << previous.uniqueId;
  // Long or odd identifiers become a prefix and a hash: still apart, never a ':' or a space.
  std::string long_a(200, 'a'), long_b = long_a;
  long_b.back() = 'b';
  EXPECT_LE(uniqueIdPart(long_a).size(), 21u);
  EXPECT_NE(uniqueIdPart(long_a), uniqueIdPart(long_b));
  EXPECT_EQ(uniqueIdPart("node7"), "node7");
  EXPECT_EQ(uniqueIdPart("a b:c").find_first_of(" :"), std::string::npos);
  // The copies' id: apart from every result's, as long, the same for every copy.
  const std::string copyId = duplicateUniqueId(previous.uniqueId);
  EXPECT_EQ(ids.count(copyId), 0u) << copyId;
  EXPECT_EQ(copyId.size(), previous.uniqueId.size());
  EXPECT_EQ(copyId, duplicateUniqueId(previous.uniqueId));
  // A later run's marks are above those of the spooled results of an earlier one.
  raiseResultStartMark(resultStartMark() + 1000);
  answer later;
  stampResult(later, "node7");
  EXPECT_GE(later.mark.start, previous.mark.start + 1000);
}

// Two processes whose counters stand at the same value (a fork copies them, start mark and
// sequence alike) submit to the same result queue while nothing takes from it: both results
// must be queued, none merged into the other.
TEST(ResultClientTest, SendersInTwoProcessesDoNotMergeResults) {
  Gearmand g;
  answer parent_answer = testAnswer("parent", "tc_two"),
         child_answer = testAnswer("child", "tc_two");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    stampResult(child_answer, "same");
    auto [conn, err] = sendAnswer(nullptr, child_answer, g.address(), false);
    ::_exit(err ? 1 : 0);
  }
  stampResult(parent_answer, "same");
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

// The same result sent twice under its unique id, while the first is still queued, is kept once:
// what makes a late copy from a stalled server or a retry harmless.
TEST(ResultClientTest, AResultSentTwiceIsQueuedOnce) {
  Gearmand g;
  answer a = testAnswer("twice", "tc_twice");
  stampResult(a, "node7");
  for (int i = 0; i < 2; ++i) {
    auto [conn, err] = sendAnswer(nullptr, a, g.address(), false);
    EXPECT_FALSE(err) << err.text();
  }
  EXPECT_EQ(g.Status("tc_twice").total, 1);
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
