#include "tessel-worker/config/configuration_parser.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using Args = std::vector<std::string>;

std::shared_ptr<configurationStruct> parse(Args args, Error* errOut = nullptr) {
  args.insert(args.begin(), "tessel_worker");
  auto [config, err] = initConfiguration(
      "tessel_worker", "b1", [] { FAIL() << "usage"; }, checkForReasonableConfig, args);
  if (errOut) *errOut = err;
  return config;
}

const Args kValid = {"--server=gm1", "--hosts", "--encryption=no"};

Args withValid(Args extra) {
  Args a = kValid;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Defaults, EveryFieldHasItsDefault) {
  configurationStruct c;
  setDefaultValues(c);
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_EQ(c.debug, 0);
  EXPECT_EQ(c.logmode, "automatic");
  EXPECT_TRUE(c.encryption);
  EXPECT_EQ(c.jobTimeout, 60);
  EXPECT_EQ(c.minWorker, 1);
  EXPECT_EQ(c.maxWorker, 20);
  EXPECT_EQ(c.idleTimeout, 10);
  EXPECT_EQ(c.maxAge, 0);
  EXPECT_EQ(c.spawnRate, 3);
  EXPECT_EQ(c.sinkRate, 1);
  EXPECT_EQ(c.memLimit, 80);
  EXPECT_EQ(c.backgroundingThreshold, 10);
  EXPECT_TRUE(c.showErrorOutput);
  EXPECT_TRUE(c.dupResultsArePassive);
  EXPECT_EQ(c.dupServerBacklogQueueSize, 1000);
  EXPECT_EQ(c.gearmanConnectionTimeout, -1);
  EXPECT_EQ(c.timeoutReturn, 2);
  EXPECT_EQ(c.delimiter, "\t");
  EXPECT_FALSE(c.daemon);
  EXPECT_TRUE(c.server.empty());
}

TEST(Validation, ErrorsInOrder) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{}, "no server specified"},
      {{"--hosts"}, "no server specified"},
      {{"--server=a"}, "no listen queues defined"},
      {{"--server=a", "--hosts"}, "encryption enabled but no keys defined"},
      {{"--server=a", "--hostgroups=web"}, "encryption enabled but no keys defined"},
      {{"--server=a", "--hosts", "--key=k"}, ""},
      {{"--server=a", "--hosts", "--keyfile=/k"}, ""},
      {{"--server=a", "--servicegroups=g", "--encryption=no"}, ""},
      {{"--server=a", "--hosts", "--encryption=no", "--dupserver_backlog_queue_size=-1"},
       "dupserver_backlog_queue_size must not be negative"},
  };
  for (const auto& c : cases) {
    Error err;
    parse(c.args, &err);
    EXPECT_EQ(err ? err.text() : "", c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(Validation, CheckContainmentSettings) {
  struct Case {
    Args extra;
    std::string error;  // empty: valid
    std::string mode;
    int64_t memory;
    int64_t pids;
  } cases[] = {
      {{}, "", "auto", 0, 0},
      {{"--check_cgroup=no", "--check_memory_max=512M", "--check_pids_max=64"},
       "",
       "no",
       512LL << 20,
       64},
      {{"--CHECK_CGROUP=yes", "--check_memory_max=1g"}, "", "yes", 1LL << 30, 0},
      {{"--check_cgroup=sometimes"}, "check_cgroup must be auto, yes or no", "", 0, 0},
      {{"--check_memory_max=lots"},
       "check_memory_max must be a size in bytes with an optional K, M, G or T",
       "",
       0,
       0},
      {{"--check_pids_max=-5"}, "check_pids_max must not be negative", "", 0, 0},
  };
  for (const auto& c : cases) {
    Error err;
    auto config = parse(withValid(c.extra), &err);
    EXPECT_EQ(err.text(), c.error) << c.extra.size();
    if (!c.error.empty()) continue;
    EXPECT_EQ(config->checkCgroup, c.mode);
    EXPECT_EQ(config->checkMemoryMax, c.memory);
    EXPECT_EQ(config->checkPidsMax, c.pids);
  }
}

TEST(Validation, ResultSpoolSettings) {
  struct Case {
    Args extra;
    std::string error;  // empty: valid
    std::string dir;
    int64_t maxAge;
    int64_t maxSize;
  } cases[] = {
      {{}, "", "", 3600, 256LL << 20},
      {{"--result_spool=/var/lib/tessel_worker/spool", "--result_spool_max_age=600",
        "--result_spool_max_size=1G"},
       "",
       "/var/lib/tessel_worker/spool",
       600,
       1LL << 30},
      {{"--result_spool_max_age=0", "--result_spool_max_size=0"}, "", "", 0, 0},
      {{"--result_spool_max_age=-1"}, "result_spool_max_age must not be negative", "", 0, 0},
      {{"--result_spool_max_size=big"},
       "result_spool_max_size must be a size in bytes with an optional K, M, G or T",
       "",
       0,
       0},
  };
  for (const auto& c : cases) {
    Error err;
    auto config = parse(withValid(c.extra), &err);
    EXPECT_EQ(err.text(), c.error) << ::testing::PrintToString(c.extra);
    if (!c.error.empty()) continue;
    EXPECT_EQ(config->resultSpool, c.dir);
    EXPECT_EQ(config->resultSpoolMaxAge, c.maxAge);
    EXPECT_EQ(config->resultSpoolMaxSize, c.maxSize);
  }
}

TEST(Validation, MaxWorkerRaisedToMinWorker) {
  Error err;
  auto c = parse(withValid({"--min-worker=30"}), &err);
  ASSERT_FALSE(err);
  EXPECT_EQ(c->maxWorker, 30);
}

TEST(CommandLine, KeysAnyCaseValuesKeepCase) {
  auto c = parse(withValid({"--SERVER=Host.Example", "--Identifier=NodeA", "--LogMode=File"}));
  EXPECT_EQ(c->server, (std::vector<std::string>{"gm1:4730", "Host.Example:4730"}));
  EXPECT_EQ(c->identifier, "NodeA");
  EXPECT_EQ(c->logmode, "File");
}

TEST(CommandLine, DashesAreStrippedFromBothEnds) {
  auto c = parse(withValid({"--logfile=/var/log/x.log--", "---debug=2-", "---", "--=5"}));
  EXPECT_EQ(c->logfile, "/var/log/x.log");
  EXPECT_EQ(c->debug, 2);
}

TEST(CommandLine, FlagValues) {
  struct Case {
    std::string arg;
    bool want;
  } cases[] = {{"--services", true},       {"--services=yes", true},  {"--services=on", true},
               {"--services=1", true},     {"--services=Yes", false}, {"--services=ON", false},
               {"--services=true", false}, {"--services=0", false},   {"--services= yes ", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse(withValid({c.arg}))->services, c.want) << c.arg;
  }
}

TEST(CommandLine, ReturnCodeAndMessageConsumeNextArgument) {
  auto c = parse(withValid({"-r", "2", "-M", "--hosts=no", "-R", "-7"}));
  EXPECT_EQ(c->returnCode, -7);
  EXPECT_EQ(c->message, "--hosts=no");
  EXPECT_TRUE(c->hosts);  // the consumed argument set nothing

  Error err;
  parse(withValid({"-m"}), &err);
  EXPECT_EQ(err.text(), "-m requires an argument");
  parse(withValid({"-r"}), &err);
  EXPECT_EQ(err.text(), "-r requires an argument");
}

TEST(CommandLine, DaemonOnlyBySwitch) {
  EXPECT_TRUE(parse(withValid({"-d"}))->daemon);
  EXPECT_TRUE(parse(withValid({"--DAEMON"}))->daemon);
  EXPECT_FALSE(parse(withValid({"--daemon=yes"}))->daemon);
}

TEST(CommandLine, PlainArgumentIsLoggedAndSkipped) {
  LogCapture log;
  auto c = parse(withValid({"stray"}));
  EXPECT_TRUE(log.contains("stray is not a param!, ignoring"));
  EXPECT_TRUE(c->hosts);
}

TEST(Lists, SplittingAndTrimming) {
  auto c = parse(withValid({"--server=a, b", "--dupserver=x, y", "--hostgroups= g1 ,g2",
                            "--servicegroups=s1", "--restrict_path=/usr/lib, /opt"}));
  EXPECT_EQ(c->server, (std::vector<std::string>{"gm1:4730", "a:4730", "b:4730"}));
  EXPECT_EQ(c->dupserver, (std::vector<std::string>{"x", " y"}));
  EXPECT_EQ(c->hostgroups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(c->servicegroups, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(c->restrictPath, (std::vector<std::string>{"/usr/lib, /opt"}));
}

TEST(Lists, DuplicatesRemovedKeepingFirst) {
  auto c = parse({"--server=s1,s2,s1", "--hosts", "--encryption=no", "--hostgroups=a,A,a",
                  "--dupserver=d, d,d"});
  EXPECT_EQ(c->server, (std::vector<std::string>{"s1:4730", "s2:4730"}));
  EXPECT_EQ(c->hostgroups, (std::vector<std::string>{"a", "A"}));
  EXPECT_EQ(c->dupserver, (std::vector<std::string>{"d", " d"}));
}

TEST(Numbers, IntegerAndRealConversion) {
  struct Case {
    std::string text;
    int64_t want;
    bool debugLine;
    bool errorLine;
  } cases[] = {
      {"", 0, false, false},      {"42", 42, false, false},  {"-7", -7, false, false},
      {"+5", 5, false, false},    {"30.9", 30, true, false}, {"-2.7", -2, true, false},
      {"1e3", 1000, true, false}, {"abc", 0, true, true},    {"12abc", 0, true, true},
      {" 5", 0, true, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(getInt(c.text), c.want) << c.text;
    EXPECT_EQ(log.contains("[Debug]") &&
                  log.contains("Error converting " + c.text + " to int, try with float"),
              c.debugLine)
        << c.text << "\n"
        << log.text();
    EXPECT_EQ(log.contains("[Error]") && log.contains("error Converting " + c.text + " to float"),
              c.errorLine)
        << c.text;
  }
  EXPECT_DOUBLE_EQ(getFloat("0.75"), 0.75);
  EXPECT_DOUBLE_EQ(getFloat("-1.5e2"), -150);
  EXPECT_EQ(getFloat(""), 0);
  EXPECT_EQ(getFloat("x"), 0);
  auto c = parse(withValid({"--load_limit5=4.5", "--max-worker=7.9"}));
  EXPECT_DOUBLE_EQ(c->loadLimit5, 4.5);
  EXPECT_EQ(c->maxWorker, 7);
}

TEST(Addresses, FixGearmandServerAddress) {
  struct Case {
    std::string in, out;
  } cases[] = {{"host", "host:4730"},      {"", ":4730"},      {":4731", "0.0.0.0:4731"},
               {"host:1234", "host:1234"}, {"a:b:c", "a:b:c"}, {"[::1]:4730", "[::1]:4730"}};
  for (const auto& c : cases) EXPECT_EQ(fixGearmandServerAddress(c.in), c.out) << c.in;
}

TEST(Files, SyntaxCommentsIncludesAndOrder) {
  testutil::TempDir dir;
  std::string inner = dir.Write("inner.cfg", "hostgroups = b\nidentifier=inner\n");
  std::string main = dir.Write("main.cfg",
                               "# a comment\n"
                               "   # indented comment\n"
                               "\n"
                               "  Server  =  gm1 # trailing remark \n"
                               "hosts=yes\r\n"
                               "encryption = no\n"
                               "hostgroups=a\n"
                               "config=" +
                                   inner +
                                   "\n"
                                   "config=" +
                                   inner +
                                   "\n"
                                   "identifier\tx = tabbed\n"
                                   "services\n"
                                   "nosuchkey=1\n"
                                   "key=abc=def\n");
  auto c = parse({"--config=" + main, "--identifier=cli"});
  EXPECT_EQ(c->server, (std::vector<std::string>{"gm1 # trailing remark:4730"}));
  EXPECT_TRUE(c->hosts);
  EXPECT_FALSE(c->encryption);
  EXPECT_TRUE(c->services);  // a line without "=" acts like a bare switch
  EXPECT_EQ(c->hostgroups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->key, "abc=def");
  EXPECT_EQ(c->identifier, "cli");  // later settings win
}

TEST(Files, MissingFileIsLoggedAndSkipped) {
  LogCapture log;
  Error err;
  auto c = parse(withValid({"--config=/nonexistent/x.cfg", "--debug=1"}), &err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(log.contains("cannot read config file /nonexistent/x.cfg: no such file or directory"))
      << log.text();
  EXPECT_EQ(c->debug, 1);
}

TEST(Files, LongLineEndsTheFile) {
  testutil::TempDir dir;
  std::string f = dir.Write(
      "long.cfg", "hosts=yes\nidentifier=" + std::string(64 * 1024, 'x') + "\nservices=yes\n");
  auto c = parse({"--server=a", "--encryption=no", "--config=" + f});
  EXPECT_TRUE(c->hosts);
  EXPECT_FALSE(c->services);
  configurationStruct defaults;
  setDefaultValues(defaults);
  EXPECT_EQ(c->identifier, defaults.identifier);

  std::string ok = dir.Write("ok.cfg", "identifier=" + std::string(65000, 'y') + "\nservices=1\n");
  c = parse({"--server=a", "--encryption=no", "--config=" + ok});
  EXPECT_TRUE(c->services);
  EXPECT_EQ(c->identifier.size(), 65000u);
}

TEST(Files, SelfIncludeStopsAtDepthLimit) {
  testutil::TempDir dir;
  std::string self = dir.File("self.cfg");
  dir.Write("self.cfg", "hostgroups=g\nconfig=" + self + "\n");
  LogCapture log;
  Error err;
  auto c = parse({"--server=a", "--encryption=no", "--config=" + self}, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(c->hostgroups, (std::vector<std::string>{"g"}));
  EXPECT_TRUE(log.contains("nested too deeply")) << log.text();
  EXPECT_TRUE(log.contains(self));
}

// The manual page documents every setting of the table: its key with its type ("*key*=_type_"
// on an entry line), its default (checked against the defaults where one key has the entry to
// itself) and when a reload takes it. A setting added to the table without an entry fails here.
TEST(Settings, TheManualPageDocumentsEverySetting) {
  std::string page = testutil::ReadFile(std::string(TESSEL_MAN_DIR) + "/tessel_worker.8.scd");
  ASSERT_FALSE(page.empty());
  struct Entry {
    std::vector<std::pair<std::string, std::string>> keys;  // key, type
    std::string text;
    bool storedOnly;
  };
  std::vector<Entry> entries;
  bool storedSection = false;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) storedSection = line.find("stored only") != std::string::npos;
    if (line.starts_with("\t") && !entries.empty()) {
      entries.back().text += line + " ";
      continue;
    }
    if (!line.starts_with("*")) continue;
    Entry e{{}, "", storedSection};
    static const std::regex keyType(R"(\*([a-z0-9_-]+)\*=_([a-z ]+)_)");
    for (std::sregex_iterator it(line.begin(), line.end(), keyType), end; it != end; ++it)
      e.keys.emplace_back((*it)[1], (*it)[2]);
    if (!e.keys.empty()) entries.push_back(e);
  }
  configurationStruct defaults;
  setDefaultValues(defaults);
  for (const auto& setting : settingsTable()) {
    const Entry* found = nullptr;
    std::string type;
    for (const auto& e : entries)
      for (const auto& [k, t] : e.keys)
        if (k == setting.key) found = &e, type = t;
    if (!found) {
      ADD_FAILURE() << "man/tessel_worker.8.scd has no entry *" << setting.key << "*=_"
                    << settingTypeName(setting.type) << "_";
      continue;
    }
    EXPECT_EQ(type, settingTypeName(setting.type)) << setting.key;
    EXPECT_NE(found->text.find("Default: "), std::string::npos) << setting.key;
    if (!found->storedOnly && found->text.find("Stored only") == std::string::npos) {
      EXPECT_NE(found->text.find("Reload: "), std::string::npos) << setting.key;
    }
    if (found->keys.size() == 1 && setting.key != "identifier") {
      std::string value = *settingValue(defaults, setting.key);
      std::string want = "Default: " + (value.empty() ? "none" : value) + ".";
      EXPECT_NE(found->text.find(want), std::string::npos) << setting.key << ": " << want;
    }
  }
}

}  // namespace
}  // namespace tessel
