#include "tessel-worker/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tessel {
namespace {

constexpr short kSpawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

void initAttributes(posix_spawnattr_t* attr, bool ownGroup) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  if (ownGroup) {
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setflags(attr, kSpawnFlags | POSIX_SPAWN_SETPGROUP);
  } else {
    posix_spawnattr_setflags(attr, kSpawnFlags);
  }
}

// A direct system call: the C library's header for it lacks C++ linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Both ends of a pipe, close-on-exec.
int makePipe(UniqueFd* read, UniqueFd* write) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  read->reset(p[0]);
  write->reset(p[1]);
  return 0;
}

}  // namespace

Spawner::Spawner() {
  initAttributes(&ownGroup_, true);
  initAttributes(&sameGroup_, false);
}

Spawner::~Spawner() {
  posix_spawnattr_destroy(&ownGroup_);
  posix_spawnattr_destroy(&sameGroup_);
}

int Spawner::spawn(const std::vector<std::string>& argv, bool newProcessGroup,
                   SpawnedChild* child) const {
  if (argv.empty()) return EINVAL;
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (int e = makePipe(&outRead, &outWrite)) return e;
  if (int e = makePipe(&errRead, &errWrite)) return e;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errWrite.get(), 2);
  // Everything of ours is close-on-exec already; this also covers descriptors that a
  // library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, newProcessGroup ? &ownGroup_ : &sameGroup_,
                         args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc;
  // The child holds its own copies of the write ends now.
  outWrite.reset();
  errWrite.reset();

  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd.valid()) {
    // Cannot watch it: take it down again rather than leave it unsupervised.
    int e = errno;
    ::kill(pid, SIGKILL);
    if (newProcessGroup) ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  child->pid = pid;
  child->pidfd = std::move(pidfd);
  child->out = std::move(outRead);
  child->err = std::move(errRead);
  return 0;
}

}  // namespace tessel
