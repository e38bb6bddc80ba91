// The worker's settings: the record with every setting and its default, the command line and
// configuration file reader that fills it, and its validation.
//
// A record is built once (at start and at every reload), validated and from then on only read;
// holders share it through std::shared_ptr<const configurationStruct>. The only changes after
// validation are the TLS context loaded from the files the record names (loadTls) and the
// open-files clamp of maxWorker, both made before the record is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel-worker/base/error.h"

namespace gearman {
class TlsContext;
}

namespace tessel {

inline constexpr const char* kVersion = "1.2.1";

struct configurationStruct {
  std::string name;
  std::string build;
  std::string identifier;
  int64_t debug = 0;
  std::string logfile;
  std::string logmode;
  std::vector<std::string> dupserver;
  bool eventhandler = false;
  bool notifications = false;
  bool services = false;
  bool hosts = false;
  std::vector<std::string> hostgroups;
  std::vector<std::string> servicegroups;
  bool encryption = false;
  std::string key;
  std::string keyfile;
  std::string pidfile;
  int64_t jobTimeout = 0;
  int64_t minWorker = 0;
  int64_t maxWorker = 0;
  int64_t idleTimeout = 0;
  int64_t maxAge = 0;
  int64_t spawnRate = 0;
  int64_t sinkRate = 0;
  double loadLimit1 = 0;
  double loadLimit5 = 0;
  double loadLimit15 = 0;
  int64_t memLimit = 0;
  int64_t backgroundingThreshold = 0;
  bool showErrorOutput = false;
  bool dupResultsArePassive = false;
  int64_t dupServerBacklogQueueSize = 0;
  int64_t gearmanConnectionTimeout = 0;
  std::vector<std::string> restrictPath;
  std::vector<std::string> server;
  int64_t timeoutReturn = 0;
  bool daemon = false;
  std::string prometheusServer;
  int64_t timeout = 0;
  std::string delimiter;
  std::string host;
  std::string service;
  std::string resultQueue;
  int64_t returnCode = 0;
  std::string message;
  bool active = false;
  double startTime = 0;
  double finishTime = 0;
  double latency = 0;
  std::string flagProfile;
  std::string flagCPUProfile;
  std::string flagMemProfile;
  // Containment of checks: "auto", "yes" or "no" (a cgroup of its own per check); limits of
  // each check's cgroup, 0 for none (memory in bytes, -1 when its text was malformed).
  std::string checkCgroup;
  int64_t checkMemoryMax = 0;
  int64_t checkPidsMax = 0;
  // The result spool: its directory (empty: none), how long a result may wait there (seconds)
  // and how large it may grow (bytes, -1 when its text was malformed); 0 for no limit. Read when
  // the process starts.
  std::string resultSpool;
  int64_t resultSpoolMaxAge = 0;
  int64_t resultSpoolMaxSize = 0;
  // TLS on every job-server connection: "yes" or "no" (or on/off, 1/0); the CA certificates a
  // server certificate must chain to (empty: the system's), the client certificate and its key
  // (PEM, both or neither), and the name the server certificate must carry (empty: each
  // server's host).
  std::string tls;
  std::string tlsCaFile;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsServerName;
  // What those files hold, shared by every connection made with this record; set by loadTls
  // (config/tls.h) before the record is shared; none while TLS is off.
  std::shared_ptr<const gearman::TlsContext> tlsContext;

  // Drops later repeats from the lists (byte-wise comparison, order kept).
  void removeDuplicates();
};

using ConfigPtr = std::shared_ptr<const configurationStruct>;

class ConfigReport;

// The kinds of value a setting takes; the settings table gives each key its kind.
enum class SettingType {
  kText,
  kInteger,
  kReal,
  kFlag,           // yes, on or 1 switch it on
  kSize,           // bytes with an optional K, M, G or T
  kServers,        // host[:port], comma-separated
  kDupServers,     // servers used as written, comma-separated
  kGroups,         // names, comma-separated
  kCommandPrefix,  // one entry per key
  kInclude,        // another configuration file, read at once
};

const char* settingTypeName(SettingType type);

struct SettingInfo {
  std::string key;
  SettingType type;
};

// Every key that the command line and the files take, in the order of the settings table.
const std::vector<SettingInfo>& settingsTable();

// The value that `key` holds in `config` as text (lists joined with ","; flags "yes" or "no"),
// or none when the table has no such key.
std::optional<std::string> settingValue(const configurationStruct& config, std::string_view key);

// Fills a fresh record with the defaults.
void setDefaultValues(configurationStruct& config);

// Validation; may raise maxWorker to minWorker.
Error checkForReasonableConfig(configurationStruct& config);

// Whether the record asks for TLS on job-server connections.
bool tlsEnabled(const configurationStruct& config);

// Builds a record from defaults and `args` (the process arguments, args[0] being the program),
// reading the configuration files they name; then removeDuplicates and `check`. `usage` prints
// the usage text and ends the process. "--version" prints the version text with `version`
// (nothing without one) and exits with 3. With a `report`, every setting is also checked as
// it is read and its place noted there (see configcheck.h).
std::pair<std::shared_ptr<configurationStruct>, Error> initConfiguration(
    const std::string& name, const std::string& build, const std::function<void()>& usage,
    const std::function<Error(configurationStruct&)>& check, const std::vector<std::string>& args,
    const std::function<void(const configurationStruct&)>& version = nullptr,
    ConfigReport* report = nullptr);

// Applies one key and (optional) value; with a `report`, also checks them there.
void readSetting(const std::vector<std::string>& pair, configurationStruct& config,
                 ConfigReport* report = nullptr);

// Applies every setting line of one file. Only a regular file is read (a FIFO or a device could
// block the reader for good); one that cannot be read is an Error line and skipped, and also a
// problem in `report`.
void readSettingsFile(const std::string& path, configurationStruct& config,
                      ConfigReport* report = nullptr);

int64_t getInt(std::string_view text);
double getFloat(std::string_view text);
// A decimal number with an optional sign ("+1.5", "-2", "1e3"); none for anything else.
std::optional<double> parseFloat(std::string_view text);
std::string fixGearmandServerAddress(std::string_view text);

}  // namespace tessel
