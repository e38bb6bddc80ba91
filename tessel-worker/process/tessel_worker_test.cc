// Runs the real tessel_worker binary and checks its texts and exit codes.
#include "tessel-worker/process/tessel_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_util.h"

namespace tessel {
namespace {

// Puts the path of the built binary in front of the arguments. The vector is taken by value, so
// the insertion does not change the caller's list.
testutil::RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), TESSEL_WORKER_BIN);
  return testutil::Run(args);
}

TEST(Program, UsageTextAndExitCode) {
  std::string golden = testutil::ReadFile(std::string(TESSEL_TEST_DATA) + "/usage.txt");
  // An empty expected text could match a program that printed nothing, so the test stops here if
  // the file gave no content.
  ASSERT_FALSE(golden.empty());
  for (const char* flag : {"--help", "-h", "-H", "--HELP"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 3) << flag;
    EXPECT_EQ(r.out, golden) << flag;
  }
  // The in-process function is held to the same file as the binary's output, so the two cannot
  // drift apart.
  EXPECT_EQ(usageText(), golden);
}

TEST(Program, VersionTextAndExitCode) {
  for (const char* flag : {"--version", "-v", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 3) << flag;
    // The build text between the prefix and the closing bracket varies, so only the two ends are
    // compared.
    EXPECT_TRUE(r.out.starts_with("tessel_worker - version 1.2.1 (Build: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\n")) << r.out;
  }
}

// The first three rows each supply what the row before was refused for: a server, then a listen
// queue. The last row turns encryption off, and its final -m has no value after it.
TEST(Program, ConfigurationErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Error: no server specified\n"},
      {{"--server=a"}, "Error: no listen queues defined\n"},
      {{"--server=a", "--hosts"}, "Error: encryption enabled but no keys defined\n"},
      {{"--server=a", "--hosts", "--encryption=no", "-m"}, "Error: -m requires an argument\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    // Full equality also shows that only one problem is reported: the first row lacks listen
    // queues as well as a server, yet only the server is named.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Program, ParseMessagesUseInitialLayoutOnStdout) {
  // A server without listen queues is a configuration error, which gives the exit code 2, but the
  // parser has logged its messages by then.
  auto r = run({"--help=", "stray", "--server=a"});
  // "--help=" is a setting, not the switch; the stray argument is logged in the initial layout.
  EXPECT_EQ(r.exit_code, 2);
  // The leading space belongs to the layout: the source file name follows other text on the line
  // instead of opening it.
  EXPECT_NE(r.out.find(" configuration_parser.cc:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stray is not a param!, ignoring\n"), std::string::npos) << r.out;
  // The configuration error itself must not show up on standard output as a log line.
  EXPECT_EQ(r.out.find("[Error]"), std::string::npos);
}

// --config-test: each case is a small configuration file after a valid base, and the one line
// it must print (with the file and line of the setting at fault); exit code 2. The base alone
// passes with 0 and prints nothing.
TEST(Program, ConfigTestReportsEachProblemWithItsPlace) {
  testutil::TempDir dir;
  // Mode 0640 gives others no read access, so this key passes the check; the second key, with mode
  // 0644, is the one that must be refused.
  std::string key = dir.Write("secret.key", "k");
  ::chmod(key.c_str(), 0640);
  std::string open = dir.Write("open.key", "k");
  ::chmod(open.c_str(), 0644);
  // Opening a FIFO for reading normally blocks until a writer appears, so a config test that
  // simply opened it would hang here instead of reporting it.
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One empty file serves two kinds of case: as a parent in a path it is not a directory, and as a
  // CA file it holds no certificate.
  std::string plain = dir.Write("plain", "");
  const std::string base = "server=gm1\nhosts=yes\nkeyfile=" + key + "\n";
  const std::string conf = dir.File("w.conf");
  struct Case {
    std::string settings;  // line 4 on
    std::string line;      // after "<conf>:"
  } cases[] = {
      {"max_worker=5", "4: unknown setting \"max_worker\" (did you mean \"max-worker\"?)"},
      {"hostgroup=dmz", "4: unknown setting \"hostgroup\" (did you mean \"hostgroups\"?)"},
      {"workaround_rc_25=1", "4: unknown setting \"workaround_rc_25\""},
      {"mem_limit=80%", "4: \"mem_limit=80%\": mem_limit takes a whole number"},
      {"job_timeout=2O", "4: \"job_timeout=2O\": job_timeout takes a whole number"},
      {"load_limit1=high", "4: \"load_limit1=high\": load_limit1 takes a number"},
      {"services=Yes",
       "4: \"services=Yes\": services is on only for yes, on or 1 (in lower case) and off for "
       "no, off or 0; this value switches it off"},
      {"check_memory_max=lots",
       "4: \"check_memory_max=lots\": check_memory_max takes a size in bytes with an optional K, "
       "M, G or T"},
      {"identifier=node7   # unique per host",
       "4: \"identifier=node7   # unique per host\": the \"#\" and what follows are part of the "
       "value, not a comment (put remarks on lines of their own)"},
      {"hostgroups=a,b,", "4: \"hostgroups=a,b,\": an empty entry in the list"},
      {"server=gm2:47x0", "4: \"server=gm2:47x0\": \"gm2:47x0\" has no valid port (1 to 65535)"},
      {"config=" + dir.File("missing.conf"),
       "4: cannot read config file " + dir.File("missing.conf") + ": no such file or directory"},
      {"config=" + fifo, "4: cannot read config file " + fifo + ": not a regular file"},
      {"config=" + dir.path(), "4: cannot read config file " + dir.path() + ": is a directory"},
      {"keyfile=" + dir.File("nokey"),
       "4: key file " + dir.File("nokey") + ": no such file or directory"},
      {"keyfile=" + open,
       "4: key file " + open + ": readable by others (mode 0644): chmod o-r " + open},
      {"logfile=" + plain + "/log/w.log", "4: log file " + plain + "/log/w.log: not a directory"},
      {"pidfile=/proc/tessel-none/w.pid",
       "4: pid file /proc/tessel-none/w.pid: cannot create directory /proc/tessel-none: no such "
       "file or directory"},
      {"debug-profiler=127.0.0.1:0\ncpuprofile=" + dir.File("cpu"),
       "4: either use --debug-profile or --cpu/memprofile, not both"},
      {"tls=yes\ntls_ca_file=" + dir.File("ca.pem"),
       "5: tls_ca_file " + dir.File("ca.pem") + ": no such file or directory"},
      {"tls=yes\ntls_ca_file=" + plain, "5: tls_ca_file " + plain + ": no PEM certificate in it"},
      {"tls_ca_file=" + plain,
       "4: tls_ca_file is set while tls is off: job-server connections are plain"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so no setting carries over from the case before.
    dir.Write("w.conf", base + c.settings + "\n");
    auto r = run({"--config=" + conf, "--config-test"});
    EXPECT_EQ(r.exit_code, 2) << c.settings;
    EXPECT_EQ(r.err, conf + ":" + c.line + "\n") << c.settings;
    EXPECT_EQ(r.out, "") << c.settings;
  }

  // A record that fails validation is named by its first file; a command-line setting by its
  // argument.
  dir.Write("w.conf", "hosts=yes\nencryption=no\n");
  // The wrong setting is the third argument, hence "command line:3". The file sets no server, a
  // problem that belongs to no single line, so only the file name stands before that message.
  auto r = run({"--config-test", "--config=" + conf, "--max_worker=3"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "command line:3: unknown setting \"max_worker\" (did you mean \"max-worker\"?)\n" +
                conf + ": no server specified\n");

  // Without problems: nothing printed, nothing written, exit 0.
  std::string log = dir.File("logs/w.log");
  // Neither "logs" nor "run" exists yet. The check must accept paths whose directories could still
  // be created, unlike the one under /proc in the table, and must leave them uncreated.
  std::string pid = dir.File("run/w.pid");
  dir.Write("w.conf", base + "logfile=" + log + "\npidfile=" + pid + "\n");
  // The upper-case spelling shows that this switch, like --help and --version, is matched without
  // regard to case.
  r = run({"--config=" + conf, "--CONFIG-TEST"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // The directories are checked and not just the files, since creating them would already be a
  // side effect of a mere test.
  EXPECT_FALSE(std::filesystem::exists(dir.File("logs")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("run")));
}

}  // namespace
}  // namespace tessel
