#include "tessel-worker/results/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/results/client.h"
#include "tessel-worker/results/spoolrecord.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "tessel-worker/testing/result_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using testutil::Count;

// Results of distinct hosts, stamped in order (so oldest first), finished at `finish`.
std::vector<std::shared_ptr<const answer>> results(const std::vector<std::string>& hosts,
                                                   double finish = 1700000000) {
  std::vector<std::shared_ptr<const answer>> out;
  for (const auto& h : hosts) {
    auto a = std::make_shared<answer>(testAnswer(h, "sp_results"));
    a->finishTime = finish;
    stampResult(*a, "spooltest");
    out.push_back(a);
  }
  return out;
}

double dropped(const char* reason) {
  return metrics().resultsDropped->Add({{"reason", reason}}).Value();
}

// A spool directory and the clock its spools read.
class Spool : public ::testing::Test {
 protected:
  std::unique_ptr<ResultSpool> open(int64_t maxSize = 256 << 20, uint64_t segmentSize = 4 << 20) {
    ResultSpool::Options o;
    o.dir = root_ + "/spool";
    o.maxAge = 3600;
    o.maxSize = maxSize;
    o.segmentSize = segmentSize;
    o.now = [this] { return now_; };
    Error err;
    auto spool = ResultSpool::open(o, &err);
    EXPECT_TRUE(spool) << err.text();
    return spool;
  }
  // Hands out everything waiting, oldest first, as delivered.
  std::vector<std::string> drain(ResultSpool& spool) {
    std::vector<std::string> hosts;
    while (auto a = spool.take()) {
      hosts.push_back(a->hostName);
      spool.delivered(a->mark);
    }
    spool.flush();
    return hosts;
  }
  std::vector<std::string> segments() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/spool")) {
      if (e.path().extension() == ".spool") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir dir_;
  std::string root_ = dir_.path();  // the spool is root_/spool
  int64_t now_ = 1700000100;
};

TEST_F(Spool, KeepsResultsAcrossRunsInOrderAndForgetsWhatWasDelivered) {
  auto batch = results({"a", "b", "c"});
  {
    auto spool = open();
    // Put out of order: handed out by mark, oldest first.
    EXPECT_EQ(spool->put({batch[2], batch[0]}), 2u);
    EXPECT_EQ(spool->put({batch[1]}), 1u);
  }
  // A later run (the first ended as after a kill: nothing but the files is kept).
  auto spool = open();
  EXPECT_EQ(spool->waiting(), 3u);
  auto first = spool->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), batch[0]->String());
  EXPECT_EQ(first->uniqueId, batch[0]->uniqueId);
  spool->untake(first->mark);  // not delivered: it waits, first again
  EXPECT_EQ(drain(*spool), (std::vector<std::string>{"a", "b", "c"}));
  // This run's results are newer than any it found.
  answer fresh;
  stampResult(fresh, "spooltest");
  EXPECT_GT(fresh.mark, batch[2]->mark);
  spool.reset();
  // Nothing comes back, and only this run's (spent) segment is left.
  spool = open();
  EXPECT_EQ(spool->waiting(), 0u);
  EXPECT_EQ(segments().size(), 1u);
}

TEST_F(Spool, IsPrivateAndTakenByOneWorkerOnly) {
  auto spool = open();
  ASSERT_TRUE(spool);
  spool->put(results({"a"}));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/spool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& s : segments()) {
    ASSERT_EQ(::stat(s.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << s;
  }
  ResultSpool::Options o;
  o.dir = root_ + "/spool";
  Error err;
  EXPECT_FALSE(ResultSpool::open(o, &err));
  EXPECT_EQ(err.text(), "result_spool " + o.dir + " is in use by another worker (" + o.dir +
                            "/lock is locked)");
  o.dir = dir_.File("missing/spool");
  EXPECT_FALSE(ResultSpool::open(o, &err));
  EXPECT_NE(err.text().find("mkdir " + o.dir + ": no such file or directory"), std::string::npos)
      << err.text();
}

// Damage never stops the spool: what reads back before it is delivered, the rest of that file
// is skipped with one Error line naming the file and the offset, and later files are read.
TEST_F(Spool, DamagedSegmentsGiveWhatIsReadableAndOneErrorLine) {
  // `last` is where the third record of the segment begins, `end` where it ends.
  struct Case {
    const char* name;
    std::function<void(std::string& bytes, size_t last)> damage;
    std::vector<std::string> delivered;
    std::function<size_t(size_t last, size_t end)> offset;  // where the damage is reported
  } cases[] = {
      {"cut mid-record",
       [](std::string& b, size_t last) { b.resize(last + 5); },
       {"a", "b", "later"},
       [](size_t last, size_t) { return last; }},
      {"stray bytes after the records",
       [](std::string& b, size_t) { b += "\x01garbage"; },
       {"a", "b", "c", "later"},
       [](size_t, size_t end) { return end; }},
      {"a byte flipped in the last record",
       [](std::string& b, size_t last) { b[last + 12] = static_cast<char>(b[last + 12] ^ 0x20); },
       {"a", "b", "later"},
       [](size_t last, size_t) { return last; }},
      {"garbage from the start",
       [](std::string& b, size_t) { b.assign(200, '\x7f'); },
       {"later"},
       [](size_t, size_t) { return size_t{0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir fresh;
    root_ = fresh.path();
    auto batch = results({"a", "b", "c"});
    {
      auto spool = open();
      spool->put({batch[0], batch[1]});
      spool->put({batch[2]});
    }
    std::string path = segments().front();
    std::string bytes = testutil::ReadFile(path);
    const size_t end = bytes.size();
    const size_t last =
        end - encodeSpoolRecord({SpoolRecordKind::kResult, batch[2]->mark, *batch[2]}).size();
    c.damage(bytes, last);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    {
      LogCapture log;
      auto spool = open();
      const size_t offset = c.offset(last, end);
      EXPECT_EQ(Count(log.text(), "[Error]"), 1u) << log.text();
      EXPECT_TRUE(log.contains(path + " is damaged at offset " + std::to_string(offset) + ": the " +
                               std::to_string(bytes.size() - offset) +
                               " bytes from there on are skipped"))
          << log.text();
      spool->put(results({"later"}));
    }
    // The next run delivers what was readable, and what came after in a later segment.
    auto spool = open();
    EXPECT_EQ(drain(*spool), c.delivered);
    spool.reset();
    root_ = dir_.path();
  }
}

// A result waiting here is never delivered after a newer one of its host and service went live:
// taken out before the newer one is sent (also for every later run), and one older than a
// result already sent is not spooled at all.
TEST_F(Spool, ANewerResultSentLiveSupersedesTheSpooledOnes) {
  const double before = dropped("superseded");
  auto older = results({"web", "web", "db"});
  auto newer = results({"web"});
  {
    auto spool = open();
    spool->put({older[0], older[1], older[2]});
    spool->beforeLive(*newer[0]);
    EXPECT_EQ(spool->waiting(), 1u);
    // Older than what went live: not spooled either.
    auto late = std::make_shared<answer>(*older[0]);
    late->mark.seq -= 1;
    late->uniqueId += "-late";
    EXPECT_EQ(spool->put({late}), 0u);
  }
  EXPECT_EQ(dropped("superseded") - before, 3);
  auto spool = open();
  EXPECT_EQ(drain(*spool), std::vector<std::string>{"db"});
  // A result of another service of the same host is no newer news for this one.
  auto svc = std::make_shared<answer>(*results({"web"})[0]);
  svc->serviceDescription = "other";
  spool->put(results({"web"}));
  spool->beforeLive(*svc);
  EXPECT_EQ(spool->waiting(), 1u);
}

// Bounded by size: the oldest segments go with what they hold, counted, and the Error line
// comes at most once a minute. Bounded by age likewise.
TEST_F(Spool, LimitsDropTheOldestAndSayItOnceAMinute) {
  LogCapture log;
  const double full = dropped("spool_full"), expired = dropped("spool_expired");
  // Room for about four results; a segment holds two.
  const int64_t one = static_cast<int64_t>(
      encodeSpoolRecord({SpoolRecordKind::kResult, {}, *results({"x"})[0]}).size());
  auto spool = open(8 + 4 * one + one / 2, 2 * one);
  for (int i = 0; i < 8; ++i) spool->put(results({"h" + std::to_string(i)}));
  EXPECT_LE(spool->bytes(), 8 + 4 * one + one / 2);
  EXPECT_GT(dropped("spool_full") - full, 0);
  const double gone = dropped("spool_full") - full;
  EXPECT_EQ(spool->waiting() + static_cast<size_t>(gone), 8u);
  EXPECT_EQ(Count(log.text(), "results dropped to stay within result_spool_max_size"), 1u)
      << log.text();
  // The newest are what is left, still oldest first.
  auto left = drain(*spool);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), "h7");
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
  // One too big for the whole spool is dropped at once.
  auto big = std::make_shared<answer>(*results({"big"})[0]);
  big->output.assign(10 * one, 'x');
  EXPECT_EQ(spool->put({big}), 0u);

  // Past the age limit: dropped when the limits are enforced; the line for a drop within the
  // minute after comes once the minute is over.
  auto aged = results({"old1", "old2", "fresh"});
  auto at = [&](int i, int64_t finish) {
    auto a = std::make_shared<answer>(*aged[i]);
    a->finishTime = static_cast<double>(finish);
    return std::shared_ptr<const answer>(a);
  };
  spool->put({at(0, now_ - 3601), at(1, now_ - 3590), at(2, now_)});
  spool->enforceLimits();
  EXPECT_EQ(dropped("spool_expired") - expired, 1);
  EXPECT_EQ(Count(log.text(), "1 results dropped older than result_spool_max_age (3600 s)"), 1u)
      << log.text();
  now_ += 20;
  spool->enforceLimits();
  EXPECT_EQ(dropped("spool_expired") - expired, 2);
  EXPECT_EQ(Count(log.text(), "older than result_spool_max_age"), 1u) << log.text();
  now_ += 41;
  spool->enforceLimits();
  EXPECT_EQ(Count(log.text(), "1 results dropped older than result_spool_max_age"), 2u)
      << log.text();
  EXPECT_EQ(drain(*spool), std::vector<std::string>{"fresh"});
}

// A write the disk does not take (here: past the file size limit) is an Error line; the results
// are dropped and counted, the segment keeps no torn record, and the spool goes on.
// Also where the segment of the dropped batch goes on to take the next result and then ends:
// it must still count the results that wait in it, or it goes with them.
TEST_F(Spool, AFailedWriteDropsTheBatchAndLeavesTheSegmentSound) {
  for (bool segmentPerRecord : {false, true}) {
    SCOPED_TRACE(segmentPerRecord ? "a segment per record" : "one segment");
    std::filesystem::remove_all(root_ + "/spool");
    LogCapture log;
    auto spool = open();
    spool->put(results({"before"}));
    if (segmentPerRecord) {
      // Afresh, with a segment that holds this record and ends with the next.
      const auto size = std::filesystem::file_size(segments().back());
      spool.reset();
      std::filesystem::remove_all(root_ + "/spool");
      spool = open(256 << 20, size + 1);
      spool->put(results({"before"}));
    }
    const double full = dropped("spool_full");
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{}, small{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    small = saved;
    small.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(segments().back()) + 1000);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto big = results({"lost"});
    auto copy = std::make_shared<answer>(*big[0]);
    copy->output.assign(65536, 'x');
    EXPECT_EQ(spool->put({copy}), 0u);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(dropped("spool_full") - full, 1);
    EXPECT_TRUE(log.contains("cannot write 1 results: file too large; they are dropped"))
        << log.text();
    spool->put(results({"after"}));
    // Delivering the first lets go of the segments it leaves spent; the rest reads back after a
    // restart.
    auto first = spool->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hostName, "before");
    spool->delivered(first->mark);
    spool->flush();
    spool.reset();
    spool = open();
    EXPECT_EQ(drain(*spool), std::vector<std::string>{"after"});
  }
}

}  // namespace
}  // namespace tessel
