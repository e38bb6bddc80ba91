// Signal routing, the signal handler's table, the stack dump and the memory profile.
#include "tessel-worker/process/tessel_worker_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tessel-worker/job/outcomes.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

TEST(Signals, DescriptionsAreLowerCase) {
  EXPECT_EQ(signalDescription(SIGHUP), "hangup");
  EXPECT_EQ(signalDescription(SIGINT), "interrupt");
  EXPECT_EQ(signalDescription(SIGTERM), "terminated");
  EXPECT_EQ(signalDescription(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(signalDescription(SIGUSR2), "user defined signal 2");
}

// The local table pairs each signal with the state that mainSignalHandler must return and a text
// it must log.
TEST(Signals, HandlerTable) {
  struct Case {
    int sig;
    MainStateType state;
    // For SIGTERM this stops at the colon, since a source line number follows it in the log; the
    // message after that number is checked on its own below the loop.
    std::string line;
  } cases[] = {
      {SIGTERM, StateGracefulShutdown, "[Info][tessel_worker_linux.cc:"},
      {SIGINT, StateShutdown, "got sigint, quitting\n"},
      {SIGHUP, StateReload, "got sighup, reloading configuration...\n"},
      {SIGWINCH, StateContinue, "[Warn]"},
  };
  configurationStruct config;
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged for an earlier signal from satisfying a
    // later one.
    LogCapture log;
    EXPECT_EQ(mainSignalHandler(c.sig, config), c.state) << c.sig;
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
  LogCapture log;
  mainSignalHandler(SIGTERM, config);
  EXPECT_TRUE(log.contains("] got sigterm, quiting gracefully\n")) << log.text();
  LogCapture other;
  mainSignalHandler(SIGWINCH, config);
  EXPECT_TRUE(other.contains("] Signal not handled: window changed\n")) << other.text();
}

TEST(Signals, ThreadDumpShowsEveryThreadAndIsCut) {
  // This mutex guards the flag that keeps the sleepers parked; they must still be waiting while
  // the dumps are taken.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      ::pthread_setname_np(::pthread_self(), ("sleeper" + std::to_string(i)).c_str());
      // The predicate is tested under the lock before and after each sleep, so neither a spurious
      // wakeup nor a notification sent too early can release or strand a thread.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    });
  }
  // Names are set by the threads themselves; wait until all three show.
  std::string dump;
  // Each poll replaces the dump, so on success the checks below work on the one snapshot that held
  // all three names.
  ASSERT_TRUE(testutil::WaitFor([&] {
    // One MiB leaves ample room, so a missing name means that the thread was not yet named rather
    // than cut off.
    dump = collectThreadStacks(1 << 20);
    return dump.find("[sleeper2]") != std::string::npos &&
           dump.find("[sleeper0]") != std::string::npos &&
           dump.find("[sleeper1]") != std::string::npos;
  })) << dump;
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer's own background thread blocks every signal
  EXPECT_EQ(dump.find("(stack not available)"), std::string::npos) << dump;
#endif
  // Each sleeper's stack reaches the condition wait, i.e. it was captured on that thread.
  EXPECT_NE(dump.find("pthread_cond_wait"), std::string::npos) << dump;
  // With three sleepers the full text is far longer than 100 bytes, so this exercises the cut.
  EXPECT_LE(collectThreadStacks(100).size(), 100u);
  {
    LogCapture log;
    logThreaddump();
    EXPECT_TRUE(log.contains("[Error]")) << log.text();
    EXPECT_TRUE(log.contains("threaddump:\nthread ")) << log.text();
  }
  {
    // The flag changes under the mutex and the scope ends before the notification, so woken
    // threads can take the lock at once.
    std::lock_guard lock(mu);
    done = true;
  }
  // The threads refer to locals of this test, and destroying a joinable std::thread ends the
  // process, so all are released and joined before the test returns.
  cv.notify_all();
  for (auto& t : threads) t.join();
}

// SIGUSR2 is handled four times: without a path, over an existing file, into a missing directory,
// and onto a device that accepts no data. No outcome may stop the worker where the state is
// checked.
TEST(Signals, MemoryProfile) {
  testutil::TempDir dir;
  configurationStruct config;
  {
    LogCapture log;
    EXPECT_EQ(mainSignalHandler(SIGUSR2, config), StateContinue);
    std::string text = log.text();
    EXPECT_NE(text.find("[Error]"), std::string::npos);
    EXPECT_NE(text.find("requested memory profile, but flag -memprofile missing\n"),
              std::string::npos);
    // A single newline proves that the missing flag is reported in one line and nothing else is
    // logged.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  {
    // The old content is 100000 "#" characters, so one of them surviving in the file would show
    // that it was not truncated.
    config.flagMemProfile = dir.Write("mem.prof", std::string(100000, '#'));  // truncated
    LogCapture log;
    EXPECT_EQ(mainSignalHandler(SIGUSR2, config), StateContinue);
    EXPECT_TRUE(log.contains("[Warn]")) << log.text();
    EXPECT_TRUE(log.contains("memory profile written to: " + config.flagMemProfile + "\n"));
    std::string profile = testutil::ReadFile(config.flagMemProfile);
    // This is how the XML written by glibc's malloc_info begins.
    EXPECT_TRUE(profile.starts_with("<malloc")) << profile.substr(0, 100);
    EXPECT_EQ(profile.find('#'), std::string::npos);
  }
  {
    // The parent directory does not exist, so creating the file is what fails.
    config.flagMemProfile = dir.File("missing/mem.prof");
    LogCapture log;
    mainSignalHandler(SIGUSR2, config);
    EXPECT_TRUE(log.contains("could not create memory profile: no such file or directory\n"))
        << log.text();
  }
  {
    // Opening this device succeeds but writing to it fails with ENOSPC, which reaches the write
    // error instead of the create error.
    config.flagMemProfile = "/dev/full";
    LogCapture log;
    mainSignalHandler(SIGUSR2, config);
    EXPECT_TRUE(log.contains("could not write memory profile: no space left on device\n"))
        << log.text();
  }
}

// Routing through the one signal thread. Blocks the signals in this test process for good.
TEST(Signals, RoutedToQueuesAndDroppedWhenFull) {
  // Blocking has to come first: a new thread inherits the signal mask, and an unblocked SIGHUP
  // would by default end the test process.
  blockProcessSignals();
  startSignalThread();
  // With a capacity of one, a single waiting signal fills the queue and the next one for it has to
  // be dropped.
  auto main = std::make_shared<SignalChannel>(1);
  auto user = std::make_shared<SignalChannel>(1);
  setupMainSignalChannel(main);
  setupUsrSignalChannel(user);

  ::kill(::getpid(), SIGHUP);
  // SIGINT may only be sent once SIGHUP occupies the queue, or there would be nothing to force the
  // drop.
  ASSERT_TRUE(testutil::WaitFor([&] { return main->Size() == 1; }));
  // The queue is full: SIGINT is dropped. SIGUSR1 (a higher number, so taken after SIGINT)
  // marks the moment SIGINT has been handled.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGUSR1);
  auto u = user->TakeFor(std::chrono::seconds(10));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, SIGUSR1);
  EXPECT_EQ(main->Size(), 1u);

  // A pending signal moves to the queue of the next run.
  auto next = std::make_shared<SignalChannel>(1);
  setupMainSignalChannel(next);
  EXPECT_EQ(main->Size(), 0u);
  auto moved = next->TryTake();
  ASSERT_TRUE(moved.has_value());
  // The size check above cannot tell which signal stayed; this shows that the older SIGHUP was
  // kept and SIGINT was lost.
  EXPECT_EQ(*moved, SIGHUP);

  ::kill(::getpid(), SIGTERM);
  auto t = next->TakeFor(std::chrono::seconds(10));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, SIGTERM);
}

}  // namespace
}  // namespace tessel
