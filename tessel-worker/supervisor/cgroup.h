// Check cgroups: every check runs in a cgroup v2 of its own, so that it can be killed whole
// (cgroup.kill reaches every process in it, whatever its session, group or user), limited
// (memory.max, pids.max) and measured (memory.peak).
//
// CheckCgroups is a cgroup v2 directory that this process may write (the subtree root) with a
// small free list of check cgroups below it ("check-<n>"), made when needed and reused rather
// than made and removed per check. A cgroup handed back with processes still in it is killed
// and removed once it is empty, or, when they are to run on, left to them and removed once they
// have ended; such cgroups are never reused. setUpCheckCgroups finds such a
// subtree for the worker: below its own cgroup (read from /proc/self/cgroup, on the cgroup2 mount
// of /proc/self/mountinfo), either in place when systemd delegated the worker's cgroup to it (the
// worker then moves itself into the leaf "worker", as cgroup v2 lets only cgroups without
// processes of their own hand controllers to their children) or in a "tessel_worker-<pid>"
// cgroup it makes below its own.
//
// Thread safety: acquire and release may be called from any thread at the same time; one
// CheckCgroup is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel-worker/base/uniquefd.h"

namespace tessel {

// Limits of each check cgroup; 0 means none.
struct CgroupLimits {
  int64_t memoryMax = 0;  // bytes
  int64_t pidsMax = 0;
};

// One check's cgroup, open for the calls the supervisor makes on it.
class CheckCgroup {
 public:
  int dirFd() const { return dir_.get(); }
  const std::string& path() const { return path_; }

  // Whether processes are in it (cgroup.events); true when that cannot be read. Once seen empty
  // it stays so for the check: nothing but the spawn puts a process into a check cgroup.
  bool populated() const;
  // Kills every process in it at once.
  void kill() const;
  // The processes in it now.
  std::vector<pid_t> processes() const;
  // Peak memory since it was handed out, in bytes; -1 where unknown.
  int64_t memoryPeak() const;
  // Whether the kernel killed a process in it for its memory limit since it was handed out.
  bool memoryLimitHit() const;

 private:
  friend class CheckCgroups;
  int64_t oomKills() const;

  // Only what has to stay open is: every running check holds these, and the pool's bound on
  // running checks allows five descriptors each (a pidfd and two pipes besides). cgroup.events,
  // cgroup.kill and memory.events are opened when used.
  std::string path_;
  UniqueFd dir_;
  UniqueFd peak_;  // memory.peak, when the memory controller is on (its reset is per descriptor)
  bool memoryEvents_ = false;  // memory.events exists
  mutable bool seenEmpty_ = false;
  int64_t oomKillsBefore_ = 0;
  bool peakValid_ = true;  // false once reused where memory.peak cannot be reset
  // Killed once: never reused. A kernel may still count the kill against a child started into it
  // later with clone3 and kill that child at once (seen on Linux 6.18).
  mutable bool killed_ = false;
  std::chrono::steady_clock::time_point killedAt_;
  bool warnedStuck_ = false;
};

class CheckCgroups {
 public:
  // Uses `root`, an existing cgroup v2 directory this process may write, with `controllers`
  // ("memory", "pids") already enabled in its cgroup.subtree_control. When `removeRoot`, the
  // root goes with this object (its own check cgroups always do).
  CheckCgroups(std::string root, bool removeRoot, CgroupLimits limits,
               std::vector<std::string> controllers);
  // Kills what is still in its check cgroups (not in those left to their processes), waits
  // (bounded) until they are empty and removes them, then the root when it is to go.
  ~CheckCgroups();
  CheckCgroups(const CheckCgroups&) = delete;
  CheckCgroups& operator=(const CheckCgroups&) = delete;

  const std::string& root() const { return root_; }
  // Whether the root is this object's to remove (the worker made it for itself).
  bool removesRoot() const { return removeRoot_; }
  const CgroupLimits& limits() const { return limits_; }
  bool hasController(const std::string& name) const;

  // An empty check cgroup with the limits set; null (errno set) when none can be made.
  std::unique_ptr<CheckCgroup> acquire();
  // Takes a cgroup back: into the free list when empty, else killed and kept until it is.
  void release(std::unique_ptr<CheckCgroup> cg);
  // Takes a cgroup back whose processes are to run on: it is left to them, holding no
  // descriptor, never reused, and removed once they have ended. An empty one is released.
  void leave(std::unique_ptr<CheckCgroup> cg);

  // Removes the empty cgroups of the free list (on the process's way out, where the object
  // itself stays).
  void removeIdle();

  // Check cgroups in existence (free, in use, being emptied or left to their processes).
  size_t made() const;
  // Check cgroups left to their processes that still hold some.
  size_t left() const;

 private:
  std::unique_ptr<CheckCgroup> make();
  // Moves the dirty cgroups that are empty now into `gone` (for removal), and removes the left
  // ones that are empty now. Guarded by mu_.
  void reclaimDirty(std::vector<std::unique_ptr<CheckCgroup>>& gone);
  void remove(std::vector<std::unique_ptr<CheckCgroup>> gone);

  const std::string root_;
  const bool removeRoot_;
  const CgroupLimits limits_;
  const std::vector<std::string> controllers_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<CheckCgroup>> free_;   // guarded by mu_: empty, ready
  std::vector<std::unique_ptr<CheckCgroup>> dirty_;  // guarded by mu_: killed, not empty yet
  std::vector<std::string> left_;  // guarded by mu_: paths of cgroups left to their processes
  uint64_t next_ = 0;              // guarded by mu_
  size_t made_ = 0;                // guarded by mu_
};

enum class CgroupMode { kAuto, kYes, kNo };

// What setUpCheckCgroups found: a subtree (or none) and the lines to log about it.
struct CgroupSetup {
  std::shared_ptr<CheckCgroups> cgroups;  // null: checks run in process groups only
  std::string error;                      // set: the worker must not start (mode yes)
  std::vector<std::string> info;          // Info lines
  std::vector<std::string> warnings;      // Warn lines
};

// Finds and prepares the worker's subtree for `mode` and `limits` (see above). With kNo, or
// where no subtree can be used, the result holds no cgroups: with kAuto and an Info line saying
// why, with kYes and an error. A missing controller for a limit is an error with kYes and a
// warning (the limit is ignored) with kAuto.
CgroupSetup setUpCheckCgroups(CgroupMode mode, CgroupLimits limits);

// For the ways out that run no destructor (a Fatal line, the last words, a fatal signal): the
// worker's own subtree `root`, whose checks are killed and whose cgroups are removed by
// removeArmedCgroupsNow. Call before any other thread exists; an empty `root` disarms it.
void armCgroupRemoval(const std::string& root);
// Kills what runs in the armed subtree, waits (up to a second) until it is empty and removes its
// check cgroups and itself. Async-signal-safe: raw system calls only, no allocation, no lock.
void removeArmedCgroupsNow();

// The cgroup2 mount point from mountinfo text; empty when there is none.
std::string cgroup2MountFrom(const std::string& mountinfo);
// The cgroup v2 path ("0::" line) from /proc/<pid>/cgroup text; empty when there is none.
std::string cgroup2PathFrom(const std::string& procCgroup);

}  // namespace tessel
