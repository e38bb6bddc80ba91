#include "tessel-worker/supervisor/supervisor.h"

#include <poll.h>
#include <signal.h>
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
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "tessel-worker/base/duration.h"
#include "tessel-worker/base/error.h"
#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/supervisor/childstate.h"
#include "tessel-worker/supervisor/completionpool.h"
#include "tessel-worker/supervisor/eventloop.h"
#include "tessel-worker/supervisor/spawner.h"

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

// The low two bits of an event key name the descriptor; the rest is the child's id.
enum Source : uint64_t { kPidfd = 0, kOut = 1, kErr = 2 };
enum TimerKind { kDeadline, kKillStep };

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// waitid on a pidfd with the child's resource usage. With WNOWAIT the child stays a zombie
// (its pid and so its process-group id stay reserved) and the kernel still reports the same
// usage that reaping would, descendants it waited for included.
int waitPidfd(int pidfd, siginfo_t* info, int flags, rusage* ru) {
  return static_cast<int>(::syscall(SYS_waitid, P_PIDFD, pidfd, info, flags, ru));
}

// A direct system call: the C library's header for it lacks C++ linkage.
void pidfdKill(int pidfd, int sig) {
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// One running child: owned by the thread that started it while that thread follows it, then
// by the loop thread.
struct Child {
  Child(uint64_t id, SpawnedChild spawned, bool ownGroup, Clock::time_point deadline,
        std::shared_ptr<ProcessRun> run, std::unique_ptr<CheckCgroup> cgroup)
      : id(id),
        pid(spawned.pid),
        pidfd(std::move(spawned.pidfd)),
        out(std::move(spawned.out)),
        err(std::move(spawned.err)),
        outHeld(std::move(spawned.outWrite)),
        errHeld(std::move(spawned.errWrite)),
        deadline(deadline),
        run(std::move(run)),
        cgroup(std::move(cgroup)),
        life(ownGroup, this->cgroup != nullptr) {
    res.started = true;
    res.pid = pid;
  }
  bool outputOpen() const { return out.valid() || err.valid(); }

  const uint64_t id;
  const pid_t pid;
  UniqueFd pidfd;  // invalid once the child is reaped or cannot be waited for
  UniqueFd out;    // read ends of the pipes, invalid once at end of file or no longer read
  UniqueFd err;
  // Our copies of the write ends while a caller follows the child (see roomToHoldPipes): until
  // they are dropped at its exit, the pipes cannot hang up, so the follower wakes once when the
  // child ends instead of once per stream and once more for the exit.
  UniqueFd outHeld;
  UniqueFd errHeld;
  const Clock::time_point deadline;
  const std::shared_ptr<ProcessRun> run;
  std::unique_ptr<CheckCgroup> cgroup;  // null when not contained or once handed back
  bool keepLeftovers = false;           // what it leaves running after a normal end stays
  ProcessResult res;                    // filled until the run completes
  ChildLife life;
};

}  // namespace

// ---- ProcessRun ----

const ProcessResult& ProcessRun::wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return done_; });
  return result_;
}

bool ProcessRun::waitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, bounded(d), [this] { return done_; });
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

class Supervisor::Impl : public EventLoop::Handler {
 public:
  Impl(Supervisor* owner, Options opts)
      : owner_(owner),
        opts_(opts),
        pool_(std::make_unique<CompletionPool>(opts.completionThreads)) {
    if (!leaveFd_.valid()) {
      std::fprintf(stderr, "supervisor: cannot create its event loop: %s\n",
                   errnoText(errno).c_str());
      std::abort();
    }
    loopThread_ = std::thread([this] { run(); });
  }

  ~Impl() override {
    endFollowing();
    stopping_ = true;
    loop_.wake();
    loopThread_.join();
    pool_.reset();  // runs what is queued, then joins
  }

  // ---- any thread ----

  std::shared_ptr<ProcessRun> start(const ProcessRequest& req) {
    std::shared_ptr<ProcessRun> run;
    if (auto c = spawn(req, run)) {
      {
        std::lock_guard<std::mutex> l(mu_);
        incoming_.push_back(std::move(c));
      }
      loop_.wake();
    }
    return run;
  }

  std::shared_ptr<ProcessRun> follow(const ProcessRequest& req,
                                     std::chrono::milliseconds inlineFor) {
    std::shared_ptr<ProcessRun> run;
    {
      // Counted before the child exists, so that a cancel that sees the child sees this too.
      std::lock_guard<std::mutex> l(mu_);
      ++following_;
    }
    auto c = spawn(req, run, roomToHoldPipes());
    if (!c) {
      stopFollowing(nullptr);
      return run;
    }
    auto until = std::min(c->deadline, Clock::now() + bounded(inlineFor));
    bool over = followInline(c.get(), until);
    stopFollowing(over ? nullptr : std::move(c));
    return run;
  }

  void expire(uint64_t id) {
    {
      std::lock_guard<std::mutex> l(mu_);
      expiring_.push_back(id);
    }
    loop_.wake();
  }

  void cancel() {
    std::lock_guard<std::mutex> serial(cancelMu_);
    // First the children that callers follow, which the loop does not see: their followers
    // hand them over. Then the loop ends every child it has.
    endFollowing();
    std::unique_lock<std::mutex> l(mu_);
    const uint64_t ticket = ++cancelsAsked_;
    loop_.wake();
    cancelled_.wait(l, [&] { return cancelsDone_ >= ticket; });
  }

  bool endAll(std::chrono::milliseconds bound) {
    auto until = Clock::now() + bounded(bound);
    {
      std::lock_guard<std::mutex> serial(cancelMu_);
      endFollowing();
      {
        std::lock_guard<std::mutex> l(mu_);
        ++endAllAsked_;
      }
      loop_.wake();
    }
    while (childCount_.load() > 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return childCount_.load() == 0;
  }

  size_t children() const { return childCount_.load(); }

  size_t descriptorsPerChild(bool followed) const {
    size_t n = 3 + (followed ? 2 : 0);
    if (opts_.cgroups) n += 1 + (opts_.cgroups->hasController("memory") ? 1 : 0);
    return n;
  }

  void post(std::function<void()> fn) { pool_->post(std::move(fn)); }

 private:
  // ---- the thread that starts a child ----

  // Starts the child; null when it could not be started (`run` is then complete already).
  std::unique_ptr<Child> spawn(const ProcessRequest& req, std::shared_ptr<ProcessRun>& run,
                               bool holdPipes = false) {
    uint64_t id = nextId_.fetch_add(1) << 2;
    run.reset(new ProcessRun(owner_, id));
    auto deadline = Clock::now() + bounded(req.timeLimit);
    SpawnedChild spawned;
    std::unique_ptr<CheckCgroup> cgroup;
    if (opts_.cgroups) {
      cgroup = opts_.cgroups->acquire();
      if (!cgroup) {
        LOG_WARN("cannot create a cgroup below %s (%s); the check runs in its process group only",
                 opts_.cgroups->root(), errnoText(errno));
      }
    }
    if (int err = spawner_.spawn(req.program, req.argv, req.newProcessGroup, &spawned,
                                 cgroup ? cgroup->dirFd() : -1, holdPipes)) {
      if (cgroup) opts_.cgroups->release(std::move(cgroup));
      std::string path = req.argv.empty() ? std::string() : req.argv[0];
      ProcessResult r;
      r.startErrno = err;
      r.startError = "fork/exec " + path + ": " + errnoText(err);
      run->complete(std::move(r));
      return nullptr;
    }
    childCount_.fetch_add(1);
    auto child = std::make_unique<Child>(id, std::move(spawned), req.newProcessGroup, deadline, run,
                                         std::move(cgroup));
    child->keepLeftovers = req.keepLeftovers;
    return child;
  }

  // Watches a child on the calling thread until `until` (never past its deadline). True when
  // its run was completed and the child reaped here; false when the loop has to take it over.
  bool followInline(Child* c, Clock::time_point until) {
    thread_local std::vector<char> buf(kReadChunk);
    for (;;) {
      if (c->life.state() == ChildState::kGone) return true;
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[4];
      nfds_t n = 0;
      // The pipes first: when they are at end of file by the time the exit is seen, one
      // waitid both takes the status and reaps.
      if (c->out.valid()) fds[n++] = {c->out.get(), POLLIN, 0};
      if (c->err.valid()) fds[n++] = {c->err.get(), POLLIN, 0};
      if (!c->life.exited()) fds[n++] = {c->pidfd.get(), POLLIN, 0};
      fds[n++] = {leaveFd_.get(), POLLIN, 0};
      int r = ::poll(fds, n, static_cast<int>(std::min<int64_t>(ms, 60000)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;  // the loop copes with whatever is wrong
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == leaveFd_.get()) return false;  // the loop is to end it
        if (fds[i].fd == c->pidfd.get()) {
          if (c->outHeld.valid() || c->errHeld.valid()) {
            // Its own ends were closed before its exit was reported: once ours are, what is
            // not held elsewhere is at end of file, which the next poll sees at once.
            c->outHeld.reset();
            c->errHeld.reset();
            break;
          }
          onExit(c, !c->outputOpen());
        } else {
          onOutput(c, fds[i].fd == c->out.get(), buf);
        }
      }
    }
  }

  // Whether a followed child's write ends may be held: two descriptors more each, which the
  // pool's bound on running checks counts for every child a queue worker follows. Beyond a
  // twelfth of the open-files limit they are not held, whatever counted them.
  bool roomToHoldPipes() const { return childCount_.load() < fdLimit_ / 12; }

  static uint64_t openFilesLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur;
  }

  // The caller stops following; `c`, when it is still there, goes to the loop.
  void stopFollowing(std::unique_ptr<Child> c) {
    const bool handing = c != nullptr;
    if (handing) {
      // The loop watches the pipes for their end of file.
      c->outHeld.reset();
      c->errHeld.reset();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (handing) incoming_.push_back(std::move(c));
      if (--following_ == 0) followersGone_.notify_all();
    }
    if (handing) loop_.wake();
  }

  // Makes every caller that follows a child hand it over at once, and waits until they have.
  // Callers that start following afterwards are not affected.
  void endFollowing() {
    uint64_t one = 1;
    ssize_t n = ::write(leaveFd_.get(), &one, sizeof one);
    (void)n;  // a full counter is as good
    {
      std::unique_lock<std::mutex> l(mu_);
      followersGone_.wait(l, [&] { return following_ == 0; });
    }
    uint64_t v;
    n = ::read(leaveFd_.get(), &v, sizeof v);
  }

  // ---- the child's owner: the following caller or the loop thread ----

  // Reads what is there; past the cap the data is read and dropped, so the child never blocks
  // on a full pipe. At end of file (or a read error, which ends the stream as well) the stream
  // is closed, and once both are the child is told so.
  void onOutput(Child* c, bool isOut, std::vector<char>& buf) {
    UniqueFd& fd = isOut ? c->out : c->err;
    if (!fd.valid()) return;
    std::string& data = isOut ? c->res.stdoutData : c->res.stderrData;
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      size_t room = opts_.maxCapture > data.size() ? opts_.maxCapture - data.size() : 0;
      data.append(buf.data(), std::min(room, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) > room) (isOut ? c->res.stdoutCut : c->res.stderrCut) = true;
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    fd.reset();
    if (!c->outputOpen()) act(c, c->life.on(ChildEvent::kOutputClosed, false));
  }

  // The child's pidfd is readable: takes its exit status and tells the child.
  void onExit(Child* c, bool reapNow) {
    if (c->life.exited()) return;
    ChildEvent e = takeExit(c, reapNow);
    act(c, c->life.on(e, c->outputOpen()));
  }

  // Takes the exit status; without `reapNow` the child stays a zombie (see ChildLife).
  ChildEvent takeExit(Child* c, bool reapNow) {
    siginfo_t info{};
    rusage ru{};
    if (waitPidfd(c->pidfd.get(), &info, WEXITED | (reapNow ? 0 : WNOWAIT), &ru) != 0) {
      int e = errno;
      if (c->res.waitError.empty()) {
        c->res.waitErrno = e;
        c->res.waitError = "wait: " + errnoText(e);
      }
      c->pidfd.reset();  // nothing left to reap that we could reach
      return ChildEvent::kWaitFailed;
    }
    if (info.si_code == CLD_EXITED) {
      c->res.exited = true;
      c->res.exitStatus = info.si_status;
    } else {
      c->res.termSignal = info.si_status;
    }
    c->res.userTime = seconds(ru.ru_utime);
    c->res.systemTime = seconds(ru.ru_stime);
    if (reapNow) c->pidfd.reset();  // reaped already: the reap step only counts it out
    return ChildEvent::kExited;
  }

  // Does what a transition asks for. Signals and kill steps only come from the loop's events
  // (deadlines, kill steps, cancelling), so the timer set is touched on the loop thread only.
  void act(Child* c, const ChildAction& a) {
    if (a.noteStrays && c->cgroup) c->res.leftoverProcesses = strays(c);
    if (a.killChild) pidfdKill(c->pidfd.get(), SIGKILL);
    if (a.groupSignal != 0) ::kill(-c->pid, a.groupSignal);
    if (a.killCgroup && c->cgroup) c->cgroup->kill();
    if (a.armKillStep) loop_.addTimer({Clock::now() + opts_.killStep, c->id, kKillStep});
    if (a.closeOutput) {
      c->out.reset();
      c->err.reset();
    }
    if (a.takeExit) takeExit(c, false);
    if (a.completeRun) {
      c->out.reset();
      c->err.reset();
      c->res.timedOut = a.timedOut && !c->res.stopped;
      c->res.capture = opts_.maxCapture;
      if (c->cgroup) account(c, !a.timedOut && !a.killCgroup);
      const bool kept = c->res.leftoversKept;
      c->run->complete(std::move(c->res));
      c->res = ProcessResult();
      c->res.leftoversKept = kept;  // for the reap, which hands the cgroup back
    }
    if (a.reap) {
      if (c->pidfd.valid()) {
        siginfo_t info{};
        while (waitPidfd(c->pidfd.get(), &info, WEXITED, nullptr) != 0 && errno == EINTR) {
        }
        c->pidfd.reset();
      }
      // Handed back only now: a zombie kept for the kill sequence is still its child. What
      // it was allowed to leave running keeps the cgroup until it ends.
      if (c->cgroup && c->res.leftoversKept) {
        opts_.cgroups->leave(std::move(c->cgroup));
      } else if (c->cgroup) {
        opts_.cgroups->release(std::move(c->cgroup));
      }
      childCount_.fetch_sub(1);
    }
  }

  // The processes of the child's cgroup outside its process group.
  static int strays(const Child* c) {
    int n = 0;
    for (pid_t p : c->cgroup->processes()) {
      pid_t g = ::getpgid(p);
      if (p != c->pid && g >= 0 && g != c->pid) ++n;
    }
    return n;
  }

  // At the end of a contained run: its memory figures and, after a normal end (`sweep`), what
  // it left running, which is killed now (a check is done when its result is) or, for a child
  // allowed to keep it, left to run on.
  static void account(Child* c, bool sweep) {
    CheckCgroup& cg = *c->cgroup;
    if (sweep && cg.populated()) {
      c->res.leftoverProcesses = static_cast<int>(cg.processes().size());
      if (c->keepLeftovers) {
        c->res.leftoversKept = true;
      } else {
        cg.kill();
      }
    }
    c->res.memoryPeak = cg.memoryPeak();
    c->res.memoryLimitHit = cg.memoryLimitHit();
  }

  // ---- loop thread ----

  void run() {
    while (!stopping_) loop_.runOnce(*this);
    shutdown();
  }

  void onWake() override { adopt(); }

  void onReady(uint64_t key) override {
    auto it = children_.find(key & ~uint64_t{3});
    if (it == children_.end()) return;  // already gone; a late event
    Child* c = it->second.get();
    if ((key & 3) == kPidfd) {
      onExit(c, false);
    } else {
      onOutput(c, (key & 3) == kOut, scratch_);
    }
    forgetIfGone(c);
  }

  void onTimer(const EventLoop::Timer& t) override {
    auto it = children_.find(t.key);
    if (it == children_.end()) return;
    Child* c = it->second.get();
    act(c, c->life.on(t.kind == kDeadline ? ChildEvent::kDeadline : ChildEvent::kKillStep,
                      c->outputOpen()));
    forgetIfGone(c);
  }

  void adopt() {
    std::vector<std::unique_ptr<Child>> batch;
    std::vector<uint64_t> expired;
    uint64_t cancels;
    bool endAll;
    {
      std::lock_guard<std::mutex> l(mu_);
      batch.swap(incoming_);
      expired.swap(expiring_);
      cancels = cancelsAsked_;
      endAll = endAllAsked_ > endAllDone_;
      endAllDone_ = endAllAsked_;
    }
    for (auto& up : batch) {
      Child* c = up.get();
      children_.emplace(c->id, std::move(up));
      // A child followed inline first may have exited or closed a pipe already.
      if ((!c->life.exited() &&
           !loop_.watch(c->pidfd.get(), c->id | kPidfd, EPOLLIN | EPOLLONESHOT)) ||
          (c->out.valid() && !loop_.watch(c->out.get(), c->id | kOut, EPOLLIN)) ||
          (c->err.valid() && !loop_.watch(c->err.get(), c->id | kErr, EPOLLIN))) {
        int e = errno;
        abandon(c, e, "epoll_ctl: " + errnoText(e));
        continue;
      }
      loop_.addTimer({c->deadline, c->id, kDeadline});
    }
    if (endAll) {
      for (const auto& [id, c] : children_) {
        c->res.stopped = true;
        expired.push_back(id);
      }
    }
    for (uint64_t id : expired) {
      auto it = children_.find(id);
      if (it == children_.end()) continue;
      Child* c = it->second.get();
      act(c, c->life.on(ChildEvent::kDeadline, c->outputOpen()));
      forgetIfGone(c);
    }
    if (cancels > cancelsDone()) {
      cancelAll();
      {
        std::lock_guard<std::mutex> l(mu_);
        cancelsDone_ = cancels;
      }
      cancelled_.notify_all();
    }
  }

  uint64_t cancelsDone() {
    std::lock_guard<std::mutex> l(mu_);
    return cancelsDone_;
  }

  void forgetIfGone(Child* c) {
    if (c->life.state() != ChildState::kGone) return;
    loop_.cancelTimer({c->deadline, c->id, kDeadline});
    children_.erase(c->id);
  }

  // Takes a child down that cannot be watched and delivers its run with the error.
  void abandon(Child* c, int err, const std::string& text) {
    loop_.unwatch(c->pidfd.get());
    loop_.unwatch(c->out.get());
    loop_.unwatch(c->err.get());
    c->res.waitErrno = err;
    c->res.waitError = text;
    act(c, c->life.on(ChildEvent::kAbandon, c->outputOpen()));
    forgetIfGone(c);
  }

  void shutdown() {
    adopt();
    cancelAll();
  }

  // Ends every child still there and completes its run.
  void cancelAll() {
    for (auto& [id, up] : children_) {
      Child* c = up.get();
      if (!c->life.runComplete()) {
        c->res.waitErrno = ECANCELED;
        c->res.waitError = "wait: supervisor stopped";
      }
      act(c, c->life.on(ChildEvent::kCancel, c->outputOpen()));
      loop_.cancelTimer({c->deadline, c->id, kDeadline});
    }
    children_.clear();
  }

  Supervisor* const owner_;
  const Options opts_;
  const Spawner spawner_;
  EventLoop loop_;
  // Readable while followers are to hand their children over (see endFollowing).
  const UniqueFd leaveFd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  const uint64_t fdLimit_ = openFilesLimit();  // read once: nothing changes it while we run
  std::mutex cancelMu_;                        // one cancel at a time
  std::atomic<uint64_t> nextId_{1};
  std::atomic<size_t> childCount_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::vector<std::unique_ptr<Child>> incoming_;  // guarded by mu_
  std::vector<uint64_t> expiring_;                // guarded by mu_
  size_t following_ = 0;                          // guarded by mu_: callers following a child
  std::condition_variable followersGone_;         // signalled when following_ drops to 0
  uint64_t cancelsAsked_ = 0;                     // guarded by mu_
  uint64_t endAllAsked_ = 0;                      // guarded by mu_
  uint64_t endAllDone_ = 0;                       // guarded by mu_
  uint64_t cancelsDone_ = 0;                      // guarded by mu_
  std::condition_variable cancelled_;             // signalled when cancelsDone_ grows

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Child>> children_;
  std::vector<char> scratch_ = std::vector<char>(kReadChunk);

  std::unique_ptr<CompletionPool> pool_;
  std::thread loopThread_;
};

Supervisor::Supervisor() : Supervisor(Options{}) {}
Supervisor::Supervisor(Options opts) : impl_(std::make_unique<Impl>(this, opts)) {}
Supervisor::~Supervisor() = default;

std::shared_ptr<ProcessRun> Supervisor::start(const ProcessRequest& req) {
  return impl_->start(req);
}

std::shared_ptr<ProcessRun> Supervisor::follow(const ProcessRequest& req,
                                               std::chrono::milliseconds inlineFor) {
  return impl_->follow(req, inlineFor);
}

void Supervisor::cancel() { impl_->cancel(); }

void Supervisor::expire(const ProcessRun& run) {
  if (run.owner_ == this) impl_->expire(run.id_);
}

size_t Supervisor::children() const { return impl_->children(); }

size_t Supervisor::descriptorsPerChild(bool followed) const {
  return impl_->descriptorsPerChild(followed);
}

bool Supervisor::endAll(std::chrono::milliseconds bound) { return impl_->endAll(bound); }

void Supervisor::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

}  // namespace tessel
