#include "tessel-worker/config/configcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/config/loader.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/config/tls.h"

namespace tessel {
namespace {

// How the worker uses a file that a setting names.
enum class FileUse {
  kSecret,    // read; must not be readable by others (the key)
  kReadable,  // read
  kLog,       // appended to; it and its directories are created when missing
  kPid,       // written; its directory is created when missing
  kProfile,   // written when asked for
};

bool logGoesToFile(const configurationStruct& c) {
  return c.debug < 3 && c.logfile != "stderr" && !c.logfile.empty() &&
         (c.logmode == "automatic" || c.logmode == "file");
}

// The files that settings name, each checked by how the worker uses it, when `inUse` (none:
// whenever the setting is not empty). A new setting that names a file gets its line here.
struct FileCheck {
  const char* key;
  FileUse use;
  bool (*inUse)(const configurationStruct&);
  const char* what;  // as the problem names the file
};
const FileCheck kFileChecks[] = {
    {"keyfile", FileUse::kSecret,
     [](const configurationStruct& c) { return c.encryption && c.key.empty(); }, "key file"},
    {"logfile", FileUse::kLog, logGoesToFile, "log file"},
    {"pidfile", FileUse::kPid,
     [](const configurationStruct& c) { return c.pidfile != "%PIDFILE%"; }, "pid file"},
    {"cpuprofile", FileUse::kProfile, nullptr, "CPU profile"},
    {"memprofile", FileUse::kProfile, nullptr, "memory profile"},
};

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether the directory `dir` exists and takes new files, or can be created; the reason when
// not. Nothing is left behind.
std::string directoryProblem(const std::string& dir) {
  std::string missing;  // the outermost directory that would have to be made
  std::string p = dir;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return p + ": " + errnoText(errno);
    missing = p;
    std::string up = parentOf(p);
    if (up == p) break;
    p = up;
  }
  if (!S_ISDIR(st.st_mode)) return p + ": not a directory";
  if (!missing.empty()) {
    // Only trying tells (root passes every permission test, not a read-only or a virtual file
    // system): the outermost missing directory is made and removed again at once.
    if (::mkdir(missing.c_str(), 0700) != 0) {
      return "cannot create directory " + missing + ": " + errnoText(errno);
    }
    ::rmdir(missing.c_str());
    return "";
  }
  if (::access(p.c_str(), W_OK | X_OK) != 0) return "directory " + p + ": " + errnoText(errno);
  return "";
}

// What stands against the worker writing `path` (created when missing): a link or another kind
// of file in its place, no write permission, a directory that cannot be made.
std::string writableProblem(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoText(errno);
    return directoryProblem(parentOf(path));
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link (the worker does not write through links)";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), W_OK) != 0) return errnoText(errno);
  return "";
}

// What stands against the worker reading `path`; for a secret also readability by others.
std::string readableProblem(const std::string& path, bool secret) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errnoText(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errnoText(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (secret && (st.st_mode & S_IROTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("readable by others (mode ") + mode + "): chmod o-r " + path;
  }
  return "";
}

// Opens the log file as the logger will, creating its directories and the file.
std::string prepareLogFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link (the worker does not write through links)";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
  } else if (Error err = createDirectories(parentOf(path))) {
    return err.text();
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return errnoText(errno);
  return "";
}

std::string fileProblem(const FileCheck& check, const std::string& path, FileCheckMode mode,
                        bool strictKeyMode) {
  switch (check.use) {
    case FileUse::kSecret:
      return readableProblem(path, strictKeyMode);
    case FileUse::kReadable:
      return readableProblem(path, false);
    case FileUse::kLog:
      return mode == FileCheckMode::kPrepare ? prepareLogFile(path) : writableProblem(path);
    case FileUse::kPid:
      // A reload does not take a new pid file; only a start writes one.
      return mode == FileCheckMode::kPrepare ? "" : writableProblem(path);
    case FileUse::kProfile:
      return writableProblem(path);
  }
  return "";
}

size_t editDistance(std::string_view a, std::string_view b) {
  auto same = [](char x, char y) {
    return x == y || ((x == '-' || x == '_') && (y == '-' || y == '_'));
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ConfigReport::originOf(const std::string& key) const {
  auto it = origins_.find(key);
  return it == origins_.end() ? "" : it->second;
}

const ConfigProblem* ConfigReport::firstUnreadableFile() const {
  for (const auto& p : problems_)
    if (p.unreadableFile) return &p;
  return nullptr;
}

std::string commandLinePlace(size_t index) { return "command line:" + std::to_string(index); }

std::string nearestSetting(std::string_view key) {
  std::string best;
  size_t bestDistance = 3;  // at most two edits, and fewer than half the key
  for (const auto& s : settingsTable()) {
    size_t d = editDistance(key, s.key);
    if (d < bestDistance && d * 2 < s.key.size()) {
      best = s.key;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<ConfigProblem> checkFiles(const configurationStruct& config, const ConfigReport& report,
                                      FileCheckMode mode, bool strictKeyMode) {
  std::vector<ConfigProblem> out;
  for (const auto& check : kFileChecks) {
    std::optional<std::string> path = settingValue(config, check.key);
    if (!path || path->empty() || (check.inUse && !check.inUse(config))) continue;
    std::string problem = fileProblem(check, *path, mode, strictKeyMode);
    if (problem.empty()) continue;
    out.push_back({report.originOf(check.key),
                   std::string(check.what) + " " + *path + ": " + problem, false});
  }
  return out;
}

std::string debugOptionsConflict(const configurationStruct& c) {
  if (!c.flagProfile.empty() && (!c.flagCPUProfile.empty() || !c.flagMemProfile.empty()))
    return "either use --debug-profile or --cpu/memprofile, not both";
  return "";
}

std::string keyFileExposure(const configurationStruct& c) {
  if (!c.encryption || !c.key.empty() || c.keyfile.empty()) return "";
  std::string problem = readableProblem(c.keyfile, true);
  if (problem.find("readable by others") == std::string::npos) return "";
  return "key file " + c.keyfile + " is " + problem;
}

int configTest(const std::string& build, const std::vector<std::string>& args,
               const std::function<void()>& usage,
               const std::function<void(const configurationStruct&)>& version) {
  // The check writes no log: what the parser would log is reported below instead.
  muteLogger();
  ConfigReport report;
  auto [config, err] = initConfiguration("tessel_worker", build, usage, checkForReasonableConfig,
                                         args, version, &report);
  std::vector<ConfigProblem> problems = report.problems();
  // A validation error about a setting whose value was reported already says nothing new.
  auto reported = [&](const std::string& text) {
    for (const auto& p : problems) {
      auto space = text.find(' ');
      if (space != std::string::npos && p.text.starts_with("\"" + text.substr(0, space) + "="))
        return true;
    }
    return false;
  };
  if (err && !reported(err.text())) {
    // A record as a whole is named by its first configuration file.
    std::string where = "command line";
    for (size_t i = 1; i < args.size(); ++i) {
      std::string_view a = args[i];
      while (a.starts_with("-")) a.remove_prefix(1);
      if (a.size() > 7 && (a.substr(0, 7) == "config=" || a.substr(0, 7) == "CONFIG=")) {
        where = std::string(a.substr(7));
        break;
      }
    }
    problems.push_back({where, err.text(), false});
  }
  if (config) {
    auto files = checkFiles(*config, report, FileCheckMode::kLook, true);
    problems.insert(problems.end(), files.begin(), files.end());
    if (std::string conflict = debugOptionsConflict(*config); !conflict.empty())
      problems.push_back({report.originOf("debug-profiler"), conflict, false});
    // The TLS files, read as a start reads them; what a start only warns about counts here too.
    // Each text begins with the setting it is about.
    std::vector<std::string> tlsTexts;
    if (Error e = loadTls(*config, &tlsTexts)) tlsTexts.insert(tlsTexts.begin(), e.text());
    for (auto& text : tlsTexts) {
      std::string where = report.originOf(text.substr(0, text.find(' ')));
      problems.push_back({std::move(where), std::move(text), false});
    }
  }
  for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.line().c_str());
  std::fflush(stderr);
  return problems.empty() ? 0 : 2;
}

}  // namespace tessel
