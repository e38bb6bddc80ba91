// The spawn step of the process supervisor: starting one child program with posix_spawn (no
// copy of the caller's memory) and handing back what the supervisor watches it by.
//
// The child gets stdin from /dev/null, its stdout and stderr into two pipes, an empty signal
// mask and default dispositions, no descriptor beyond 0, 1 and 2, and (when asked) a process
// group of its own whose id is its pid. Given a cgroup, it starts directly inside it (clone3 with
// CLONE_INTO_CGROUP; the child never runs outside it), else with posix_spawn. It is watched
// through a pidfd. A child that is started
// but cannot be watched is killed and reaped again, so nothing is left running unsupervised.
//
// Thread safety: one Spawner may start children from any number of threads at once.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tessel-worker/base/uniquefd.h"

namespace tessel {

// A started child: its pid, a pidfd to watch it by, and the read ends of its output pipes;
// when asked for, also the caller's copies of the write ends (see Spawner::spawn).
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;
  UniqueFd err;
  UniqueFd outWrite;
  UniqueFd errWrite;
};

class Spawner {
 public:
  Spawner();
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts `program` (argv[0] when empty; used as written: no search of the executable path)
  // with `argv`. Returns 0 and fills `child`, or the errno of the failure (EINVAL for an empty
  // argv).
  // With `cgroupFd` (a cgroup v2 directory) >= 0 the child starts in that cgroup. With
  // `keepWriteEnds` the caller keeps its copies of the pipes' write ends: the pipes then reach
  // end of file only once the caller has closed them too.
  int spawn(const std::string& program, const std::vector<std::string>& argv, bool newProcessGroup,
            SpawnedChild* child, int cgroupFd = -1, bool keepWriteEnds = false) const;

 private:
  posix_spawnattr_t ownGroup_;   // a new process group
  posix_spawnattr_t sameGroup_;  // the caller's process group
  UniqueFd devNull_;             // the children's stdin
};

// Whether clone3 can start a child directly into a cgroup here (kernel 5.7 or later, x86-64);
// `err` gets the errno of a refusal. `cgroupFd` is a cgroup directory to try it with.
bool cloneIntoCgroupWorks(int cgroupFd, int* err);

}  // namespace tessel
