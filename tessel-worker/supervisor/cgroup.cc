/*
 * Runs each check in a cgroup v2 directory of its own, so that its processes can be killed
 * together, limited and measured. setUpCheckCgroups() finds or makes the root, enables controllers
 * and tries one cgroup before it hands out a pool. A caller takes a cgroup with acquire() and
 * gives it back with release(), or with leave() when its processes may live on. The pool's lists
 * and counters are guarded by one mutex, while directories are created and most are removed
 * outside it. A separate path, armed with the root's name, cleans up by raw system calls when no
 * destructor will run.
 */
#include "tessel-worker/supervisor/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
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

// Reads to end of file instead of asking for a size, because files under /proc report a size of 0.
// A file that cannot be opened gives an empty string, which the callers take as "nothing found".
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
  // The text goes out in a single write because the kernel takes each write to a control file as
  // one complete value or command.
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
    // The key must be followed by a space, so that "oom" does not match a line "oom_kill 3". For
    // "populated 1\nfrozen 0\n" and the key "frozen", the first line ends at 11, the second starts
    // at 12, and the number is parsed from its offset 7, giving 0.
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
  // Reading at offset 0 leaves the descriptor's position alone, so a descriptor that is kept open,
  // such as the one for memory.peak, gives the current value on every call.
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

// Compares whole words: looking for "cpu" in "cpuset memory" finds nothing, where a substring
// search would.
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
  // A cgroup directory can be removed although its control files are still listed in it; only live
  // processes or child cgroups make rmdir fail. One that has already disappeared counts as
  // removed.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    LOG_WARN("cannot remove cgroup %s: %s", path, errnoText(errno));
  }
}

}  // namespace

// ---- CheckCgroup ----

bool CheckCgroup::populated() const {
  // Once seen empty, the answer is kept until acquire() clears it, and no file is opened again. An
  // events file that cannot be read counts as populated, so a cgroup is not taken for empty on a
  // failed read.
  if (seenEmpty_) return false;
  UniqueFd events = openAt(dir_.get(), "cgroup.events", O_RDONLY);
  seenEmpty_ = events.valid() && keyedValue(preadAll(events.get()), "populated") == 0;
  return !seenEmpty_;
}

void CheckCgroup::kill() const {
  // The mark is not cleared again: release() removes a cgroup that was ever killed instead of
  // putting it back on the free list.
  killed_ = true;
  UniqueFd fd = openAt(dir_.get(), "cgroup.kill", O_WRONLY);
  if (!fd.valid() || ::pwrite(fd.get(), "1", 1, 0) != 1) {
    // Without cgroup.kill (it was checked at set-up) this cannot happen; signal them one by one.
    for (pid_t p : processes()) ::kill(p, SIGKILL);
  }
}

// Collects the whole file before parsing, since a pid may be split between two reads. The result
// is a snapshot: processes can start or exit while it is being read.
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
  // Gives -1 for "not known": no memory.peak descriptor, or a reused cgroup whose peak could not
  // be reset. A failed read leaves v at -1 as well.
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
  // A missing key comes back as -1 and is raised to 0, so that callers can compare counts without
  // a special case.
  return std::max<int64_t>(0, keyedValue(preadAll(fd.get()), "oom_kill"));
}

// The kernel's counter runs on for the life of the cgroup, so a reused one is judged by the
// increase: with 2 kills before this check and 3 now, the limit was hit; with 2 and 2 it was not.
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
    // The lists are emptied under the lock, but removal happens after it is released, because
    // removeCgroup() can sleep.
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
  // The root comes last, since rmdir refuses a cgroup that still has children.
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

// Creates a new cgroup, or returns null with errno set, which setUpCheckCgroups() puts into its
// message. The lock covers just the counters, so several threads can create directories at once
// under different numbers.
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
    // The rmdir may overwrite errno, so the cause of the failure is saved across it.
    int e = errno;
    ::rmdir(cg->path_.c_str());
    errno = e;
    return nullptr;
  };
  cg->dir_.reset(::open(cg->path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cg->dir_.valid()) return fail();
  // Both files must be usable before the cgroup is handed out: populated() depends on the first
  // and kill() on the second.
  if (::faccessat(cg->dir_.get(), "cgroup.events", R_OK, 0) != 0 ||
      ::faccessat(cg->dir_.get(), "cgroup.kill", W_OK, 0) != 0) {
    return fail();
  }
  int err = 0;
  // A limit of 0 writes nothing, and a limit whose controller was not enabled is skipped here;
  // setUpCheckCgroups() has already reported that case.
  if (limits_.memoryMax > 0 && hasController("memory") &&
      !writeFile(cg->path_ + "/memory.max", std::to_string(limits_.memoryMax), &err)) {
    // fail() takes its cause from errno, which the close inside writeFile() may have changed.
    errno = err;
    return fail();
  }
  if (limits_.pidsMax > 0 && hasController("pids") &&
      !writeFile(cg->path_ + "/pids.max", std::to_string(limits_.pidsMax), &err)) {
    errno = err;
    return fail();
  }
  if (hasController("memory")) {
    // Opened for writing too, because acquire() resets the peak through the same descriptor that
    // memoryPeak() reads.
    cg->peak_ = openAt(cg->dir_.get(), "memory.peak", O_RDWR);
    cg->memoryEvents_ = ::faccessat(cg->dir_.get(), "memory.events", R_OK, 0) == 0;
  }
  std::lock_guard l(mu_);
  // Counted only once everything has succeeded, so the failure paths above have nothing to take
  // back.
  ++made_;
  return cg;
}

// Must be called with mu_ held. Killed cgroups that have become empty are moved to `gone` for the
// caller to remove after unlocking; left ones are removed right here, which needs no waiting.
void CheckCgroups::reclaimDirty(std::vector<std::unique_ptr<CheckCgroup>>& gone) {
  // Left ones are looked at through their paths: they hold no descriptor.
  std::erase_if(left_, [&](const std::string& path) {
    const bool gone = ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
    // An unreadable events file yields -1, not 0, so the path stays on the list and is tried again
    // next time.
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
      // The last entry fills the hole and `i` stays put, so that the moved entry is examined too:
      // with A, B, C and A empty, the list becomes C, B and C is next.
      dirty_[i] = std::move(dirty_.back());
      dirty_.pop_back();
      --made_;
      continue;
    }
    // The flag limits both the warning and the second kill to one time per cgroup. Nothing polls
    // for this: it is noticed when acquire() or removeIdle() next comes by.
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
    // Every caller passes cgroups that populated() has already found empty. That remembered answer
    // is why removeCgroup() can still ask after the directory descriptor is closed, and goes
    // straight to the rmdir.
    cg->dir_.reset();
    removeCgroup(*cg, path);
  }
}

std::unique_ptr<CheckCgroup> CheckCgroups::acquire() {
  std::unique_ptr<CheckCgroup> cg;
  std::vector<std::unique_ptr<CheckCgroup>> gone;
  {
    std::lock_guard l(mu_);
    // Reclaiming on each acquire() keeps killed and left cgroups from piling up without a thread
    // of their own to collect them.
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
  // Without this, populated() would go on answering "empty" from the previous use, and release()
  // would put the cgroup back on the free list with processes still in it.
  cg->seenEmpty_ = false;
  // The baseline that memoryLimitHit() compares with; it has to be taken before the next check
  // starts.
  cg->oomKillsBefore_ = cg->oomKills();
  return cg;
}

void CheckCgroups::release(std::unique_ptr<CheckCgroup> cg) {
  if (!cg) return;
  // Processes left at this point are killed but not waited for. The cgroup waits in dirty_ until a
  // later reclaimDirty() sees it empty.
  if (cg->populated()) {
    cg->kill();
    cg->killedAt_ = Clock::now();
    std::lock_guard l(mu_);
    dirty_.push_back(std::move(cg));
    return;
  }
  {
    std::lock_guard l(mu_);
    // With 64 cgroups already free, the next one returned is removed, even if it was never killed.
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
  // With nothing running there is no reason to leave it, and the normal path may make it available
  // for reuse.
  if (!cg->populated()) {
    release(std::move(cg));
    return;
  }
  std::lock_guard l(mu_);
  // Just the path is kept. The cgroup still counts in made_ until reclaimDirty() finds it empty
  // and removes it.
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
    // reclaimDirty() has already counted out its own, so only the free ones are subtracted: with 5
    // made, 1 reclaimed and 3 free, 1 remains.
    made_ -= free_.size();
    for (auto& cg : free_) idle.push_back(std::move(cg));
    free_.clear();
  }
  remove(std::move(idle));
  if (removeRoot_) ::rmdir(root_.c_str());  // fails while checks still run in it
}

// ---- removal on the ways out that run no destructor ----

namespace {

// A fixed buffer, so that the exit path needs no allocation and no lock. Its content counts only
// while gArmed is true.
char gArmedRoot[4096];
std::atomic<bool> gArmed{false};

// Fixed-storage path join: false when it does not fit.
bool joinPath(char* out, size_t cap, const char* dir, const char* name) {
  size_t d = std::strlen(dir), n = std::strlen(name);
  // The two extra bytes are the slash and the terminating zero. The longest root that can be
  // armed, 4095 bytes, with "cgroup.events" needs 4110 and fits the 4200-byte buffers used here.
  if (d + 1 + n + 1 > cap) return false;
  std::memcpy(out, dir, d);
  out[d] = '/';
  std::memcpy(out + d + 1, name, n + 1);
  return true;
}

// Unlike CheckCgroup::populated(), a file that cannot be read counts as empty here, which ends the
// caller's wait instead of drawing it out.
bool rawPopulated(const char* root) {
  char path[4200];
  if (!joinPath(path, sizeof path, root, "cgroup.events")) return false;
  int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  char buf[256];
  long n = ::syscall(SYS_read, fd, buf, sizeof buf - 1);
  ::syscall(SYS_close, fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "populated ");
  // "populated " is ten characters long, so index 10 holds the digit.
  return at && at[10] == '1';
}

}  // namespace

void armCgroupRemoval(const std::string& root) {
  // Disarmed before the buffer is overwritten and armed again after the copy is complete, so a
  // removal that starts in between does nothing instead of using a half-written path. An empty or
  // overlong root leaves it disarmed.
  gArmed.store(false);
  if (root.empty() || root.size() >= sizeof gArmedRoot) return;
  std::memcpy(gArmedRoot, root.c_str(), root.size() + 1);
  gArmed.store(true);
}

void removeArmedCgroupsNow() {
  // The exchange lets just one caller through for each arming, even if several ways out are taken
  // at once.
  if (!gArmed.exchange(false)) return;
  char path[4200];
  // The checks would run on without a worker to answer for them.
  if (joinPath(path, sizeof path, gArmedRoot, "cgroup.kill")) {
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC));
    if (fd >= 0) {
      ::syscall(SYS_write, fd, "1", 1);
      ::syscall(SYS_close, fd);
    }
  }
  // Killed processes need a moment to leave, and rmdir fails until they have. The wait is at most
  // 100 steps of 10 ms, about one second.
  for (int i = 0; i < 100 && rawPopulated(gArmedRoot); ++i) {
    timespec tick{0, 10 * 1000 * 1000};
    ::syscall(SYS_nanosleep, &tick, nullptr);
  }
  int dir = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, gArmedRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir >= 0) {
    alignas(8) char entries[8192];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
      for (long off = 0; off < n;) {
        // The record layout that getdents64 fills in. Records vary in length, so the loop advances
        // by reclen, and `name` marks the start of a zero-terminated string that runs past its
        // declared size.
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        auto* e = reinterpret_cast<Entry*>(entries + off);
        if (e->type == DT_DIR && std::strncmp(e->name, "check-", 6) == 0) {
          ::syscall(SYS_unlinkat, dir, e->name, AT_REMOVEDIR);
        }
        off += e->reclen;
      }
    }
    ::syscall(SYS_close, dir);
  }
  ::syscall(SYS_unlinkat, AT_FDCWD, gArmedRoot, AT_REMOVEDIR);
}

// ---- finding the subtree ----

std::string cgroup2MountFrom(const std::string& mountinfo) {
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <maj:min> <root> <mount point> <options> [optional...] - <type> ..."
    auto dash = line.find(" - ");
    // The number of optional fields varies, so the type cannot be found by counting from the left;
    // it is the first word after the lone dash.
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
      // "\040" is read as octal 40, which is 32, a space; `i` then skips the three digits. A
      // backslash without three octal digits behind it is copied as it is.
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
    // The v2 entry always has hierarchy 0 and an empty controller list: "0::/a/b" gives "/a/b".
    // Lines of v1 hierarchies carry other numbers and are passed over.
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

constexpr const char* kPidNamespaceXattr = "user.tessel_worker.pidns";

// The pid namespace of this process ("pid:[4026531836]"), which a worker's own cgroup carries
// so that only a worker of the same namespace takes it for stale.
std::string ownPidNamespace() {
  char buf[64];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string pidNamespaceOf(const std::string& dir) {
  char buf[64];
  ssize_t n = ::getxattr(dir.c_str(), kPidNamespaceXattr, buf, sizeof buf);
  // "(none)" cannot equal a value from ownPidNamespace(), not even its empty failure value, so a
  // cgroup without the mark is not taken for stale.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(none)";
}

// Removes the empty "tessel_worker-<pid>" cgroups below `base` of workers of this pid namespace
// whose pid no longer exists (a worker killed with SIGKILL runs no code to remove its own).
void removeStaleWorkerCgroups(const std::string& base, std::vector<std::string>& info) {
  DIR* d = ::opendir(base.c_str());
  if (!d) return;
  // Names are collected first and removed after the directory is closed, so that it does not
  // change while it is being read.
  std::vector<std::string> stale;
  const std::string prefix = "tessel_worker-";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    pid_t other = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), other);
    // The whole rest of the name must be a positive number: "tessel_worker-12x" is skipped.
    if (ec != std::errc() || end != digits.data() + digits.size() || other <= 0) continue;
    // Signal 0 only probes. Any error but ESRCH, such as EPERM for another user's process, means
    // that the pid exists, and its cgroup is kept.
    if (other == ::getpid() || ::kill(other, 0) == 0 || errno != ESRCH) continue;
    // Only a worker of this pid namespace: elsewhere the same number may be a live worker.
    if (pidNamespaceOf(base + "/" + std::string(name)) != ownPidNamespace()) continue;
    stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    std::string dir = base + "/" + name;
    // Check cgroups with processes in them stay (rmdir refuses them), and so does their parent.
    if (DIR* sub = ::opendir(dir.c_str())) {
      std::vector<std::string> children;
      while (dirent* e = ::readdir(sub))
        if (e->d_type == DT_DIR && std::string_view(e->d_name).starts_with("check-"))
          children.emplace_back(e->d_name);
      ::closedir(sub);
      for (const auto& c : children) ::rmdir((dir + "/" + c).c_str());
    }
    if (::rmdir(dir.c_str()) == 0)
      info.push_back("check_cgroup: removed the cgroup " + dir + " of a worker that is gone");
  }
}

}  // namespace

CgroupSetup setUpCheckCgroups(CgroupMode mode, CgroupLimits limits) {
  CgroupSetup out;
  if (mode == CgroupMode::kNo) return out;
  // Decides what a failed requirement means: an error under kYes, otherwise a note and a result
  // without `cgroups`.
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
  // The root cgroup's path is "/", which would only add a trailing slash; any other path is
  // appended to the mount point.
  std::string base = own == "/" ? mount : mount + own;

  const std::string pid = std::to_string(::getpid());
  std::string procs = readFile(base + "/cgroup.procs");
  // Being alone matters because cgroup v2 does not let a cgroup that holds processes pass
  // controllers such as memory to its children. Moving this one process into a leaf is then enough
  // to empty it.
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
    removeStaleWorkerCgroups(base, out.info);
    root = base + "/tessel_worker-" + pid;
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
      return unusable("cannot create cgroup " + root + ": " + errnoText(errno));
    }
    removeRoot = true;
    std::string ns = ownPidNamespace();
    ::setxattr(root.c_str(), kPidNamespaceXattr, ns.data(), ns.size(), 0);  // none: never stale
  }
  auto undo = [&](const std::string& why) {
    // Only a root created here is removed; a delegated one belongs to systemd.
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
    // Memory is wanted even without a limit, for the peak figures, whereas pids is of use only
    // with one.
    bool wanted = std::string(c) == "memory" || limits.pidsMax > 0;
    if (!wanted || !hasWord(available, c)) continue;
    // One write per controller, so that a refusal of one does not cost the other. Only those that
    // were accepted reach the pool, where make() consults them.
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

  // From here on the pool owns the root: on the early returns below its destructor removes the
  // root if it was created here.
  auto cgroups = std::make_shared<CheckCgroups>(root, removeRoot, limits, enabled);
  auto first = cgroups->acquire();
  if (!first)
    return unusable("cannot create a check cgroup below " + root + ": " +
                    errnoText(errno));  // the subtree goes with `cgroups`
  int cloneErr = 0;
  // The trial start shows now, not at the first check, whether processes can be placed in a cgroup
  // at birth. The trial cgroup is released on both outcomes, and after success it can serve a
  // later check.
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
