/*
 * Tests the pool manager: how many workers an open-files limit allows, the load and memory guards,
 * the job-server status table and its probes, the room for backgrounded checks, and which jobs are
 * refused. Most pool tests build a bare pool with newBareForTest and drive it by hand. The guards
 * work in two steps that a test must call in order: an update method samples the host files into
 * the pool's counters, then checkLoads or checkMemory judges those stored figures. The bound and
 * clamp tables build on oneServerInCgroups, so a change to its figures shifts their expected
 * numbers.
 */
#include "tessel-worker/pool/mainWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "tessel-worker/job/receivedStruct.h"
#include "tessel-worker/pool/services.h"
#include "tessel-worker/pool/worker.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

// Builds a fresh, still mutable record on each call, so a test can change its own settings without
// touching another test's.
std::shared_ptr<configurationStruct> baseConfig() {
  auto c = std::make_shared<configurationStruct>();
  setDefaultValues(*c);
  c->hosts = true;
  c->encryption = false;
  return c;
}

// A worker with one job server and its checks in cgroups without the memory controller: 9 per
// busy queue worker, 4 per backgrounded check, 21 for the process and 1 per result sender.
DescriptorUse oneServerInCgroups() {
  configurationStruct c;
  c.server = {"gearman:4730"};
  return descriptorUse(c, 7, 4);
}

TEST(OpenFilesBound, CountsWhatABusyWorkerHolds) {
  const DescriptorUse use = oneServerInCgroups();
  EXPECT_EQ(use.fixed, 21);
  EXPECT_EQ(use.perQueueWorker, 9);
  EXPECT_EQ(use.perBackgrounded, 4);
  // The sum is raised by a fifth and rounded up: 211 × 1.2 = 253.2 gives 254, and 200 workers give
  // (31 + 1800) × 1.2 = 2197.2, so 2198. A negative setting counts as no queue workers but still
  // one sender: 22 × 1.2 = 26.4 gives 27.
  struct {
    int64_t maxWorker;
    uint64_t required;
  } required[] = {{20, 254},  // (21 + 10 senders + 20 × 9) × 1.2
                  {200, 2198},
                  // Saturated, not converted out of range: the clamp still applies.
                  {std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max()},
                  {-1000, 27}};
  for (auto r : required) EXPECT_EQ(openFilesBound(r.maxWorker, 0, use).required, r.required);
  // The usable part is the limit divided by 1.2, rounded down. For 4096 that is 3413: 200 busy
  // workers with the fixed part and senders take 1831, and the other 1582 hold 395 backgrounded
  // checks at 4 each, so 595 in total. For 100 it is 83: less 21 leaves 62, and each worker costs
  // 9 plus its own sender, so 6 fit. With a limit of 0 the shortfall rounds down to -6.
  struct {
    int64_t maxWorker;
    uint64_t limit;
    int64_t fits, possible;
  } bounds[] = {
      {200, 1024, 91, 91},  // 850 of the 853 usable held by 91 busy queue workers
      {20, 1024, 20, 180},  // room for 160 backgrounded checks
      {200, 4096, 200, 595}, {20, 100, 6, 6},  // fewer than 10 queue workers: as many senders
      {20, 0, 0, -6},
  };
  for (auto b : bounds) {
    OpenFilesBound bound = openFilesBound(b.maxWorker, b.limit, use);
    EXPECT_EQ(bound.maxWorker, b.fits) << b.maxWorker << " at " << b.limit;
    EXPECT_EQ(bound.maxPossibleWorker, b.possible) << b.maxWorker << " at " << b.limit;
  }
  // The largest unsigned limit must not turn negative on its way into signed arithmetic.
  EXPECT_GT(openFilesBound(20, std::numeric_limits<uint64_t>::max(), use).maxPossibleWorker, 0);
}

TEST(OpenFilesBound, FiguresFollowServersListenersAndContainment) {
  configurationStruct c;
  c.server = {"a:4730", "b:4730"};
  c.dupserver = {"d:4730"};
  c.prometheusServer = ":9100";
  const DescriptorUse use = descriptorUse(c, 8, 5);
  // The second job server and the larger containment figure raise this from 9 to 11; the dup
  // server adds nothing per queue worker.
  EXPECT_EQ(use.perQueueWorker, 2 + 1 + 8);
  // 90 in all, against 21 for one job server with no dup server and no Prometheus address.
  EXPECT_EQ(use.fixed, 18 + 1 + 67 + 2 + 1 + 1);
  EXPECT_EQ(use.perBackgrounded, 5);
  // What the supervisor holds per child: a cgroup adds its directory (and memory.peak).
  Supervisor plain;
  EXPECT_EQ(plain.descriptorsPerChild(false), 3u);
  EXPECT_EQ(plain.descriptorsPerChild(true), 5u);
}

TEST(OpenFilesBound, TheClampAndItsLine) {
  auto c = baseConfig();
  c->maxWorker = 200;
  c->server = {"gearman:4730"};
  LogCapture log;
  int64_t possible = 0;
  // The cut record and the out parameter agree at 91, because 91 busy workers leave only 3 usable
  // descriptors, too few for a backgrounded check at 4.
  ConfigPtr clamped = clampToOpenFiles(c, 1024, oneServerInCgroups(), possible);
  EXPECT_EQ(clamped->maxWorker, 91);
  EXPECT_EQ(possible, 91);
  EXPECT_TRUE(
      log.contains("current max worker setting (200) requires open files ulimit of at "
                   "least 2198, current value is 1024. Setting max worker limit to 91\n"))
      << log.text();
  c->maxWorker = 20;
  // This compares pointers: when the setting fits, the very record passed in comes back, not a
  // copy. The possible figure is then 20 queue workers plus 160 backgrounded checks.
  EXPECT_EQ(clampToOpenFiles(c, 1024, oneServerInCgroups(), possible), c);
  EXPECT_EQ(possible, 180);
  // The clamp takes 0 as no information, so the setting stands and also becomes the possible
  // figure, whereas openFilesBound given 0 answers 0 and -6.
  EXPECT_EQ(clampToOpenFiles(c, 0, oneServerInCgroups(), possible), c);  // unknown limit
  EXPECT_EQ(possible, 20);
}

// The message names the smallest limit that works, however far below it the actual one lies: 34
// and 22 both cite 35, and 35 itself passes.
TEST(OpenFilesBound, ALimitWithoutRoomForOneWorkerIsAConfigurationError) {
  EXPECT_EQ(openFilesError(34),
            "open files ulimit of 34 leaves no room for a worker, it must be at least 35");
  EXPECT_EQ(openFilesError(22),
            "open files ulimit of 22 leaves no room for a worker, it must be at least 35");
  EXPECT_EQ(openFilesError(35), "");
  EXPECT_EQ(openFilesError(0), "");  // unknown: not refused
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// Points a bare pool at load and memory files in a temporary directory. The files are read when an
// update method runs, not when the pool is built, so a test may write them after calling pool().
class GuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<mainWorker> pool(std::shared_ptr<configurationStruct> c) {
    auto p = mainWorker::newBareForTest(c, std::make_shared<WorkerTable>(), services_);
    p->setHostFiles(dir_.File("loadavg"), dir_.File("meminfo"));
    return p;
  }
  void loadavg(const std::string& s) { dir_.Write("loadavg", s); }
  // As the kernel writes it: MemFree small beside MemAvailable, as with a full page cache.
  void meminfo(int64_t total, int64_t available) {
    dir_.Write("meminfo", "MemTotal:       " + std::to_string(total) +
                              " kB\nMemFree:         5 kB\nMemAvailable:   " +
                              std::to_string(available) + " kB\n");
  }
  testutil::TempDir dir_;
  WorkerServices services_;
};

TEST_F(GuardTest, LoadLimits) {
  // Each row sets one limit and leaves the other two at 0, which turns them off: in the first row
  // a 15-minute load of 9 blocks nothing.
  struct Case {
    double l1, l5, l15;
    std::string loadavg;
    bool ok;
    std::string line;
  } cases[] = {
      // Each limit blocks only a load above it, not one equal to it.
      {0, 4, 0, "1.00 4.00 9.00 1/100 42\n", true, ""},
      {0, 4, 0, "1.00 4.01 9.00 1/100 42\n", false,
       "not starting any more worker, load5 is too high: 4.010000 > 4.000000"},
      {2, 0, 0, "2.00 9.00 9.00 1/1 1\n", true, ""},
      {2, 0, 0, "2.50 0.00 0.00 1/1 1\n", false,
       "not starting any more worker, load1 is too high: 2.500000 > 2.000000"},
      {0, 0, 8, "9 9 8.00 1/1 1\n", true, ""},
      {0, 0, 8, "1 1 8.5 1/1 1\n", false,
       "not starting any more worker, load15 is too high: 8.500000 > 8.000000"},
      {1, 0, 0, "x 0 0 1/1 1\n", true, ""},  // a field that is no number reads as 0
  };
  for (const auto& c : cases) {
    auto cfg = baseConfig();
    cfg->loadLimit1 = c.l1;
    cfg->loadLimit5 = c.l5;
    cfg->loadLimit15 = c.l15;
    auto p = pool(cfg);
    loadavg(c.loadavg);
    LogCapture log;
    // checkLoads samples nothing itself; without this call it would judge the zeros the counters
    // start with.
    p->updateLoadAvg();
    EXPECT_EQ(p->checkLoads(), c.ok) << c.loadavg;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains("[Debug]") && log.contains(c.line)) << log.text();
    }
  }
}

TEST_F(GuardTest, LoadFileNotReadWhenAllLimitsOff) {
  auto p = pool(baseConfig());
  loadavg("99 99 99 1/1 1\n");
  p->updateLoadAvg();
  // The file says 99, so a 0 here shows that the sample was skipped.
  EXPECT_EQ(p->counters().min1.load(), 0);
  EXPECT_TRUE(p->checkLoads());
}

TEST_F(GuardTest, MissingFilesKeepPreviousFigures) {
  auto cfg = baseConfig();
  // Needed for the load file to be read at all, since the sampler skips it while the load limits
  // are off.
  cfg->loadLimit1 = 1;
  auto p = pool(cfg);
  loadavg("0.5 0.5 0.5 1/1 1\n");
  meminfo(1000, 100);
  p->updateLoadAvg();
  p->updateMemInfo();
  // From here both paths name files that do not exist. The old figures have to survive, because a
  // memory total reset to 0 would make checkMemory pass whatever the host's state.
  p->setHostFiles(dir_.File("gone"), dir_.File("gone"));
  p->updateLoadAvg();
  p->updateMemInfo();
  EXPECT_EQ(p->counters().min1.load(), 0.5);
  EXPECT_EQ(p->counters().memTotal.load(), 1000);
  EXPECT_EQ(p->counters().memAvailable.load(), 100);
}

TEST_F(GuardTest, MemoryLimit) {
  // Use is the share of the total that is not available: with 150000 of 1000000 kB available it is
  // 85 %, above 80. 200000 gives exactly 80 %, which passes, as only a figure above the limit
  // blocks. A limit of 0 turns the guard off, and a total of 0, as before the first sample, passes
  // too.
  struct Case {
    int64_t limit, total, available;
    bool ok;
  } cases[] = {{80, 1000000, 150000, false},
               {80, 1000000, 200000, true},
               {80, 1000000, 200001, true},
               {0, 1000000, 1, true},
               {80, 0, 0, true}};
  for (const auto& c : cases) {
    auto cfg = baseConfig();
    cfg->memLimit = c.limit;
    auto p = pool(cfg);
    meminfo(c.total, c.available);
    LogCapture log;
    p->updateMemInfo();
    EXPECT_EQ(p->checkMemory(), c.ok) << c.available;
    if (!c.ok) {
      EXPECT_TRUE(log.contains("not starting any more worker, memory usage is too high: 85% > 80%"))
          << log.text();
    }
  }
}

// Page cache is memory the kernel hands out on demand: the guard judges MemAvailable, and
// MemFree only where a kernel has no MemAvailable.
TEST_F(GuardTest, MemoryUseIsWhatIsNotAvailable) {
  // The second row reverses the lines, so the parser may not rely on their order. In the third,
  // 900 kB are free but only 100 available, so use is 90 % and is refused. In the fourth, MemFree
  // stands in and gives 86 %.
  struct Case {
    std::string meminfo;
    int64_t available;
    bool ok;
  } cases[] = {
      // 14 % free, 96 % available: a host whose page cache is full.
      {"MemTotal: 1000 kB\nMemFree: 140 kB\nMemAvailable: 960 kB\n", 960, true},
      {"MemAvailable: 960 kB\nMemFree: 140 kB\nMemTotal: 1000 kB\n", 960, true},
      {"MemTotal: 1000 kB\nMemFree: 900 kB\nMemAvailable: 100 kB\n", 100, false},
      {"MemTotal: 1000 kB\nMemFree: 140 kB\n", 140, false},
      {"MemTotal: 1000 kB\nMemFree: 300 kB\n", 300, true},
  };
  for (const auto& c : cases) {
    auto cfg = baseConfig();
    cfg->memLimit = 80;
    auto p = mainWorker::newBareForTest(cfg, std::make_shared<WorkerTable>(), services_);
    // The third argument replaces file access: it returns the row's text for the memory file and
    // nothing for any other path.
    p->setHostFiles("loadavg", "meminfo", [&](const std::string& path) {
      return path == "meminfo" ? std::optional<std::string>(c.meminfo) : std::nullopt;
    });
    p->updateMemInfo();
    EXPECT_EQ(p->counters().memAvailable.load(), c.available) << c.meminfo;
    EXPECT_EQ(p->checkMemory(), c.ok) << c.meminfo;
  }
}

// The kernel's own file, against the kernel's own figures read apart from the worker's parser.
TEST(Guards, TheRealMeminfoIsJudgedByMemAvailable) {
  std::string text = testutil::ReadFile("/proc/meminfo");
  // Gives a key's number, or -1 if the key is absent. The leading newline ties the match to the
  // start of a line; the rfind test covers the first line, which has no newline before it. stoll
  // skips the padding and stops at the unit.
  auto figure = [&](const std::string& key) -> int64_t {
    auto at = text.find("\n" + key + ":");
    if (text.rfind(key + ":", 0) == 0) at = 0;
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(text.find(':', at) + 1));
  };
  const int64_t total = figure("MemTotal"), available = figure("MemAvailable");
  if (total <= 0 || available < 0) GTEST_SKIP() << "no MemTotal or MemAvailable here";
  WorkerServices services;
  auto cfg = baseConfig();
  cfg->memLimit = 80;
  auto p = mainWorker::newBareForTest(cfg, std::make_shared<WorkerTable>(), services);
  // setHostFiles is not called, so the pool reads its default path.
  p->updateMemInfo();
  EXPECT_EQ(p->counters().memTotal.load(), total);
  // It moves while the test reads it: within 5 % of the total.
  EXPECT_NEAR(static_cast<double>(p->counters().memAvailable.load()),
              static_cast<double>(available), 0.05 * static_cast<double>(total));
}

// A server is active while its status text is empty, which is how configured servers start.
// Setting an empty status on c:3 therefore keeps it listed, and the list stays in configured order
// when a:1 drops out.
TEST(PoolTables, ServerStatusAndActiveList) {
  auto cfg = baseConfig();
  cfg->server = {"a:1", "b:2", "c:3"};
  WorkerServices services;
  auto p = mainWorker::newBareForTest(cfg, std::make_shared<WorkerTable>(), services);
  EXPECT_EQ(p->ActiveServerList(), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(p->GetServerStatus("b:2"), "");
  p->SetServerStatus("c:3", "");
  p->SetServerStatus("a:1", "refused");
  EXPECT_EQ(p->ActiveServerList(), (std::vector<std::string>{"b:2", "c:3"}));
  EXPECT_EQ(p->GetServerStatus("a:1"), "refused");
  EXPECT_EQ(p->workerCount(), 0u);
}

// The probes build on one another, so their order matters: the result tells whether a server went
// up or down since the previous probe, and a repeated probe in the same state returns false.
TEST(ServerHealth, ProbesReportChanges) {
  int port = testutil::FreePort();
  auto cfg = baseConfig();
  cfg->server = {"127.0.0.1:" + std::to_string(port)};
  WorkerServices services;
  auto p = mainWorker::newBareForTest(cfg, std::make_shared<WorkerTable>(), services);
  // Never reachable: failed from the start, and no change is reported for it.
  EXPECT_FALSE(p->RetryFailedConnections());
  // The first failure still stores its reason, which takes the server off the active list although
  // the probe returned false.
  EXPECT_NE(p->GetServerStatus(cfg->server[0]).find("connection refused"), std::string::npos)
      << p->GetServerStatus(cfg->server[0]);
  EXPECT_TRUE(p->ActiveServerList().empty());

  int fd = testutil::ListenLoopback(port);
  ASSERT_GE(fd, 0);
  // Nothing in this test accepts connections; a listening socket is enough, because the kernel
  // completes the handshake from its backlog.
  EXPECT_TRUE(p->RetryFailedConnections());   // came up
  EXPECT_FALSE(p->RetryFailedConnections());  // still up
  EXPECT_EQ(p->GetServerStatus(cfg->server[0]), "");
  ::close(fd);
  EXPECT_TRUE(p->RetryFailedConnections());  // went away
  EXPECT_FALSE(p->RetryFailedConnections());
}

TEST(ServerHealth, NoServersNoChange) {
  auto cfg = baseConfig();
  WorkerServices services;
  auto p = mainWorker::newBareForTest(cfg, std::make_shared<WorkerTable>(), services);
  EXPECT_FALSE(p->RetryFailedConnections());
  EXPECT_TRUE(p->ActiveServerList().empty());
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// Jobs that ask at the same instant whether they may be backgrounded: no more of them are
// than the open-files bound leaves room for.
TEST(Ballooning, JobsAskingAtOnceNeverPassTheRoom) {
  auto cfg = baseConfig();
  cfg->maxWorker = 2;
  cfg->backgroundingThreshold = 1;
  // Turns the memory guard off, so that the state of the host running the test cannot refuse a job
  // and lower the count.
  cfg->memLimit = 0;
  for (int round = 0; round < 20; ++round) {
    WorkerServices services;  // the count of backgrounded checks lives there
    auto pool = mainWorker::newBareForTest(cfg, std::make_shared<WorkerTable>(), services);
    // 15 running checks are possible and maxWorker sets 2 of them aside for queue workers: 15 - 2
    // = 13.
    pool->start(1024, 15);  // room for 13
    // Full use lies well above the threshold of 1, so the room is what decides.
    pool->setWorkerUtilization(100);
    auto w = worker::create("check", cfg, pool, services);
    std::atomic<int> granted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> jobs;
    // 32 jobs compete for 13 places. The threads hold references to this round's locals, so they
    // must be joined before the round ends.
    for (int i = 0; i < 32; ++i) {
      jobs.emplace_back([&] {
        // Holds each thread until all have been created; otherwise early ones could finish asking
        // before later ones exist, and the calls would not overlap.
        while (!go.load()) {
        }
        if (w->startBalooning(*cfg)) granted.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& t : jobs) t.join();
    // Exactly 13, not merely at most: no check ends during the round, so a lower figure would mean
    // that a free place was refused.
    EXPECT_EQ(granted.load(), 13) << round;
    EXPECT_EQ(pool->curBalooningWorker(), 13) << round;
    w->Shutdown();
  }
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

TEST(Intake, AJobMustFitTheQueueItCameFrom) {
  // In these rows hostgroup queues take host and service jobs, a servicegroup queue takes service
  // but not host, and type names match by exact case. In a refusal, unprintable bytes are written
  // as hex escapes, so a newline in a type cannot split the message, and a type of 100 characters
  // is cut to 64 plus dots. A command of nothing but white space counts as missing.
  struct Case {
    std::string type, queue, command;
    std::string refusal;  // empty: it runs
  } cases[] = {
      {"host", "host", "/bin/true", ""},
      {"service", "service", "/bin/true", ""},
      {"eventhandler", "eventhandler", "/bin/true", ""},
      {"notification", "notification", "/bin/true", ""},
      {"host", "hostgroup_linux", "/bin/true", ""},
      {"service", "hostgroup_linux", "/bin/true", ""},
      {"service", "servicegroup_web", "/bin/true", ""},
      // Results spliced into jobs, and what no core sends.
      {"active", "service", "/bin/true", "type \"active\" is not one this worker runs"},
      {"passive", "host", "/bin/true", "type \"passive\" is not one this worker runs"},
      {"", "service", "/bin/true", "type \"\" is not one this worker runs"},
      {"Service", "service", "/bin/true", "type \"Service\" is not one this worker runs"},
      {"ho\xffst\n[Error] x", "service", "/bin/true",
       "type \"ho\\xffst\\x0a[Error] x\" is not one this worker runs"},
      {std::string(100, 'a'), "service", "/bin/true",
       "type \"" + std::string(64, 'a') + "...\" is not one this worker runs"},
      // In the wrong queue.
      {"host", "service", "/bin/true", "type \"host\" does not belong in queue \"service\""},
      {"eventhandler", "hostgroup_linux", "/bin/true",
       "type \"eventhandler\" does not belong in queue \"hostgroup_linux\""},
      {"host", "servicegroup_web", "/bin/true",
       "type \"host\" does not belong in queue \"servicegroup_web\""},
      {"notification", "eventhandler", "/bin/true",
       "type \"notification\" does not belong in queue \"eventhandler\""},
      // Nothing to run: no OK result for a command nobody gave.
      {"service", "service", "", "no command line"},
      {"host", "host", " \t\r\n", "no command line"},
  };
  for (const auto& c : cases) {
    receivedStruct job;
    job.typ = c.type;
    job.commandLine = c.command;
    EXPECT_EQ(refusedJob(job, c.queue), c.refusal) << c.type << " in " << c.queue;
  }
}

}  // namespace
}  // namespace tessel
