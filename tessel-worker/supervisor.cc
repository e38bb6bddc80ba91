#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <set>
#include <thread>
#include <unordered_map>

#include "error.h"

extern char** environ;

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// waitid on a pidfd with the child's resource usage. With WNOWAIT the child stays a zombie
// (its pid and so its process-group id stay reserved) and the kernel still reports the same
// usage that reaping would, descendants it waited for included.
int waitPidfd(int pidfd, siginfo_t* info, int flags, rusage* ru) {
  return static_cast<int>(::syscall(SYS_waitid, P_PIDFD, pidfd, info, flags, ru));
}

// Direct system calls: the C library's header for these lacks C++ linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdKill(int pidfd, int sig) {
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Fixed-size pool that runs continuations, so that none runs on the loop thread.
class CompletionPool {
 public:
  explicit CompletionPool(size_t threads) {
    if (threads == 0) threads = 1;
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { body(); });
  }
  ~CompletionPool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void body() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping and nothing left to run
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "supervisor: continuation failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "supervisor: continuation failed\n");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

// ---- ProcessRun ----

const ProcessResult& ProcessRun::wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return done_; });
  return result_;
}

bool ProcessRun::waitFor(std::chrono::milliseconds d) {
  // The wait is measured in nanoseconds: a longer one (a configured threshold of billions of
  // seconds) would overflow and return at once. A century is as good as for ever here.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::min(d, kLongest), [this] { return done_; });
}

bool ProcessRun::done() {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

void ProcessRun::then(std::function<void(const ProcessResult&)> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!done_) {
      continuation_ = std::move(fn);
      return;
    }
  }
  owner_->post([self = shared_from_this(), fn = std::move(fn)] { fn(self->result_); });
}

void ProcessRun::expire() { owner_->expire(*this); }

void ProcessRun::complete(ProcessResult r) {
  std::function<void(const ProcessResult&)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    result_ = std::move(r);
    done_ = true;
    fn = std::move(continuation_);
  }
  cv_.notify_all();
  if (fn) owner_->post([self = shared_from_this(), fn = std::move(fn)] { fn(self->result_); });
}

// ---- Supervisor ----

struct Supervisor::Impl {
  // One running child; owned by the loop thread once handed over.
  struct Child {
    uint64_t id = 0;
    pid_t pid = -1;
    int pidfd = -1;
    int out = -1;  // read ends of the pipes, -1 once at end of file or closed
    int err = -1;
    Clock::time_point deadline;
    std::shared_ptr<ProcessRun> run;
    ProcessResult res;
    bool exited = false;     // exit status taken (the zombie may still be there)
    bool reaped = false;     // gone for good, counted out
    bool completed = false;  // the run's result has been delivered
    bool timedOut = false;
    bool waitFailed = false;
    bool group = true;  // leads its own process group
    int killStage = 0;  // group signals sent: 1 TERM, 2 INT, 3 KILL (sequence over)
  };
  enum Source : uint64_t { kPidfd = 0, kOut = 1, kErr = 2, kWake = 3 };
  enum TimerKind { kDeadline, kKillStep };
  struct Timer {
    Clock::time_point when;
    uint64_t id;
    TimerKind kind;
    auto operator<=>(const Timer&) const = default;
  };

  static constexpr short kSpawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

  Options opts;
  posix_spawnattr_t attr;           // new process group
  posix_spawnattr_t attrSameGroup;  // the caller's process group
  int epfd = -1;
  int wakefd = -1;
  std::atomic<uint64_t> nextId{1};
  std::atomic<size_t> childCount{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::vector<std::unique_ptr<Child>> incoming;  // guarded by mu
  std::vector<uint64_t> expiring;                // guarded by mu

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Child>> children;
  // Ordered, so that the deadline of a run that ended early can be taken out again.
  std::set<Timer> timers;
  std::vector<char> scratch = std::vector<char>(kReadChunk);

  std::unique_ptr<CompletionPool> pool;
  std::thread loop;

  explicit Impl(Options o) : opts(o) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, kSpawnFlags | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_init(&attrSameGroup);
    posix_spawnattr_setsigmask(&attrSameGroup, &none);
    posix_spawnattr_setsigdefault(&attrSameGroup, &all);
    posix_spawnattr_setflags(&attrSameGroup, kSpawnFlags);
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd < 0 || wakefd < 0) {
      std::fprintf(stderr, "supervisor: cannot create its event loop: %s\n", std::strerror(errno));
      std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWake;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    pool = std::make_unique<CompletionPool>(opts.completionThreads);
    loop = std::thread([this] { run(); });
  }

  ~Impl() {
    stopping = true;
    wake();
    loop.join();
    pool.reset();  // runs what is queued, then joins
    ::close(epfd);
    ::close(wakefd);
    posix_spawnattr_destroy(&attr);
    posix_spawnattr_destroy(&attrSameGroup);
  }

  void wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wakefd, &one, sizeof one);
    (void)n;  // a full counter already means a pending wake-up
  }

  // ---- caller side ----

  std::shared_ptr<ProcessRun> start(Supervisor* self, const ProcessRequest& req) {
    std::shared_ptr<ProcessRun> run;
    if (auto c = spawn(self, req, run)) handOver(std::move(c));
    return run;
  }

  std::shared_ptr<ProcessRun> follow(Supervisor* self, const ProcessRequest& req,
                                     std::chrono::milliseconds inlineFor) {
    std::shared_ptr<ProcessRun> run;
    auto c = spawn(self, req, run);
    if (!c) return run;
    auto now = Clock::now();
    // In milliseconds: "for ever" (milliseconds::max) does not fit the clock's nanoseconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now);
    auto until = inlineFor >= left ? c->deadline : now + inlineFor;
    if (!followInline(c.get(), until)) handOver(std::move(c));
    return run;
  }

  void handOver(std::unique_ptr<Child> c) {
    {
      std::lock_guard<std::mutex> l(mu);
      incoming.push_back(std::move(c));
    }
    wake();
  }

  // Starts the child; null when it could not be started (`run` is then complete already).
  std::unique_ptr<Child> spawn(Supervisor* self, const ProcessRequest& req,
                               std::shared_ptr<ProcessRun>& run) {
    uint64_t id = nextId.fetch_add(1) << 2;
    run.reset(new ProcessRun(self, id));
    auto deadline = Clock::now() + req.timeLimit;
    std::string path = req.argv.empty() ? std::string() : req.argv[0];
    auto fail = [&](int err) {
      ProcessResult r;
      r.startErrno = err;
      r.startError = "fork/exec " + path + ": " + errnoText(err);
      run->complete(std::move(r));
      return std::unique_ptr<Child>();
    };
    if (req.argv.empty()) return fail(EINVAL);

    int outp[2], errp[2];
    if (::pipe2(outp, O_CLOEXEC) != 0) return fail(errno);
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(outp[0]);
      ::close(outp[1]);
      return fail(e);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    // Everything of ours is close-on-exec already; this also covers descriptors that a
    // library opened without the flag.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<char*> argv;
    argv.reserve(req.argv.size() + 1);
    for (auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, req.newProcessGroup ? &attr : &attrSameGroup,
                           argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outp[1]);
    ::close(errp[1]);
    if (rc != 0) {
      ::close(outp[0]);
      ::close(errp[0]);
      return fail(rc);
    }
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
      // Cannot watch it: take it down again rather than leave it unsupervised.
      int e = errno;
      ::kill(pid, SIGKILL);
      if (req.newProcessGroup) ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::close(outp[0]);
      ::close(errp[0]);
      return fail(e);
    }

    auto c = std::make_unique<Child>();
    c->id = id;
    c->group = req.newProcessGroup;
    c->pid = pid;
    c->pidfd = pidfd;
    c->out = outp[0];
    c->err = errp[0];
    c->deadline = deadline;
    c->run = run;
    c->res.started = true;
    c->res.pid = pid;
    childCount.fetch_add(1);
    return c;
  }

  // Watches a child on the calling thread until `until` or its deadline. True when its run
  // was completed and the child reaped here; false when the loop has to take it over.
  bool followInline(Child* c, Clock::time_point until) {
    thread_local std::vector<char> buf(kReadChunk);
    for (;;) {
      if (c->exited && (c->waitFailed || (c->out < 0 && c->err < 0))) {
        complete(c);
        reap(c);
        return true;
      }
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[3];
      nfds_t n = 0;
      // The pipes first: when they are at end of file by the time the exit is seen, one
      // waitid both takes the status and reaps.
      if (c->out >= 0) fds[n++] = {c->out, POLLIN, 0};
      if (c->err >= 0) fds[n++] = {c->err, POLLIN, 0};
      if (!c->exited) fds[n++] = {c->pidfd, POLLIN, 0};
      int r = ::poll(fds, n, static_cast<int>(std::min<int64_t>(ms, 60000)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;  // the loop copes with whatever is wrong
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == c->pidfd) {
          onExit(c, c->out < 0 && c->err < 0);
        } else if (fds[i].fd == c->out) {
          onReadable(c->out, c->res.stdoutData, buf);
        } else {
          onReadable(c->err, c->res.stderrData, buf);
        }
      }
    }
  }

  void expire(uint64_t id) {
    {
      std::lock_guard<std::mutex> l(mu);
      expiring.push_back(id);
    }
    wake();
  }

  // ---- loop thread ----

  void run() {
    std::vector<epoll_event> evs(256);
    while (!stopping) {
      int timeout = -1;
      if (!timers.empty()) {
        auto left = timers.begin()->when - Clock::now();
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
      }
      int n = ::epoll_wait(epfd, evs.data(), static_cast<int>(evs.size()), timeout);
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "supervisor: epoll_wait: %s\n", std::strerror(errno));
        std::abort();
      }
      for (int i = 0; i < n; ++i) dispatch(evs[i]);
      fireTimers();
    }
    shutdown();
  }

  void dispatch(const epoll_event& ev) {
    uint64_t src = ev.data.u64 & 3;
    if (src == kWake) {
      uint64_t v;
      ssize_t r = ::read(wakefd, &v, sizeof v);
      (void)r;
      adopt();
      return;
    }
    auto it = children.find(ev.data.u64 & ~uint64_t{3});
    if (it == children.end()) return;  // already gone; a late event
    Child* c = it->second.get();
    if (src == kPidfd) {
      onExit(c);
    } else {
      onReadable(src == kOut ? c->out : c->err, src == kOut ? c->res.stdoutData : c->res.stderrData,
                 scratch);
    }
    settle(c);
  }

  void adopt() {
    std::vector<std::unique_ptr<Child>> batch;
    std::vector<uint64_t> expired;
    {
      std::lock_guard<std::mutex> l(mu);
      batch.swap(incoming);
      expired.swap(expiring);
    }
    for (auto& up : batch) {
      Child* c = up.get();
      children.emplace(c->id, std::move(up));
      // A child followed inline first may have exited or closed a pipe already.
      if ((!c->exited && !watch(c->pidfd, c->id | kPidfd, EPOLLIN | EPOLLONESHOT)) ||
          (c->out >= 0 && !watch(c->out, c->id | kOut, EPOLLIN)) ||
          (c->err >= 0 && !watch(c->err, c->id | kErr, EPOLLIN))) {
        int e = errno;
        abandon(c, e, "epoll_ctl: " + errnoText(e));
        continue;
      }
      timers.insert({c->deadline, c->id, kDeadline});
      settle(c);
    }
    for (uint64_t id : expired) {
      auto it = children.find(id);
      if (it == children.end() || it->second->completed || it->second->timedOut) continue;
      onDeadline(it->second.get(), Clock::now());
      settle(it->second.get());
    }
  }

  bool watch(int fd, uint64_t data, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void onReadable(int& fd, std::string& data, std::vector<char>& buf) {
    if (fd < 0) return;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      // Past the cap the data is read and dropped, so the child never blocks on a full pipe.
      size_t room = opts.maxCapture > data.size() ? opts.maxCapture - data.size() : 0;
      data.append(buf.data(), std::min(room, static_cast<size_t>(n)));
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    closeFd(fd);  // end of file (or a read error, which ends the stream as well)
  }

  // Takes the exit status. Without `reapNow` the child stays a zombie (see reap).
  void onExit(Child* c, bool reapNow = false) {
    if (c->exited) return;
    siginfo_t info{};
    rusage ru{};
    if (waitPidfd(c->pidfd, &info, WEXITED | (reapNow ? 0 : WNOWAIT), &ru) != 0) {
      int e = errno;
      c->res.waitErrno = e;
      c->res.waitError = "wait: " + errnoText(e);
      c->exited = true;
      c->waitFailed = true;
      closeFd(c->pidfd);  // nothing left to reap that we could reach
      return;
    }
    c->exited = true;
    if (info.si_code == CLD_EXITED) {
      c->res.exited = true;
      c->res.exitStatus = info.si_status;
    } else {
      c->res.termSignal = info.si_status;
    }
    c->res.userTime = seconds(ru.ru_utime);
    c->res.systemTime = seconds(ru.ru_stime);
    if (reapNow) {
      closeFd(c->pidfd);  // reaped already: reap() only counts it out
      reap(c);
    }
  }

  // Moves a child on after any event: completes its run and reaps it when it may.
  void settle(Child* c) {
    if (!c->completed && c->exited &&
        (c->timedOut || c->waitFailed || (c->out < 0 && c->err < 0))) {
      complete(c);
    }
    // Without a timeout no group signal is ever sent; after one the leader stays a zombie,
    // and so keeps its group id reserved, until the last signal of the sequence is out.
    if (c->completed && c->exited && (c->killStage == 0 || c->killStage == 3)) {
      reap(c);
      forget(c);
    }
  }

  void forget(Child* c) {
    timers.erase({c->deadline, c->id, kDeadline});
    children.erase(c->id);
  }

  void complete(Child* c) {
    c->completed = true;
    closeFd(c->out);
    closeFd(c->err);
    c->res.timedOut = c->timedOut;
    c->run->complete(std::move(c->res));
    c->res = ProcessResult();
  }

  void reap(Child* c) {
    if (c->reaped) return;
    c->reaped = true;
    if (c->pidfd >= 0) {
      siginfo_t info{};
      while (waitPidfd(c->pidfd, &info, WEXITED, nullptr) != 0 && errno == EINTR) {
      }
      closeFd(c->pidfd);
    }
    childCount.fetch_sub(1);
  }

  void fireTimers() {
    auto now = Clock::now();
    while (!timers.empty() && timers.begin()->when <= now) {
      Timer t = *timers.begin();
      timers.erase(timers.begin());
      auto it = children.find(t.id);
      if (it == children.end()) continue;
      Child* c = it->second.get();
      if (t.kind == kDeadline) {
        if (c->completed) continue;
        onDeadline(c, now);
      } else {
        onKillStep(c, now);
      }
      settle(c);
    }
  }

  void onDeadline(Child* c, Clock::time_point now) {
    c->timedOut = true;
    if (!c->exited) pidfdKill(c->pidfd, SIGKILL);
    if (c->group) {
      ::kill(-c->pid, SIGTERM);
      c->killStage = 1;
      timers.insert({now + opts.killStep, c->id, kKillStep});
    } else {
      c->killStage = 3;  // no group to signal
    }
    // The output of a timed-out run is not used; stop waiting for end of file, which a
    // descendant outside the group could hold back for ever.
    closeFd(c->out);
    closeFd(c->err);
  }

  void onKillStep(Child* c, Clock::time_point now) {
    if (c->killStage == 1) {
      ::kill(-c->pid, SIGINT);
      c->killStage = 2;
      timers.insert({now + opts.killStep, c->id, kKillStep});
      return;
    }
    ::kill(-c->pid, SIGKILL);
    c->killStage = 3;
    if (!c->completed && !c->exited) {
      // The leader has not died two seconds after SIGKILL (stuck in the kernel): deliver
      // the timeout now and reap it whenever it goes.
      complete(c);
    }
  }

  // Takes a child down that cannot be watched and delivers its run with the error.
  void abandon(Child* c, int err, const std::string& text) {
    pidfdKill(c->pidfd, SIGKILL);
    if (c->group) ::kill(-c->pid, SIGKILL);
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->pidfd, nullptr);
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->out, nullptr);
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->err, nullptr);
    c->res.waitErrno = err;
    c->res.waitError = text;
    c->exited = true;
    c->waitFailed = true;
    complete(c);
    reap(c);
    forget(c);
  }

  void shutdown() {
    adopt();
    for (auto& [id, up] : children) {
      Child* c = up.get();
      if (!c->exited) pidfdKill(c->pidfd, SIGKILL);
      if (c->group) ::kill(-c->pid, SIGKILL);
      if (!c->completed) {
        onExit(c);
        c->res.waitErrno = ECANCELED;
        c->res.waitError = "wait: supervisor stopped";
        complete(c);
      }
      reap(c);
    }
    children.clear();
  }
};

Supervisor::Supervisor() : Supervisor(Options{}) {}
Supervisor::Supervisor(Options opts) : impl_(std::make_unique<Impl>(opts)) {}
Supervisor::~Supervisor() = default;

std::shared_ptr<ProcessRun> Supervisor::start(const ProcessRequest& req) {
  return impl_->start(this, req);
}

std::shared_ptr<ProcessRun> Supervisor::follow(const ProcessRequest& req,
                                               std::chrono::milliseconds inlineFor) {
  return impl_->follow(this, req, inlineFor);
}

void Supervisor::expire(const ProcessRun& run) {
  if (run.owner_ == this) impl_->expire(run.id_);
}

size_t Supervisor::children() const { return impl_->childCount.load(); }

void Supervisor::post(std::function<void()> fn) { impl_->pool->post(std::move(fn)); }

Supervisor& Supervisor::instance() {
  static Supervisor* s = new Supervisor();
  return *s;
}

}  // namespace tessel
