// The spawn step of the process supervisor: starting one child program with posix_spawn (no
// copy of the caller's memory) and handing back what the supervisor watches it by.
//
// The child gets stdin from /dev/null, its stdout and stderr into two pipes, an empty signal
// mask and default dispositions, no descriptor beyond 0, 1 and 2, and (when asked) a process
// group of its own whose id is its pid. It is watched through a pidfd. A child that is started
// but cannot be watched is killed and reaped again, so nothing is left running unsupervised.
//
// Thread safety: one Spawner may start children from any number of threads at once.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tessel-worker/uniquefd.h"

namespace tessel {

// A started child: its pid, a pidfd to watch it by, and the read ends of its output pipes.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;
  UniqueFd err;
};

class Spawner {
 public:
  Spawner();
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts argv[0] (used as written: no search of the executable path) with `argv`. Returns 0
  // and fills `child`, or the errno of the failure (EINVAL for an empty argv).
  int spawn(const std::vector<std::string>& argv, bool newProcessGroup, SpawnedChild* child) const;

 private:
  posix_spawnattr_t ownGroup_;   // a new process group
  posix_spawnattr_t sameGroup_;  // the caller's process group
};

}  // namespace tessel
