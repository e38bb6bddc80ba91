#include "tessel-worker/supervisor/spawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern char** environ;

namespace tessel {
namespace {

// ---- clone3 into a cgroup ----
//
// glibc 2.36 has no wrapper for clone3, and its posix_spawn cannot start a child in a cgroup.
// The child shares our memory until it calls execve (CLONE_VM | CLONE_VFORK, as posix_spawn
// does: nothing of the worker is copied) and runs on a stack of its own. Between the clone and
// the execve it may only make raw system calls: it must not touch errno, locks or anything a
// sanitizer watches, as it runs on our memory with our thread's TLS.

struct CloneArgs {  // struct clone_args of the kernel, version 2 (with `cgroup`)
  uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize,
      cgroup;
};
constexpr uint64_t kCloneVm = 0x100, kCloneVfork = 0x4000, kClonePidfd = 0x1000;
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

#if defined(__x86_64__)
#define TESSEL_HAVE_CLONE3 1
// Returns the child's pid (or -errno) in the caller; runs fn(arg) in the child and ends it with
// fn's return value as its exit status.
extern "C" long tesselClone3(CloneArgs* args, size_t size, int (*fn)(void*), void* arg);
asm(R"(
  .text
  .p2align 4
  .globl tesselClone3
  .hidden tesselClone3
  .type tesselClone3,@function
tesselClone3:
  mov %rcx, %r8
  mov %rdx, %r9
  mov $435, %eax
  syscall
  test %rax, %rax
  jz 1f
  ret
1:
  xor %ebp, %ebp
  and $-16, %rsp
  mov %r8, %rdi
  call *%r9
  mov %eax, %edi
  mov $60, %eax
  syscall
  hlt
  .size tesselClone3, .-tesselClone3
)");

#define TESSEL_CHILD_CODE \
  __attribute__((no_sanitize("address"), no_sanitize("thread"), no_sanitize("undefined"), noinline))

__attribute__((always_inline)) inline long rawSyscall(long n, long a = 0, long b = 0, long c = 0,
                                                      long d = 0) {
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return ret;
}
#endif

struct CloneChild {
  const char* path;
  char* const* argv;
  char* const* envp;
  int fds[3];  // become 0, 1, 2
  bool newGroup;
  int error;  // set by the child when it cannot exec
};

#ifdef TESSEL_HAVE_CLONE3
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

TESSEL_CHILD_CODE int cloneChildMain(void* p) {
  auto* a = static_cast<CloneChild*>(p);
  // Default dispositions first: a handler of ours would run on the worker's memory.
  KernelSigaction dfl{};  // SIG_DFL
  for (long sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) rawSyscall(SYS_rt_sigaction, sig, long(&dfl), 0, 8);
  }
  long r = 0;
  if (a->newGroup) r = rawSyscall(SYS_setpgid, 0, 0);
  for (long target = 0; r >= 0 && target < 3; ++target) {
    if (a->fds[target] == target) {
      r = rawSyscall(SYS_fcntl, target, F_SETFD, 0);  // keep it across exec
    } else {
      r = rawSyscall(SYS_dup2, a->fds[target], target);
    }
  }
  if (r >= 0) {
    rawSyscall(SYS_close_range, 3, ~0L & 0xffffffffL, 0);  // close-on-exec covers old kernels
    unsigned long none = 0;
    rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, long(&none), 0, 8);
    r = rawSyscall(SYS_execve, long(a->path), long(a->argv), long(a->envp));
  }
  a->error = static_cast<int>(-r);
  return 127;
}

TESSEL_CHILD_CODE int exitAtOnce(void*) { return 0; }
#endif

// Starts the child into `cgroupFd`; returns its pid and fills `pidfd`, or -errno.
long cloneInto(int cgroupFd, CloneChild* child, int (*fn)(void*), int* pidfd) {
#ifdef TESSEL_HAVE_CLONE3
  alignas(16) char stack[16 * 1024];
  CloneArgs ca{};
  ca.flags = kCloneVm | kCloneVfork | kClonePidfd | kCloneIntoCgroup;
  ca.pidfd = reinterpret_cast<uint64_t>(pidfd);
  ca.exitSignal = SIGCHLD;
  ca.stack = reinterpret_cast<uint64_t>(stack);
  ca.stackSize = sizeof stack;
  ca.cgroup = static_cast<uint64_t>(cgroupFd);
  // No signal may reach the child before it has reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  long pid = tesselClone3(&ca, sizeof ca, fn, child);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
#else
  (void)cgroupFd;
  (void)child;
  (void)fn;
  (void)pidfd;
  return -ENOSYS;
#endif
}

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

Spawner::Spawner() : devNull_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
  initAttributes(&ownGroup_, true);
  initAttributes(&sameGroup_, false);
}

Spawner::~Spawner() {
  posix_spawnattr_destroy(&ownGroup_);
  posix_spawnattr_destroy(&sameGroup_);
}

int Spawner::spawn(const std::string& program, const std::vector<std::string>& argv,
                   bool newProcessGroup, SpawnedChild* child, int cgroupFd,
                   bool keepWriteEnds) const {
  if (argv.empty()) return EINVAL;
  const char* path = program.empty() ? argv[0].c_str() : program.c_str();
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (int e = makePipe(&outRead, &outWrite)) return e;
  if (int e = makePipe(&errRead, &errWrite)) return e;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if (cgroupFd >= 0) {
    if (!devNull_.valid()) return EBADF;
    CloneChild c{path,
                 args.data(),
                 environ,
                 {devNull_.get(), outWrite.get(), errWrite.get()},
                 newProcessGroup,
                 0};
    int pidfd = -1;
#ifdef TESSEL_HAVE_CLONE3
    long pid = cloneInto(cgroupFd, &c, cloneChildMain, &pidfd);
#else
    long pid = -ENOSYS;
#endif
    if (pid < 0) return static_cast<int>(-pid);
    UniqueFd watched(pidfd);
    if (c.error != 0) {
      // It could not exec and has ended with 127: reap it and report why.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
      }
      return c.error;
    }
    child->pid = static_cast<pid_t>(pid);
    child->pidfd = std::move(watched);
    child->out = std::move(outRead);
    child->err = std::move(errRead);
    if (keepWriteEnds) {
      child->outWrite = std::move(outWrite);
      child->errWrite = std::move(errWrite);
    }
    return 0;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errWrite.get(), 2);
  // Everything of ours is close-on-exec already; this also covers descriptors that a
  // library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path, &fa, newProcessGroup ? &ownGroup_ : &sameGroup_, args.data(),
                         environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc;
  // The child holds its own copies of the write ends now.
  if (!keepWriteEnds) {
    outWrite.reset();
    errWrite.reset();
  }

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
  child->outWrite = std::move(outWrite);
  child->errWrite = std::move(errWrite);
  return 0;
}

bool cloneIntoCgroupWorks(int cgroupFd, int* err) {
#ifdef TESSEL_HAVE_CLONE3
  int pidfd = -1;
  long pid = cloneInto(cgroupFd, nullptr, exitAtOnce, &pidfd);
  if (pid < 0) {
    *err = static_cast<int>(-pid);
    return false;
  }
  UniqueFd watched(pidfd);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
  return true;
#else
  (void)cgroupFd;
  *err = ENOSYS;
  return false;
#endif
}

}  // namespace tessel
