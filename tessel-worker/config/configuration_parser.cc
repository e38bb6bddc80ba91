#include "tessel-worker/config/configuration_parser.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "tessel-worker/base/bytesize.h"
#include "tessel-worker/config/logger.h"

namespace tessel {
namespace {

// A configuration file that includes itself would otherwise recurse without end.
constexpr int kMaxConfigDepth = 16;
thread_local int configDepth = 0;

constexpr size_t kMaxLine = 64 * 1024;

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool isWhite(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isWhite(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(',', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool flagValue(std::string_view v) { return v == "yes" || v == "on" || v == "1"; }

void dedupe(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(list.size());
  for (auto& e : list)
    if (seen.insert(e).second) kept.push_back(std::move(e));
  list = std::move(kept);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

void configurationStruct::removeDuplicates() {
  dedupe(server);
  dedupe(dupserver);
  dedupe(hostgroups);
  dedupe(servicegroups);
  dedupe(restrictPath);
}

void setDefaultValues(configurationStruct& c) {
  c.identifier = hostName();
  if (c.identifier.empty()) c.identifier = "unknown";
  c.debug = 0;
  c.logfile.clear();
  c.logmode = "automatic";
  c.dupserver.clear();
  c.eventhandler = c.notifications = c.services = c.hosts = false;
  c.hostgroups.clear();
  c.servicegroups.clear();
  c.encryption = true;
  c.key.clear();
  c.keyfile.clear();
  c.pidfile.clear();
  c.jobTimeout = 60;
  c.minWorker = 1;
  c.maxWorker = 20;
  c.idleTimeout = 10;
  c.maxAge = 0;
  c.spawnRate = 3;
  c.sinkRate = 1;
  c.loadLimit1 = c.loadLimit5 = c.loadLimit15 = 0;
  c.memLimit = 80;
  c.backgroundingThreshold = 10;
  c.showErrorOutput = true;
  c.dupResultsArePassive = true;
  c.dupServerBacklogQueueSize = 1000;
  c.gearmanConnectionTimeout = -1;
  c.restrictPath.clear();
  c.server.clear();
  c.timeoutReturn = 2;
  c.daemon = false;
  c.prometheusServer.clear();
  c.timeout = 0;
  c.delimiter = "\t";
  c.host.clear();
  c.service.clear();
  c.resultQueue.clear();
  c.returnCode = 0;
  c.message.clear();
  c.active = false;
  c.startTime = c.finishTime = c.latency = 0;
  c.flagProfile.clear();
  c.flagCPUProfile.clear();
  c.flagMemProfile.clear();
  c.checkCgroup = "auto";
  c.checkMemoryMax = 0;
  c.checkPidsMax = 0;
  c.resultSpool.clear();
  c.resultSpoolMaxAge = 3600;
  c.resultSpoolMaxSize = 256LL << 20;
}

Error checkForReasonableConfig(configurationStruct& c) {
  if (c.server.empty()) return Error("no server specified");
  if (!c.notifications && !c.services && !c.eventhandler && !c.hosts && c.hostgroups.empty() &&
      c.servicegroups.empty()) {
    return Error("no listen queues defined");
  }
  if (c.encryption && c.key.empty() && c.keyfile.empty()) {
    return Error("encryption enabled but no keys defined");
  }
  // A negative backlog has no meaning; refuse it rather than guess one.
  if (c.dupServerBacklogQueueSize < 0) {
    return Error("dupserver_backlog_queue_size must not be negative");
  }
  if (c.checkCgroup != "auto" && c.checkCgroup != "yes" && c.checkCgroup != "no") {
    return Error("check_cgroup must be auto, yes or no");
  }
  if (c.checkMemoryMax < 0) {
    return Error("check_memory_max must be a size in bytes with an optional K, M, G or T");
  }
  if (c.checkPidsMax < 0) return Error("check_pids_max must not be negative");
  if (c.resultSpoolMaxAge < 0) return Error("result_spool_max_age must not be negative");
  if (c.resultSpoolMaxSize < 0) {
    return Error("result_spool_max_size must be a size in bytes with an optional K, M, G or T");
  }
  if (c.maxWorker < c.minWorker) c.maxWorker = c.minWorker;
  return Error();
}

int64_t getInt(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool plus = digits.size() > 1 && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && end == digits.data() + digits.size() &&
      !(plus && (digits.front() == '-' || digits.front() == '+'))) {
    return v;
  }
  LOG_DEBUG("Error converting %s to int, try with float", std::string(text));
  double f = std::trunc(getFloat(text));
  if (std::isnan(f)) return 0;
  if (f >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::optional<double> parseFloat(std::string_view text) {
  std::string_view num = text;
  // from_chars refuses a leading "+", which is a valid sign for a number.
  if (num.size() > 1 && num.front() == '+' && num[1] != '-' && num[1] != '+') num.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

double getFloat(std::string_view text) {
  if (text.empty()) return 0;
  auto v = parseFloat(text);
  if (!v) LOG_ERROR("error Converting %s to float", std::string(text));
  return v.value_or(0);
}

std::string fixGearmandServerAddress(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text) + ":4730";
  if (colon == 0) return "0.0.0.0:" + std::string(text.substr(1));
  return std::string(text);
}

void readSetting(const std::vector<std::string>& pair, configurationStruct& c) {
  if (pair.empty()) return;
  const std::string key = lower(trimSpaces(pair[0]));
  const std::string value(pair.size() > 1 ? trimSpaces(pair[1]) : std::string_view());

  // Text settings.
  struct TextKey {
    const char* key;
    std::string configurationStruct::*field;
  };
  static const TextKey texts[] = {
      {"key", &configurationStruct::key},
      {"keyfile", &configurationStruct::keyfile},
      {"identifier", &configurationStruct::identifier},
      {"logfile", &configurationStruct::logfile},
      {"logmode", &configurationStruct::logmode},
      {"pidfile", &configurationStruct::pidfile},
      {"prometheus_server", &configurationStruct::prometheusServer},
      {"debug-profiler", &configurationStruct::flagProfile},
      {"cpuprofile", &configurationStruct::flagCPUProfile},
      {"memprofile", &configurationStruct::flagMemProfile},
      {"host", &configurationStruct::host},
      {"service", &configurationStruct::service},
      {"result_queue", &configurationStruct::resultQueue},
      {"message", &configurationStruct::message},
      {"m", &configurationStruct::message},
      {"delimiter", &configurationStruct::delimiter},
      {"d", &configurationStruct::delimiter},
      {"check_cgroup", &configurationStruct::checkCgroup},
      {"result_spool", &configurationStruct::resultSpool},
  };
  for (const auto& t : texts) {
    if (key == t.key) {
      c.*t.field = value;
      return;
    }
  }

  struct IntKey {
    const char* key;
    int64_t configurationStruct::*field;
  };
  static const IntKey ints[] = {
      {"debug", &configurationStruct::debug},
      {"min-worker", &configurationStruct::minWorker},
      {"max-worker", &configurationStruct::maxWorker},
      {"spawn-rate", &configurationStruct::spawnRate},
      {"sink-rate", &configurationStruct::sinkRate},
      {"idle-timeout", &configurationStruct::idleTimeout},
      {"max-age", &configurationStruct::maxAge},
      {"job_timeout", &configurationStruct::jobTimeout},
      {"mem_limit", &configurationStruct::memLimit},
      {"backgrounding-threshold", &configurationStruct::backgroundingThreshold},
      {"timeout_return", &configurationStruct::timeoutReturn},
      {"dupserver_backlog_queue_size", &configurationStruct::dupServerBacklogQueueSize},
      {"gearman_connection_timeout", &configurationStruct::gearmanConnectionTimeout},
      {"return_code", &configurationStruct::returnCode},
      {"r", &configurationStruct::returnCode},
      {"timeout", &configurationStruct::timeout},
      {"t", &configurationStruct::timeout},
      {"check_pids_max", &configurationStruct::checkPidsMax},
      {"result_spool_max_age", &configurationStruct::resultSpoolMaxAge},
  };
  for (const auto& t : ints) {
    if (key == t.key) {
      c.*t.field = getInt(value);
      return;
    }
  }

  struct RealKey {
    const char* key;
    double configurationStruct::*field;
  };
  static const RealKey reals[] = {
      {"load_limit1", &configurationStruct::loadLimit1},
      {"load_limit5", &configurationStruct::loadLimit5},
      {"load_limit15", &configurationStruct::loadLimit15},
      {"starttime", &configurationStruct::startTime},
      {"finishtime", &configurationStruct::finishTime},
      {"latency", &configurationStruct::latency},
  };
  for (const auto& t : reals) {
    if (key == t.key) {
      c.*t.field = getFloat(value);
      return;
    }
  }

  struct FlagKey {
    const char* key;
    bool configurationStruct::*field;
  };
  static const FlagKey flags[] = {
      {"hosts", &configurationStruct::hosts},
      {"services", &configurationStruct::services},
      {"eventhandler", &configurationStruct::eventhandler},
      {"notifications", &configurationStruct::notifications},
      {"encryption", &configurationStruct::encryption},
      {"show_error_output", &configurationStruct::showErrorOutput},
      {"dup_results_are_passive", &configurationStruct::dupResultsArePassive},
      {"active", &configurationStruct::active},
  };
  for (const auto& t : flags) {
    if (key == t.key) {
      c.*t.field = flagValue(value);
      return;
    }
  }

  if (key == "check_memory_max") {
    c.checkMemoryMax = parseBytes(value);
  } else if (key == "result_spool_max_size") {
    c.resultSpoolMaxSize = parseBytes(value);
  } else if (key == "server") {
    for (auto part : splitComma(value))
      c.server.push_back(fixGearmandServerAddress(trimSpaces(part)));
  } else if (key == "dupserver") {
    // Duplicate servers are used exactly as written.
    for (auto part : splitComma(value)) c.dupserver.emplace_back(part);
  } else if (key == "hostgroups") {
    for (auto part : splitComma(value)) c.hostgroups.emplace_back(trimSpaces(part));
  } else if (key == "servicegroups") {
    for (auto part : splitComma(value)) c.servicegroups.emplace_back(trimSpaces(part));
  } else if (key == "restrict_path") {
    c.restrictPath.push_back(value);
  } else if (key == "config") {
    readSettingsFile(value, c);
  }
}

void readSettingsFile(const std::string& path, configurationStruct& c) {
  if (configDepth >= kMaxConfigDepth) {
    LOG_ERROR("config file %s nested too deeply (more than %d levels), skipping it", path,
              kMaxConfigDepth);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    LOG_ERROR("config file not found");
    return;
  }
  ++configDepth;
  std::string line;
  while (true) {
    line.clear();
    // Read one line; a line of 64 KiB or more ends this file.
    bool tooLong = false, gotAny = false;
    char ch;
    while (in.get(ch)) {
      gotAny = true;
      if (ch == '\n') break;
      line.push_back(ch);
      if (line.size() >= kMaxLine) {
        tooLong = true;
        break;
      }
    }
    if (tooLong || (!gotAny && !in)) break;
    std::string_view l = trimWhite(line);
    if (!l.empty() && l.front() != '#') {
      auto eq = l.find('=');
      if (eq == std::string_view::npos) {
        // Like a bare command-line switch: the key with the value "yes".
        readSetting({std::string(l), "yes"}, c);
      } else {
        readSetting({std::string(l.substr(0, eq)), std::string(l.substr(eq + 1))}, c);
      }
    }
    if (!in) break;
  }
  --configDepth;
}

std::pair<std::shared_ptr<configurationStruct>, Error> initConfiguration(
    const std::string& name, const std::string& build, const std::function<void()>& usage,
    const std::function<Error(configurationStruct&)>& check, const std::vector<std::string>& args,
    const std::function<void(const configurationStruct&)>& version) {
  auto config = std::make_shared<configurationStruct>();
  config->name = name;
  config->build = build;
  setDefaultValues(*config);

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      LOG_ERROR("%s is not a param!, ignoring", arg);
      continue;
    }
    const std::string opt = lower(arg);
    if (opt == "--help" || opt == "-h") {
      usage();
      continue;
    }
    if (opt == "--version" || opt == "-v") {
      if (version) version(*config);
      std::exit(3);
    }
    if (opt == "-d" || opt == "--daemon") {
      config->daemon = true;
      continue;
    }
    if (opt == "-r" || opt == "-m") {
      if (i + 1 >= args.size()) return {config, Error(opt + " requires an argument")};
      ++i;
      if (opt == "-r") {
        config->returnCode = getInt(args[i]);
      } else {
        config->message = args[i];
      }
      continue;
    }
    std::string_view setting = arg;
    while (!setting.empty() && setting.front() == '-') setting.remove_prefix(1);
    while (!setting.empty() && setting.back() == '-') setting.remove_suffix(1);
    auto eq = setting.find('=');
    std::string key(setting.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "yes" : std::string(setting.substr(eq + 1));
    if (key.empty()) continue;
    readSetting({key, value}, *config);
  }

  config->removeDuplicates();
  Error err = check ? check(*config) : Error();
  return {config, err};
}

}  // namespace tessel
