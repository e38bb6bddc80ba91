#include "tessel-worker/config/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/config/loader.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {

// Outside the anonymous namespace: an exported symbol, as the program's functions are.
[[gnu::noinline]] void panicInANamedFunction() { LOG_PANIC("raised here"); }

namespace {

// Points fd 1 or 2 at a memory file while alive, so destinations can be checked in-process.
class StreamCapture {
 public:
  explicit StreamCapture(int target) : target_(target), mem_(::memfd_create("s", MFD_CLOEXEC)) {
    saved_ = ::dup(target_);
    ::dup2(mem_, target_);
  }
  ~StreamCapture() {
    ::dup2(saved_, target_);
    ::close(saved_);
    ::close(mem_);
  }
  std::string text() const { return LogCapture::readWhole(mem_); }

 private:
  int target_, mem_, saved_;
};

configurationStruct config(int64_t debug, std::string logfile = "",
                           std::string logmode = "automatic") {
  configurationStruct c;
  setDefaultValues(c);
  c.debug = debug;
  c.logfile = std::move(logfile);
  c.logmode = std::move(logmode);
  return c;
}

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { resetLogger(); }
};

TEST_F(LoggerTest, InitialLayout) {
  StreamCapture out(1);
  resetLogger();
  LOG_DEBUG("first %s %d", "x", 7);
  std::string text = out.text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d logger_test\.cc:\d+ first x 7\n)")))
      << text;
}

TEST_F(LoggerTest, ConfiguredLayoutAndOneNewline) {
  StreamCapture out(1);
  createLogger(config(0));
  LOG_INFO("hello %d", 1);
  LOG_WARN("ends in newline\n");
  const int line = __LINE__ - 1;
  std::string text = out.text();
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[Info\]\[logger_test\.cc:\d+\] hello 1\n)"
          R"(\[[^\]]+\]\[Warn\]\[logger_test\.cc:)" +
          std::to_string(line) + R"(\] ends in newline\n)")))
      << text;
}

TEST_F(LoggerTest, FilterAndDestinationByDebugLevel) {
  testutil::TempDir dir;
  struct Case {
    int64_t debug;
    std::string logfile, logmode;
    const char* dest;  // "out", "err" or "file"
    bool trace, debugLine, info;
  } cases[] = {
      {0, "", "automatic", "out", false, false, true},
      {1, "", "automatic", "out", false, true, true},
      {2, "", "automatic", "out", true, true, true},
      {3, dir.File("f3.log"), "file", "err", true, true, true},
      {4, "", "automatic", "err", false, false, false},
      {-1, "", "automatic", "out", false, false, false},
      {0, "stderr", "file", "err", false, false, true},
      {0, dir.File("f.log"), "syslog", "out", false, false, true},
      {0, dir.File("f.log"), "stdout", "out", false, false, true},
      {0, dir.File("g.log"), "automatic", "file", false, false, true},
      {1, dir.File("h.log"), "file", "file", false, true, true},
  };
  for (const auto& c : cases) {
    StreamCapture out(1), err(2);
    createLogger(config(c.debug, c.logfile, c.logmode));
    LOG_TRACE("trace-line");
    LOG_DEBUG("debug-line");
    LOG_INFO("info-line");
    LOG_ERROR("error-line");
    std::string got = std::string(c.dest) == "out"   ? out.text()
                      : std::string(c.dest) == "err" ? err.text()
                                                     : testutil::ReadFile(c.logfile);
    SCOPED_TRACE(std::to_string(c.debug) + " " + c.logfile + " " + c.logmode);
    EXPECT_EQ(got.find("trace-line") != std::string::npos, c.trace) << got;
    EXPECT_EQ(got.find("debug-line") != std::string::npos, c.debugLine) << got;
    EXPECT_EQ(got.find("info-line") != std::string::npos, c.info) << got;
    EXPECT_NE(got.find("error-line"), std::string::npos) << got;
    resetLogger();
  }
}

TEST_F(LoggerTest, LogFileCreatedWithDirectoriesAndAppended) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/a/b/c/worker.log";
  createLogger(config(0, path));
  LOG_INFO("one");
  resetLogger();
  createLogger(config(0, path));
  LOG_INFO("two");
  resetLogger();
  std::string text = testutil::ReadFile(path);
  EXPECT_NE(text.find("one"), std::string::npos);
  EXPECT_NE(text.find("two"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LoggerTest, UnwritableLogFileKeepsPreviousDestination) {
  testutil::TempDir dir;
  StreamCapture out(1);
  createLogger(config(0, dir.path()));  // a directory cannot be opened for writing
  LOG_INFO("still here");
  std::string text = out.text();
  EXPECT_NE(text.find("could not open/create logfile: open " + dir.path() + ": is a directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("still here"), std::string::npos);
}

TEST_F(LoggerTest, LogDirectoryThatCannotBeCreatedEndsTheProcess) {
  EXPECT_EXIT(runGuarded([] { createLogger(config(0, "/proc/no/such/dir/x.log")); }),
              ::testing::ExitedWithCode(1), "");
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverMix) {
  // Lines much longer than the pipe holds, read by a thread of its own: each line goes into the
  // pipe in parts, its writer waiting for the reader between them, and only the logger's lock
  // keeps another thread's line from getting in between. (A file, or a line that fits into the
  // pipe at once, is written whole by the kernel and would show nothing.)
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  });
  setLogDestinationForTest(fds[1], Severity::Trace);
  constexpr int kThreads = 4, kLines = 50;
  constexpr size_t kFill = 20000;  // each thread fills its lines with a letter of its own
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LOG_INFO("thread %d line %d %s", t, i, std::string(kFill, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  resetLogger();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::regex head(R"(\[[^\]]+\]\[Info\]\[logger_test\.cc:\d+\] thread (\d) line \d+ )");
  size_t count = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    // The head, then the fill of the thread that the head names, and nothing else.
    std::string front = line.substr(0, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(front, m, head, std::regex_constants::match_continuous)) << front;
    const char letter = static_cast<char>('a' + std::stoi(m[1]));
    const size_t fillAt = static_cast<size_t>(m.length(0));
    ASSERT_TRUE(line.size() - fillAt == kFill &&
                line.find_first_not_of(letter, fillAt) == std::string::npos)
        << "line " << count << " holds parts of other lines: " << line.size() - fillAt
        << " bytes after \"" << m[0] << "\"";
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST_F(LoggerTest, PanicThrowsFatalExits) {
  LogCapture log;
  EXPECT_THROW(LOG_PANIC("bad %s", "thing"), PanicError);
  EXPECT_TRUE(log.contains("[Panic]"));
  EXPECT_TRUE(log.contains("bad thing"));
  EXPECT_EXIT(LOG_FATAL("the end"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LoggerTest, LastWordsRemovePidFileAndExitOne) {
  testutil::TempDir dir;
  std::string pid = dir.Write("w.pid", "123\n");
  EXPECT_EXIT(
      {
        setPidFilePath(pid);
        runGuarded([] { LOG_PANIC("no key set but encyption enabled!"); });
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(std::filesystem::exists(pid));
}

TEST_F(LoggerTest, LastWordsShowWhereThePanicWasRaised) {
  // The stack is the raiser's, with names, although the guard catches it frames later.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the log goes to standard output
        runGuarded([] { panicInANamedFunction(); });
      },
      ::testing::ExitedWithCode(1), "Stack:.*tessel::panicInANamedFunction\\(\\)");
}

TEST(Loader, KeyFileTrailingLineFeed) {
  testutil::TempDir dir;
  struct Case {
    std::string content, key;
  } cases[] = {{"secret\n", "secret"}, {"secret\n\n", "secret\n"}, {"secret", "secret"},
               {"\n", "\n"},           {"sec\r\n", "sec\r"},       {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(readKeyFile(dir.Write("k", c.content)), c.key);
}

TEST(Loader, UnreadableKeyFileEndsWithLastWords) {
  EXPECT_EXIT(readKeyFile("/nonexistent/key"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} could not open keyfile");
}

}  // namespace
}  // namespace tessel
