/*
 * Builds a configurationStruct from defaults, command-line arguments and the files they include.
 * initConfiguration sets the defaults, then hands each setting to readSetting, which finds its key
 * in one static table and converts the text for the field the table points at. The "config" key
 * leads to readSettingsFile, which feeds its lines back into readSetting, so includes nest and
 * take effect at the point where they stand. Later values replace earlier ones, while lists grow,
 * so duplicates are removed and the validation callback runs only after everything has been read.
 * A ConfigReport, when given, collects problems and the place of each setting without changing
 * what is stored.
 */
#include "tessel-worker/config/configuration_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "tessel-worker/base/bytesize.h"
#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/config/configcheck.h"
#include "tessel-worker/config/logger.h"

namespace tessel {
namespace {

// A configuration file that includes itself would otherwise recurse without end.
constexpr int kMaxConfigDepth = 16;
// Number of configuration files the calling thread has open inside one another; readSettingsFile
// raises it after a successful open and lowers it at its end. Being per thread, a configuration
// read on one thread does not use up the levels of another.
thread_local int configDepth = 0;

// Limit on the bytes gathered for a single line, so that a file without line feeds cannot make
// readLine collect it whole.
constexpr size_t kMaxLine = 64 * 1024;

// Strips blanks only, not tabs. It serves keys, values and list entries, so a tab next to the "="
// stays part of the key or the value. The result points into `s`, which must outlive it.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Takes an unsigned char, and compares against fixed characters instead of using isspace, so the
// current locale has no say in it.
bool isWhite(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Used on whole lines of a file, where it also drops the carriage return that a file with CRLF
// line ends leaves behind.
std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isWhite(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 text, pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result is never empty. The parts are views into `s`, which must stay alive while they are used.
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

// Case matters: "yes" is on, but "Yes" and any other text count as off. readSetting stores flags
// by this rule, and tlsEnabled applies it to the text of `tls`.
bool flagValue(std::string_view v) { return v == "yes" || v == "on" || v == "1"; }

// Keeps the first occurrence of each entry and the order of those kept. The set takes its own copy
// of an entry before the entry is moved into `kept`, so later comparisons do not look at a
// moved-from string.
void dedupe(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(list.size());
  for (auto& e : list)
    if (seen.insert(e).second) kept.push_back(std::move(e));
  list = std::move(kept);
}

std::string hostName() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name ends in a
  // null byte even if it was cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Must run after all settings are read, because each list setting appends. Servers are compared in
// their completed form: "a" and "a:4730" have both become "a:4730" and collapse into one.
// Duplicate servers are kept as written, so there the same two remain separate entries.
void configurationStruct::removeDuplicates() {
  dedupe(server);
  dedupe(dupserver);
  dedupe(hostgroups);
  dedupe(servicegroups);
  dedupe(restrictPath);
}

// Has to run before the first setting is read, since it overwrites or clears the fields it names.
// A key that is never given keeps the value from here, including the lists, which start out empty
// and are only appended to.
void setDefaultValues(configurationStruct& c) {
  c.identifier = hostName();
  // Covers both a failing gethostname and an empty host name, so the default identifier is never
  // empty.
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
  // 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB; the field counts bytes, like the
  // sizes parseBytes delivers.
  c.resultSpoolMaxSize = 256LL << 20;
  c.tls = "no";
  c.tlsCaFile.clear();
  c.tlsCertFile.clear();
  c.tlsKeyFile.clear();
  c.tlsServerName.clear();
  c.tlsContext.reset();
}

bool tlsEnabled(const configurationStruct& c) { return flagValue(c.tls); }

// Stops at the first rule that is broken, so the caller gets one error at a time. It may also
// change the configuration: the worker limits are brought into line at the end, and only when
// everything before has passed.
Error checkForReasonableConfig(configurationStruct& c) {
  if (c.server.empty()) return Error("no server specified");
  if (!c.notifications && !c.services && !c.eventhandler && !c.hosts && c.hostgroups.empty() &&
      c.servicegroups.empty()) {
    return Error("no listen queues defined");
  }
  // Encryption is on by default, so a configuration that says nothing about it still needs a key
  // or a key file. Only the presence of the file name is tested here, not the file.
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
  // A mistyped value must not leave the job-server connections plain without a word.
  if (!flagValue(c.tls) && c.tls != "no" && c.tls != "off" && c.tls != "0") {
    return Error("tls must be yes or no");
  }
  // The two empty() results differ exactly when one of the files is named and the other is not.
  // With TLS off the pair is not looked at.
  if (tlsEnabled(c) && c.tlsCertFile.empty() != c.tlsKeyFile.empty()) {
    return Error("tls_cert_file and tls_key_file must be given together");
  }
  // A minimum above the maximum raises the maximum instead of failing: min-worker 30 with the
  // default maximum of 20 ends as 30 and 30.
  if (c.maxWorker < c.minWorker) c.maxWorker = c.minWorker;
  return Error();
}

// Tries a plain integer first and falls back to a number with a fraction or an exponent, cut
// towards zero: "1.9" gives 1, "-1.9" gives -1 and "1e3" gives 1000. Empty text gives 0 silently;
// text that is no number gives 0 after getFloat has logged an error.
int64_t getInt(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  // from_chars does not accept a leading "+", so it is removed here. The test after the conversion
  // keeps "+-5" from being read as -5 once its plus is gone.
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
  // The bounds are 2^63 and its negative. Converting a double outside the range of int64_t is
  // undefined behaviour, so such values are clamped before the cast: "9223372036854775808" is too
  // large for the integer attempt, arrives here as 2^63 and yields the maximum. NaN is sorted out
  // before, since it would pass both comparisons.
  if (f >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::optional<double> parseFloat(std::string_view text) {
  std::string_view num = text;
  // from_chars refuses a leading "+", which is a valid sign for a number.
  if (num.size() > 1 && num.front() == '+' && num[1] != '-' && num[1] != '+') num.remove_prefix(1);
  double v = 0;
  // The whole text must be consumed: "1.5x" stops at the "x" and is refused, as is a value beyond
  // the range of a double. from_chars always expects a point as the decimal sign, whatever the
  // locale.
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

namespace {

// A key and the field it fills, one table per kind of value.
template <class T>
struct FieldKey {
  // Written in lower case, because readSetting lowers the given key before the lookup; a key with
  // a capital letter here could not be reached.
  const char* key;
  T configurationStruct::*field;
};
using TextKey = FieldKey<std::string>;
using IntKey = FieldKey<int64_t>;
using RealKey = FieldKey<double>;
using FlagKey = FieldKey<bool>;
// Sizes in bytes (parseBytes; -1 when malformed, which validation refuses).
using SizeKey = FieldKey<int64_t>;
struct ListKey {
  const char* key;
  std::vector<std::string> configurationStruct::*field;
  // Carried by each row because the lists share one field type but are read differently: some are
  // split at commas, one is not, and only some complete or trim their entries.
  SettingType type;
};

// One key of the settings table with the field it fills.
struct Setting {
  std::string key;
  SettingType type;
  // The alternative held has to fit `type`, because readSetting picks the alternative by the type
  // with std::get, which throws on a mismatch. Sizes and integers both hold an int64_t member;
  // "config" fills no field and holds monostate.
  std::variant<std::monostate, std::string configurationStruct::*, int64_t configurationStruct::*,
               double configurationStruct::*, bool configurationStruct::*,
               std::vector<std::string> configurationStruct::*>
      field;
};

// The settings table: every key, by the kind of its value. The command line and the files go
// through it (readSetting), and so do the configuration check and the manual page's test.
const std::vector<Setting>& settings() {
  // Text settings.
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
      {"tls", &configurationStruct::tls},
      {"tls_ca_file", &configurationStruct::tlsCaFile},
      {"tls_cert_file", &configurationStruct::tlsCertFile},
      {"tls_key_file", &configurationStruct::tlsKeyFile},
      {"tls_server_name", &configurationStruct::tlsServerName},
  };

  // Two keys may fill the same field, as "return_code" and "r" do; the one given last then
  // decides.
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

  static const RealKey reals[] = {
      {"load_limit1", &configurationStruct::loadLimit1},
      {"load_limit5", &configurationStruct::loadLimit5},
      {"load_limit15", &configurationStruct::loadLimit15},
      {"starttime", &configurationStruct::startTime},
      {"finishtime", &configurationStruct::finishTime},
      {"latency", &configurationStruct::latency},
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

  static const SizeKey sizes[] = {
      {"check_memory_max", &configurationStruct::checkMemoryMax},
      {"result_spool_max_size", &configurationStruct::resultSpoolMaxSize},
  };
  // A new list setting needs a type that readSetting splits the way its entries demand. It should
  // also be considered in removeDuplicates, which names its lists one by one.
  static const ListKey lists[] = {
      {"server", &configurationStruct::server, SettingType::kServers},
      {"dupserver", &configurationStruct::dupserver, SettingType::kDupServers},
      {"hostgroups", &configurationStruct::hostgroups, SettingType::kGroups},
      {"servicegroups", &configurationStruct::servicegroups, SettingType::kGroups},
      {"restrict_path", &configurationStruct::restrictPath, SettingType::kCommandPrefix},
  };
  // Built once, on the first call, and constant from then on. findSetting keeps pointers to these
  // elements and views of their keys, so the vector must not be changed or reallocated afterwards.
  static const std::vector<Setting> table = [&] {
    std::vector<Setting> all;
    for (const auto& t : texts) all.push_back({t.key, SettingType::kText, t.field});
    for (const auto& t : ints) all.push_back({t.key, SettingType::kInteger, t.field});
    for (const auto& t : reals) all.push_back({t.key, SettingType::kReal, t.field});
    for (const auto& t : flags) all.push_back({t.key, SettingType::kFlag, t.field});
    for (const auto& t : sizes) all.push_back({t.key, SettingType::kSize, t.field});
    for (const auto& t : lists) all.push_back({t.key, t.type, t.field});
    all.push_back({"config", SettingType::kInclude, std::monostate()});
    return all;
  }();
  return table;
}

// Expects the key already in lower case and returns null for an unknown one. The index is built on
// first use, and the pointer stays valid because the table lives as long as the process.
const Setting* findSetting(std::string_view key) {
  static const std::unordered_map<std::string_view, const Setting*> byKey = [] {
    std::unordered_map<std::string_view, const Setting*> m;
    for (const auto& s : settings()) m.emplace(s.key, &s);
    return m;
  }();
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

// Only digits that fill the whole text pass: an empty text, "+80", "80x", "0" and "65536" are
// refused, and so is a number too large for an int.
bool isPortNumber(std::string_view s) {
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return ec == std::errc() && end == s.data() + s.size() && port >= 1 && port <= 65535;
}

// What is wrong with `value` for a setting of kind `type`, as the configuration check says it.
std::vector<std::string> valueProblems(const std::string& key, SettingType type,
                                       const std::string& value) {
  // Only describes problems; the value is stored regardless by readSetting, which calls this only
  // when there is a report. The result may hold several texts, for example one about a "#" and one
  // about the number in front of it.
  std::vector<std::string> out;
  const std::string shown = key + "=" + value;
  // A remark after a value is read as part of it.
  for (size_t at = value.find('#'); at != std::string::npos; at = value.find('#', at + 1)) {
    // A "#" counts only at the start or after white space: "5 # five" is reported, "a#b" is not.
    // One report per value is enough, so the search ends at the first hit.
    if (at == 0 || isWhite(static_cast<unsigned char>(value[at - 1]))) {
      out.push_back("\"" + shown +
                    "\": the \"#\" and what follows are part of the value, not a comment (put "
                    "remarks on lines of their own)");
      break;
    }
  }
  switch (type) {
    case SettingType::kInteger: {
      int64_t v = 0;
      // Stricter than getInt, which still accepts "1.5" as 1 and "+5" as 5: the check reports
      // both, although reading the setting does not fail.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        out.push_back("\"" + shown + "\": " + key + " takes a whole number");
      }
      break;
    }
    case SettingType::kReal:
      if (!parseFloat(value)) out.push_back("\"" + shown + "\": " + key + " takes a number");
      break;
    case SettingType::kFlag:
      if (value != "yes" && value != "on" && value != "1" && value != "no" && value != "off" &&
          value != "0") {
        out.push_back("\"" + shown + "\": " + key +
                      " is on only for yes, on or 1 (in lower case) and off for no, off or 0; "
                      "this value switches it off");
      }
      break;
    case SettingType::kSize:
      if (parseBytes(value) < 0) {
        out.push_back("\"" + shown + "\": " + key +
                      " takes a size in bytes with an optional K, M, G or T");
      }
      break;
    case SettingType::kServers:
    case SettingType::kDupServers:
    case SettingType::kGroups:
      for (auto part : splitComma(value)) {
        std::string_view entry = trimSpaces(part);
        if (entry.empty()) {
          out.push_back("\"" + shown + "\": an empty entry in the list");
          break;
        }
        auto colon = entry.find(':');
        // Only an entry with exactly one colon is taken as host and port. One with several, such
        // as an IPv6 address, is passed over, and so is one with none. "host:99999" is reported.
        if (type != SettingType::kGroups && colon != std::string_view::npos &&
            entry.find(':', colon + 1) == std::string_view::npos &&
            !isPortNumber(entry.substr(colon + 1))) {
          out.push_back("\"" + shown + "\": \"" + std::string(entry) +
                        "\" has no valid port (1 to 65535)");
        }
      }
      break;
    case SettingType::kText:
    case SettingType::kCommandPrefix:
    case SettingType::kInclude:
      break;
  }
  return out;
}

}  // namespace

const char* settingTypeName(SettingType type) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a SettingType is added. The return after the switch serves values outside the
  // enumeration.
  switch (type) {
    case SettingType::kText:
      return "text";
    case SettingType::kInteger:
      return "integer";
    case SettingType::kReal:
      return "number";
    case SettingType::kFlag:
      return "flag";
    case SettingType::kSize:
      return "size";
    case SettingType::kServers:
      return "servers";
    case SettingType::kDupServers:
      return "duplicate servers";
    case SettingType::kGroups:
      return "groups";
    case SettingType::kCommandPrefix:
      return "command prefix";
    case SettingType::kInclude:
      return "include";
  }
  return "text";
}

// Offers keys and types without the member pointers, in the order of the internal table.
// nearestSetting walks this list and, between two equally close keys, keeps the earlier one.
const std::vector<SettingInfo>& settingsTable() {
  static const std::vector<SettingInfo> infos = [] {
    std::vector<SettingInfo> out;
    for (const auto& s : settings()) out.push_back({s.key, s.type});
    return out;
  }();
  return infos;
}

// Turns a field back into text, with std::visit choosing the overload by the kind of member
// pointer. An unknown key gives nullopt, whereas a known but unset text gives an empty string;
// checkFiles tells the two apart from a usable path. "config" has no field and shows as empty.
std::optional<std::string> settingValue(const configurationStruct& c, std::string_view key) {
  const Setting* s = findSetting(key);
  if (!s) return std::nullopt;
  struct Show {
    const configurationStruct& c;
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(std::string configurationStruct::*f) const { return c.*f; }
    std::string operator()(int64_t configurationStruct::*f) const { return std::to_string(c.*f); }
    std::string operator()(double configurationStruct::*f) const { return fmt::format("{}", c.*f); }
    std::string operator()(bool configurationStruct::*f) const { return c.*f ? "yes" : "no"; }
    std::string operator()(std::vector<std::string> configurationStruct::*f) const {
      std::string out;
      // Joins entries as stored, with a comma before each but the first: after "server=a,b" this
      // gives "a:4730,b:4730".
      for (const auto& e : c.*f) out += (out.empty() ? "" : ",") + e;
      return out;
    }
  };
  return std::visit(Show{c}, s->field);
}

// Takes the key as the first element and the value as the second; a missing value counts as empty,
// and further elements are ignored. Text, numbers and flags replace what was there, lists are
// extended.
void readSetting(const std::vector<std::string>& pair, configurationStruct& c,
                 ConfigReport* report) {
  if (pair.empty()) return;
  // The key is matched without regard to case, but the value keeps its case, since it may be a
  // path, a key or a message.
  const std::string key = lower(trimSpaces(pair[0]));
  const std::string value(pair.size() > 1 ? trimSpaces(pair[1]) : std::string_view());

  const Setting* s = findSetting(key);
  if (!s) {
    // Unknown keys are ignored; only the check says so.
    if (report) {
      std::string near = nearestSetting(key);
      report->add("unknown setting \"" + key + "\"" +
                  (near.empty() ? "" : " (did you mean \"" + near + "\"?)"));
    }
    return;
  }
  // The origin is noted before the value is stored or an include is followed, while the report's
  // current place is still that of this setting.
  if (report) {
    report->noteSet(key);
    for (auto& text : valueProblems(key, s->type, value)) report->add(std::move(text));
  }
  switch (s->type) {
    case SettingType::kText:
      c.*std::get<std::string configurationStruct::*>(s->field) = value;
      return;
    case SettingType::kInteger:
      c.*std::get<int64_t configurationStruct::*>(s->field) = getInt(value);
      return;
    case SettingType::kReal:
      c.*std::get<double configurationStruct::*>(s->field) = getFloat(value);
      return;
    case SettingType::kFlag:
      c.*std::get<bool configurationStruct::*>(s->field) = flagValue(value);
      return;
    case SettingType::kSize:
      c.*std::get<int64_t configurationStruct::*>(s->field) = parseBytes(value);
      return;
    case SettingType::kServers: {
      auto& list = c.*std::get<std::vector<std::string> configurationStruct::*>(s->field);
      // Each entry is trimmed before the default port is added; otherwise the blank in "a, b"
      // would end up inside the second address.
      for (auto part : splitComma(value))
        list.push_back(fixGearmandServerAddress(trimSpaces(part)));
      return;
    }
    case SettingType::kDupServers: {
      // Duplicate servers are used exactly as written.
      auto& list = c.*std::get<std::vector<std::string> configurationStruct::*>(s->field);
      for (auto part : splitComma(value)) list.emplace_back(part);
      return;
    }
    case SettingType::kGroups: {
      auto& list = c.*std::get<std::vector<std::string> configurationStruct::*>(s->field);
      for (auto part : splitComma(value)) list.emplace_back(trimSpaces(part));
      return;
    }
    // The value is kept whole, commas included, so several prefixes need the setting several
    // times.
    case SettingType::kCommandPrefix:
      (c.*std::get<std::vector<std::string> configurationStruct::*>(s->field)).push_back(value);
      return;
    case SettingType::kInclude:
      // Recursion: the included file is read to its end before the next setting of the including
      // file or command line, so a later setting there can override it.
      readSettingsFile(value, c, report);
      return;
  }
}

namespace {

// Opens a configuration file for reading, only when it is a regular file: opening a FIFO does
// not wait for a writer (O_NONBLOCK), and it is refused before anything reads from it.
Error openConfigFile(const std::string& path, UniqueFd& fd) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal just by being opened.
  // A descriptor that is left in `fd` on an error is closed by its owner.
  fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Error(path + ": " + errnoText(errno), errno);
  struct stat st;
  // Examines the open descriptor and not the path again, so the type tested belongs to the very
  // file that will be read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error(path + ": " + errnoText(errno), errno);
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    return Error(path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
  }
  // Non-blocking mode was wanted only for the open; the file is regular now, so the flag is taken
  // off again and the other status flags are kept.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return Error();
}

// Reads one line (without its line feed) into `line`; false at the end of the file, or when the
// line is 64 KiB or longer (which ends the file).
bool readLine(int fd, std::string& buf, size_t& pos, bool& eof, std::string& line) {
  // `buf`, `pos` and `eof` carry over between calls and must start empty, 0 and false. Bytes of
  // `buf` from `pos` on are read but not yet delivered, and `pos` never exceeds the buffer's size.
  line.clear();
  for (;;) {
    size_t nl = buf.find('\n', pos);
    size_t avail = (nl == std::string::npos ? buf.size() : nl) - pos;
    // Counts what earlier chunks contributed as well as what is about to be added, so a line
    // spread over several reads is measured as a whole: 65535 bytes pass, 65536 end the reading.
    if (line.size() + avail >= kMaxLine) return false;
    if (nl != std::string::npos) {
      line.append(buf, pos, nl - pos);
      pos = nl + 1;
      return true;
    }
    line.append(buf, pos, std::string::npos);
    buf.clear();
    pos = 0;
    // A last line without a line feed is still delivered. The next call then finds the buffer
    // empty and `eof` set, and returns false.
    if (eof) return !line.empty();
    char chunk[16384];
    ssize_t n;
    do {
      n = ::read(fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    // A read error ends the file in the same way as its real end; an interrupted read has been
    // repeated before.
    if (n <= 0) {
      eof = true;
      return !line.empty();
    }
    buf.assign(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

void readSettingsFile(const std::string& path, configurationStruct& c, ConfigReport* report) {
  // The first file is read at depth 0 and the sixteenth at depth 15; a seventeenth inside it is
  // skipped, and reading goes on after the line that named it. The report still stands at that
  // line, so the problem appears there.
  if (configDepth >= kMaxConfigDepth) {
    LOG_ERROR("config file %s nested too deeply (more than %d levels), skipping it", path,
              kMaxConfigDepth);
    if (report) {
      report->add("config file " + path + " nested too deeply (more than " +
                  std::to_string(kMaxConfigDepth) + " levels)");
    }
    return;
  }
  UniqueFd fd;
  if (Error err = openConfigFile(path, fd)) {
    // The file is named, and why it cannot be read: "permission denied" is not "not found".
    if (report) {
      report->add("cannot read config file " + err.text(), true);
    } else {
      LOG_ERROR("cannot read config file %s", err.text());
    }
    return;
  }
  ++configDepth;
  // Remembers the place of the including line or argument, since each line read below overwrites
  // it. It is put back at the end so that whatever is reported next is not attributed to the
  // included file.
  const std::string including = report ? report->place() : "";
  std::string buf, line;
  size_t pos = 0;
  bool eof = false;
  // The number advances for blank lines and remarks too, because the loop header counts it, so the
  // reported places match what an editor shows.
  for (int number = 1; readLine(fd.get(), buf, pos, eof, line); ++number) {
    std::string_view l = trimWhite(line);
    if (l.empty() || l.front() == '#') continue;
    if (report) report->setPlace(path + ":" + std::to_string(number));
    // Only the first "=" separates: "message=a=b" gives the key "message" and the value "a=b".
    auto eq = l.find('=');
    if (eq == std::string_view::npos) {
      // Like a bare command-line switch: the key with the value "yes".
      readSetting({std::string(l), "yes"}, c, report);
    } else {
      readSetting({std::string(l.substr(0, eq)), std::string(l.substr(eq + 1))}, c, report);
    }
  }
  if (report) report->setPlace(including);
  --configDepth;
}

std::pair<std::shared_ptr<configurationStruct>, Error> initConfiguration(
    const std::string& name, const std::string& build, const std::function<void()>& usage,
    const std::function<Error(configurationStruct&)>& check, const std::vector<std::string>& args,
    const std::function<void(const configurationStruct&)>& version, ConfigReport* report) {
  auto config = std::make_shared<configurationStruct>();
  config->name = name;
  config->build = build;
  setDefaultValues(*config);

  // Starts at 1 because the first argument is the program's name. Arguments apply from left to
  // right: with "--debug=1 --config=f", a debug line in f wins, and in the opposite order the
  // command line does.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (report) report->setPlace(commandLinePlace(i));
    if (arg.empty() || arg[0] != '-') {
      LOG_ERROR("%s is not a param!, ignoring", arg);
      if (report) report->add("\"" + arg + "\" is not an option (options begin with \"-\")");
      continue;
    }
    // Lowered only for comparing with the switches; the setting itself is cut from `arg`, so the
    // value keeps its case.
    const std::string opt = lower(arg);
    if (opt == "--help" || opt == "-h") {
      usage();
      continue;
    }
    if (opt == "--version" || opt == "-v") {
      // The callback sees the settings read so far, as arguments after this one are not processed;
      // the process then ends with exit code 3.
      if (version) version(*config);
      std::exit(3);
    }
    if (opt == "--config-test") continue;  // the check itself (configcheck.h), not a setting
    // Matches only the bare switch. "-d=;" is a different text, falls through to readSetting and
    // sets the delimiter through the key "d".
    if (opt == "-d" || opt == "--daemon") {
      config->daemon = true;
      continue;
    }
    if (opt == "-r" || opt == "-m") {
      // This early return skips both the removal of duplicates and the validation, but still hands
      // back the configuration read so far.
      if (i + 1 >= args.size()) return {config, Error(opt + " requires an argument")};
      // The next argument is consumed whatever it looks like, so "-r -1" gives the return code -1
      // and a message may begin with a dash.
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
    // Without a "=", `eq` is npos and substr takes the whole text as the key, with "yes" as its
    // value: "--hosts" equals "--hosts=yes".
    std::string key(setting.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "yes" : std::string(setting.substr(eq + 1));
    if (key.empty()) continue;
    readSetting({key, value}, *config, report);
  }

  config->removeDuplicates();
  // Validation sees the lists without duplicates and may adjust the configuration. A null `check`
  // skips it. The configuration is returned next to an error too, which lets configTest go on to
  // examine the files it names.
  Error err = check ? check(*config) : Error();
  return {config, err};
}

}  // namespace tessel
