#include "tessel-worker/supervisor/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "tessel-worker/base/error.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/supervisor/spawner.h"

namespace tessel {
namespace {

using Clock = std::chrono::steady_clock;

// Free cgroups kept for reuse; beyond this, a returned one is removed.
constexpr size_t kMaxFree = 64;
// A killed cgroup that is not empty after this long is reported once.
constexpr auto kStuckAfter = std::chrono::seconds(10);

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const std::string& path, std::string_view text, int* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  *err = ok ? 0 : errno;
  ::close(fd);
  return ok;
}

// The value of `key` in a flat keyed file ("populated 1\nfrozen 0\n"); -1 when absent.
int64_t keyedValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      int64_t v = -1;
      std::from_chars(line.data() + key.size() + 1, line.data() + line.size(), v);
      return v;
    }
    pos = end + 1;
  }
  return -1;
}

// Reads a small cgroup file through an open descriptor from its start.
std::string preadAll(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A small cgroup file by its path; empty when it cannot be read.
std::string readPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? preadAll(fd.get()) : std::string();
}

UniqueFd openAt(int dir, const char* name, int flags) {
  return UniqueFd(::openat(dir, name, flags | O_CLOEXEC));
}

bool hasWord(const std::string& list, const std::string& word) {
  std::istringstream in(list);
  std::string w;
  while (in >> w)
    if (w == word) return true;
  return false;
}

// Removes a check cgroup directory, killing and waiting (bounded) for what is still in it.
void removeCgroup(CheckCgroup& cg, const std::string& path) {
  if (cg.populated()) {
    cg.kill();
    auto until = Clock::now() + std::chrono::seconds(2);
    while (cg.populated() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    LOG_WARN("cannot remove cgroup %s: %s", path, errnoText(errno));
  }
}

}  // namespace

// ---- CheckCgroup ----

bool CheckCgroup::populated() const {
  if (seenEmpty_) return false;
  UniqueFd events = openAt(dir_.get(), "cgroup.events", O_RDONLY);
  seenEmpty_ = events.valid() && keyedValue(preadAll(events.get()), "populated") == 0;
  return !seenEmpty_;
}

void CheckCgroup::kill() const {
  killed_ = true;
  UniqueFd fd = openAt(dir_.get(), "cgroup.kill", O_WRONLY);
  if (!fd.valid() || ::pwrite(fd.get(), "1", 1, 0) != 1) {
    // Without cgroup.kill (it was checked at set-up) this cannot happen; signal them one by one.
    for (pid_t p : processes()) ::kill(p, SIGKILL);
  }
}

std::vector<pid_t> CheckCgroup::processes() const {
  std::vector<pid_t> pids;
  UniqueFd fd = openAt(dir_.get(), "cgroup.procs", O_RDONLY);
  if (!fd.valid()) return pids;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  std::istringstream in(text);
  pid_t p;
  while (in >> p) pids.push_back(p);
  return pids;
}

int64_t CheckCgroup::memoryPeak() const {
  if (!peak_.valid() || !peakValid_) return -1;
  std::string text = preadAll(peak_.get());
  int64_t v = -1;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

int64_t CheckCgroup::oomKills() const {
  if (!memoryEvents_) return 0;
  UniqueFd fd = openAt(dir_.get(), "memory.events", O_RDONLY);
  if (!fd.valid()) return 0;
  return std::max<int64_t>(0, keyedValue(preadAll(fd.get()), "oom_kill"));
}

bool CheckCgroup::memoryLimitHit() const { return memoryEvents_ && oomKills() > oomKillsBefore_; }

// ---- CheckCgroups ----

CheckCgroups::CheckCgroups(std::string root, bool removeRoot, CgroupLimits limits,
                           std::vector<std::string> controllers)
    : root_(std::move(root)),
      removeRoot_(removeRoot),
      limits_(limits),
      controllers_(std::move(controllers)) {}

CheckCgroups::~CheckCgroups() {
  std::vector<std::unique_ptr<CheckCgroup>> all;
  {
    std::lock_guard l(mu_);
    for (auto& cg : free_) all.push_back(std::move(cg));
    for (auto& cg : dirty_) all.push_back(std::move(cg));
    free_.clear();
    dirty_.clear();
    // Those left to their processes stay theirs: removed only when empty.
    for (const auto& path : left_) ::rmdir(path.c_str());
    left_.clear();
  }
  for (auto& cg : all) {
    std::string path = cg->path_;
    cg->dir_.reset();
    removeCgroup(*cg, path);
  }
  if (removeRoot_ && ::rmdir(root_.c_str()) != 0 && errno != ENOENT) {
    LOG_WARN("cannot remove cgroup %s: %s", root_, errnoText(errno));
  }
}

bool CheckCgroups::hasController(const std::string& name) const {
  return std::find(controllers_.begin(), controllers_.end(), name) != controllers_.end();
}

size_t CheckCgroups::made() const {
  std::lock_guard l(mu_);
  return made_;
}

std::unique_ptr<CheckCgroup> CheckCgroups::make() {
  uint64_t n;
  {
    std::lock_guard l(mu_);
    n = next_++;
  }
  auto cg = std::make_unique<CheckCgroup>();
  cg->path_ = root_ + "/check-" + std::to_string(n);
  if (::mkdir(cg->path_.c_str(), 0755) != 0 && errno != EEXIST) return nullptr;
  auto fail = [&] {
    int e = errno;
    ::rmdir(cg->path_.c_str());
    errno = e;
    return nullptr;
  };
  cg->dir_.reset(::open(cg->path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cg->dir_.valid()) return fail();
  if (::faccessat(cg->dir_.get(), "cgroup.events", R_OK, 0) != 0 ||
      ::faccessat(cg->dir_.get(), "cgroup.kill", W_OK, 0) != 0) {
    return fail();
  }
  int err = 0;
  if (limits_.memoryMax > 0 && hasController("memory") &&
      !writeFile(cg->path_ + "/memory.max", std::to_string(limits_.memoryMax), &err)) {
    errno = err;
    return fail();
  }
  if (limits_.pidsMax > 0 && hasController("pids") &&
      !writeFile(cg->path_ + "/pids.max", std::to_string(limits_.pidsMax), &err)) {
    errno = err;
    return fail();
  }
  if (hasController("memory")) {
    cg->peak_ = openAt(cg->dir_.get(), "memory.peak", O_RDWR);
    cg->memoryEvents_ = ::faccessat(cg->dir_.get(), "memory.events", R_OK, 0) == 0;
  }
  std::lock_guard l(mu_);
  ++made_;
  return cg;
}

void CheckCgroups::reclaimDirty(std::vector<std::unique_ptr<CheckCgroup>>& gone) {
  // Left ones are looked at through their paths: they hold no descriptor.
  std::erase_if(left_, [&](const std::string& path) {
    const bool gone = ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
    if (!gone && keyedValue(readPath(path + "/cgroup.events"), "populated") != 0) return false;
    if (!gone && ::rmdir(path.c_str()) != 0 && errno != ENOENT) return false;
    --made_;
    return true;
  });
  if (dirty_.empty()) return;
  auto now = Clock::now();
  for (size_t i = 0; i < dirty_.size();) {
    CheckCgroup& cg = *dirty_[i];
    if (!cg.populated()) {
      gone.push_back(std::move(dirty_[i]));
      dirty_[i] = std::move(dirty_.back());
      dirty_.pop_back();
      --made_;
      continue;
    }
    if (!cg.warnedStuck_ && now - cg.killedAt_ > kStuckAfter) {
      cg.warnedStuck_ = true;
      LOG_WARN("cgroup %s is not empty %d seconds after it was killed", cg.path_,
               std::chrono::duration_cast<std::chrono::seconds>(kStuckAfter).count());
      cg.kill();
    }
    ++i;
  }
}

void CheckCgroups::remove(std::vector<std::unique_ptr<CheckCgroup>> gone) {
  for (auto& cg : gone) {
    std::string path = cg->path_;
    cg->dir_.reset();
    removeCgroup(*cg, path);
  }
}

std::unique_ptr<CheckCgroup> CheckCgroups::acquire() {
  std::unique_ptr<CheckCgroup> cg;
  std::vector<std::unique_ptr<CheckCgroup>> gone;
  {
    std::lock_guard l(mu_);
    reclaimDirty(gone);
    if (!free_.empty()) {
      cg = std::move(free_.back());
      free_.pop_back();
    }
  }
  remove(std::move(gone));
  if (!cg) return make();
  if (cg->peak_.valid()) {
    // Since Linux 6.12 a write resets the peak seen through this descriptor; before, the peak
    // of a reused cgroup covers its earlier checks and is not reported.
    if (::pwrite(cg->peak_.get(), "reset\n", 6, 0) != 6) cg->peakValid_ = false;
  }
  cg->seenEmpty_ = false;
  cg->oomKillsBefore_ = cg->oomKills();
  return cg;
}

void CheckCgroups::release(std::unique_ptr<CheckCgroup> cg) {
  if (!cg) return;
  if (cg->populated()) {
    cg->kill();
    cg->killedAt_ = Clock::now();
    std::lock_guard l(mu_);
    dirty_.push_back(std::move(cg));
    return;
  }
  {
    std::lock_guard l(mu_);
    if (!cg->killed_ && free_.size() < kMaxFree) {
      free_.push_back(std::move(cg));
      return;
    }
    --made_;
  }
  std::vector<std::unique_ptr<CheckCgroup>> gone;
  gone.push_back(std::move(cg));
  remove(std::move(gone));
}

void CheckCgroups::leave(std::unique_ptr<CheckCgroup> cg) {
  if (!cg) return;
  if (!cg->populated()) {
    release(std::move(cg));
    return;
  }
  std::lock_guard l(mu_);
  left_.push_back(cg->path_);
}

size_t CheckCgroups::left() const {
  std::lock_guard l(mu_);
  return left_.size();
}

void CheckCgroups::removeIdle() {
  std::vector<std::unique_ptr<CheckCgroup>> idle;
  {
    std::lock_guard l(mu_);
    reclaimDirty(idle);
    made_ -= free_.size();
    for (auto& cg : free_) idle.push_back(std::move(cg));
    free_.clear();
  }
  remove(std::move(idle));
  if (removeRoot_) ::rmdir(root_.c_str());  // fails while checks still run in it
}

// ---- finding the subtree ----

std::string cgroup2MountFrom(const std::string& mountinfo) {
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <maj:min> <root> <mount point> <options> [optional...] - <type> ..."
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, mountPoint;
    head >> id >> parent >> dev >> root >> mountPoint;
    // Octal escapes (\040 for a space) in mount points.
    std::string out;
    for (size_t i = 0; i < mountPoint.size(); ++i) {
      if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
        int v = 0;
        auto r = std::from_chars(mountPoint.data() + i + 1, mountPoint.data() + i + 4, v, 8);
        if (r.ec == std::errc() && r.ptr == mountPoint.data() + i + 4) {
          out += static_cast<char>(v);
          i += 3;
          continue;
        }
      }
      out += mountPoint[i];
    }
    return out;
  }
  return "";
}

std::string cgroup2PathFrom(const std::string& procCgroup) {
  std::istringstream in(procCgroup);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

namespace {

// The cgroup is one that systemd handed to this service (Delegate=yes).
bool delegated(const std::string& dir) {
  char v[8];
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    ssize_t n = ::getxattr(dir.c_str(), name, v, sizeof v);
    if (n == 1 && v[0] == '1') return true;
  }
  return false;
}

}  // namespace

CgroupSetup setUpCheckCgroups(CgroupMode mode, CgroupLimits limits) {
  CgroupSetup out;
  if (mode == CgroupMode::kNo) return out;
  auto unusable = [&](const std::string& why) {
    if (mode == CgroupMode::kYes) {
      out.error = "check_cgroup=yes but " + why;
    } else {
      out.info.push_back("check_cgroup: " + why + "; checks run in process groups only");
    }
    return out;
  };

  std::string mount = cgroup2MountFrom(readFile("/proc/self/mountinfo"));
  if (mount.empty()) return unusable("no cgroup v2 hierarchy is mounted");
  std::string own = cgroup2PathFrom(readFile("/proc/self/cgroup"));
  if (own.empty()) return unusable("this process is in no cgroup v2");
  std::string base = own == "/" ? mount : mount + own;

  const std::string pid = std::to_string(::getpid());
  std::string procs = readFile(base + "/cgroup.procs");
  bool alone = procs == pid + "\n";
  std::string root;
  bool removeRoot = false;
  int err = 0;
  if (own != "/" && alone && delegated(base)) {
    // systemd's delegated cgroup: the worker moves into a leaf so that its own cgroup may
    // hand controllers to the check cgroups beside that leaf.
    root = base;
    std::string leaf = base + "/worker";
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
      return unusable("cannot create cgroup " + leaf + ": " + errnoText(errno));
    }
    if (!writeFile(leaf + "/cgroup.procs", pid, &err)) {
      return unusable("cannot move into cgroup " + leaf + ": " + errnoText(err));
    }
  } else {
    root = base + "/tessel_worker-" + pid;
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
      return unusable("cannot create cgroup " + root + ": " + errnoText(errno));
    }
    removeRoot = true;
  }
  auto undo = [&](const std::string& why) {
    if (removeRoot) ::rmdir(root.c_str());
    return unusable(why);
  };
  if (::access((root + "/cgroup.procs").c_str(), W_OK) != 0) {
    return undo("cgroup " + root + " is not writable");
  }

  // Controllers: memory for peak accounting (and its limit), pids for its limit.
  std::string available = readFile(root + "/cgroup.controllers");
  std::vector<std::string> enabled;
  for (const char* c : {"memory", "pids"}) {
    bool wanted = std::string(c) == "memory" || limits.pidsMax > 0;
    if (!wanted || !hasWord(available, c)) continue;
    if (writeFile(root + "/cgroup.subtree_control", std::string("+") + c, &err)) {
      enabled.push_back(c);
    }
  }
  auto missing = [&](const char* controller, const char* setting) {
    std::string why = std::string(setting) + " needs the " + controller +
                      " controller, which cgroup " + root + " cannot give its checks";
    if (mode == CgroupMode::kYes) {
      out.error = why;
    } else {
      out.warnings.push_back(why + "; " + setting + " is ignored");
    }
  };
  if (limits.memoryMax > 0 && std::find(enabled.begin(), enabled.end(), "memory") == enabled.end())
    missing("memory", "check_memory_max");
  if (limits.pidsMax > 0 && std::find(enabled.begin(), enabled.end(), "pids") == enabled.end())
    missing("pids", "check_pids_max");
  if (!out.error.empty()) {
    if (removeRoot) ::rmdir(root.c_str());
    return out;
  }

  auto cgroups = std::make_shared<CheckCgroups>(root, removeRoot, limits, enabled);
  auto first = cgroups->acquire();
  if (!first)
    return unusable("cannot create a check cgroup below " + root + ": " +
                    errnoText(errno));  // the subtree goes with `cgroups`
  int cloneErr = 0;
  if (!cloneIntoCgroupWorks(first->dirFd(), &cloneErr)) {
    cgroups->release(std::move(first));
    return unusable(
        "this kernel cannot start a process into a cgroup (clone3: " + errnoText(cloneErr) + ")");
  }
  cgroups->release(std::move(first));
  out.cgroups = std::move(cgroups);
  out.info.push_back("check_cgroup: every check runs in a cgroup of its own below " + root);
  return out;
}

}  // namespace tessel
