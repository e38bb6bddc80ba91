// Checking a configuration as an operator means it: what reading the command line and the files
// found wrong (ConfigReport, filled by the parser as it reads), and the files that the settings
// name (the key file, the log file, the pid file, the profiles), checked without touching them
// (`--config-test`) or prepared as the worker is about to use them (a reload).
//
// A ConfigReport belongs to the one thread that reads a configuration with it. The file checks
// are stateless and may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tessel-worker/base/error.h"
#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

// One problem and where it was found: "path:line", "command line:<argument>", or a path alone.
struct ConfigProblem {
  std::string where;
  std::string text;
  // A file that could not be read (missing, unreadable, not a regular file): a reload refuses
  // a configuration with such a problem, a start skips the file.
  bool unreadableFile = false;

  std::string line() const { return where.empty() ? text : where + ": " + text; }
};

class ConfigReport {
 public:
  // The place that the following settings come from.
  void setPlace(std::string where) { place_ = std::move(where); }
  const std::string& place() const { return place_; }

  void add(std::string text, bool unreadableFile = false) {
    problems_.push_back({place_, std::move(text), unreadableFile});
  }
  void addAt(std::string where, std::string text) {
    problems_.push_back({std::move(where), std::move(text), false});
  }

  // A setting was given at the current place; the latest place of each key is kept.
  void noteSet(const std::string& key) { origins_[key] = place_; }
  // Where `key` was last given; empty when it was not given.
  std::string originOf(const std::string& key) const;

  const std::vector<ConfigProblem>& problems() const { return problems_; }
  // The first file that could not be read, or null.
  const ConfigProblem* firstUnreadableFile() const;

 private:
  std::string place_;
  std::vector<ConfigProblem> problems_;
  std::map<std::string, std::string> origins_;
};

// The place for argument `index` of the command line.
std::string commandLinePlace(size_t index);

// The setting whose key is nearest to `key` (a '-' and a '_' count as the same), or an empty
// text when none is close.
std::string nearestSetting(std::string_view key);

// What to do with the files the settings name.
enum class FileCheckMode {
  kLook,     // look only: nothing is created or opened for writing (--config-test)
  kPrepare,  // create what the worker would create (directories, the log file) and read the key
};

// Checks every file that `config` names, each reported at the place its setting was given
// (`report`'s origins): the key file (when encryption takes it), the log file (when the log goes
// there), the pid file, the CPU and memory profiles. A key file readable by others is a problem
// only when `strictKeyMode`.
std::vector<ConfigProblem> checkFiles(const configurationStruct& config, const ConfigReport& report,
                                      FileCheckMode mode, bool strictKeyMode);

// The debug options that cannot be combined; empty when they can.
std::string debugOptionsConflict(const configurationStruct& config);

// Whether the key file is readable by others than its owner and group; the text of a Warn line
// for it, or empty.
std::string keyFileExposure(const configurationStruct& config);

// `--config-test`: reads `args` as a start would, without starting anything (no log, no pid
// file), and prints every problem on standard error, one line each. Returns the exit code: 0
// without problems, else 2. `usage` and `version` serve the help and version switches.
int configTest(const std::string& build, const std::vector<std::string>& args,
               const std::function<void()>& usage,
               const std::function<void(const configurationStruct&)>& version);

}  // namespace tessel
