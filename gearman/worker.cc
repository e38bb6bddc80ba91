#include "gearman/worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace gearman {

struct Worker::Conn {
  std::string network;
  std::string address;
  Stream sock;
  Decoder decoder{Magic::kResponse};
  ConnState state = ConnState::kIdle;
  // When the job server must have answered (or finished the packet it began); kNoDeadline
  // while nothing is owed, as when sleeping after PRE_SLEEP.
  Deadline answer_by = kNoDeadline;
};

Worker::Worker() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a wake-up descriptor Shutdown from another thread could never reach a
  // sleeping Work loop; there is no sane way to go on.
  if (wake_fd_ < 0) std::abort();
}

Worker::~Worker() {
  Close();
  ::close(wake_fd_);
}

Error Worker::AddServer(std::string_view network, std::string_view address) {
  if (ready_) return Error(ErrorKind::kUsage, "servers must be added before Ready");
  auto c = std::make_unique<Conn>();
  c->network = std::string(network);
  c->address = std::string(address);
  conns_.push_back(std::move(c));
  return Error();
}

Error Worker::AddFunc(std::string_view name, JobFunction fn) {
  if (ready_) return Error(ErrorKind::kUsage, "functions must be added before Ready");
  if (name.find('\0') != std::string_view::npos) {
    return Error(ErrorKind::kUsage, "function name contains a NUL byte");
  }
  for (auto& f : funcs_) {
    if (f.first == name) {
      return Error(ErrorKind::kUsage, "function " + std::string(name) + " already added");
    }
  }
  funcs_.emplace_back(std::string(name), std::move(fn));
  return Error();
}

void Worker::SetErrorHandler(ErrorCallback cb) {
  std::lock_guard l(mu_);
  on_error_ = std::move(cb);
}

Error Worker::Ready() {
  if (funcs_.empty()) return Error(ErrorKind::kUsage, "no functions added");
  if (conns_.empty()) return Error(ErrorKind::kUsage, "no servers added");
  ready_ = true;
  std::string can_do;
  for (auto& f : funcs_) {
    if (Error e = EncodeTo(can_do, Magic::kRequest, kCanDo, {f.first})) return e;
  }
  for (auto& c : conns_) {
    {
      // Close from another thread closes the sockets under the lock, also while we connect.
      std::lock_guard l(mu_);
      if (closed_) return Error(ErrorKind::kUsage, "worker closed");
      if (c->sock.valid()) continue;
    }
    c->decoder = Decoder(Magic::kResponse, max_data_size_);
    Stream s;
    // No lock while connecting or registering: Close from another thread must not wait for a
    // dial, and every step has a deadline of its own: the dial and a TLS handshake after it
    // share the connect timeout, so one that drops our packets costs that, never the kernel's
    // two minutes. A stop cuts either short.
    Deadline connect_by = Clock::now() + connect_timeout_;
    if (Error e = DialStream(c->network, c->address, tls_, &s, connect_by, wake_fd_)) return e;
    Deadline deadline = Clock::now() + io_timeout_ + TransferTime(can_do.size());
    if (Error e = s.Write(can_do, deadline)) {
      return Error(ErrorKind::kNetwork, c->address + ": " + e.text(), c->address);
    }
    std::lock_guard l(mu_);
    if (closed_) return Error(ErrorKind::kUsage, "worker closed");
    c->sock = std::move(s);
  }
  return Error();
}

bool Worker::OnWorkThread() const { return working_ && work_thread_ == std::this_thread::get_id(); }

void Worker::Wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing to handle.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Worker::CloseSocketsLocked() {
  for (auto& c : conns_) c->sock.Close();
}

void Worker::Shutdown() {
  std::unique_lock l(mu_);
  shutting_down_ = true;
  Wake();
  // On the Work thread the running job (if any) is our caller: its outcome is still to be
  // sent, and the loop closes everything when control comes back to it.
  if (OnWorkThread()) return;
  if (working_) cv_.wait(l, [&] { return !job_running_; });
  l.unlock();
  Close();
}

void Worker::Close() {
  std::unique_lock l(mu_);
  closed_ = true;
  Wake();
  if (!working_) {
    CloseSocketsLocked();
    return;
  }
  if (!OnWorkThread()) cv_.wait(l, [&] { return !working_; });
}

void Worker::Report(const Error& err) {
  ErrorCallback cb;
  {
    std::lock_guard l(mu_);
    cb = on_error_;
  }
  if (cb) cb(err);
}

void Worker::Drop(Conn& c, const Error& err) {
  c.sock.Close();
  c.state = ConnState::kIdle;
  c.answer_by = kNoDeadline;
  Report(err);
}

void Worker::Send(Conn& c, const std::string& bytes) {
  if (!c.sock.valid()) return;
  Deadline deadline = Clock::now() + io_timeout_ + TransferTime(bytes.size());
  // Close from another thread cuts a write short; a graceful Shutdown lets it finish.
  Error e = c.sock.Write(bytes, deadline, wake_fd_, [this] { return closed_.load(); });
  if (!e) return;
  if (e.kind() == ErrorKind::kUsage) {
    c.sock.Close();
    c.state = ConnState::kIdle;
    c.answer_by = kNoDeadline;
    return;
  }
  Drop(c, Error(ErrorKind::kDisconnect, e.text(), c.address));
}

void Worker::Grab(Conn& c) {
  out_.clear();
  (void)EncodeTo(out_, Magic::kRequest, kGrabJobUniq);  // no arguments: cannot be refused
  c.state = ConnState::kGrabbing;
  c.answer_by = Clock::now() + io_timeout_;
  Send(c, out_);
}

void Worker::Expire(Conn& c) {
  // The answer may have come while a job ran on this thread: read before giving up. (What TLS
  // holds already was read to its last whole record; a part of one waits for the socket.)
  if (WaitFd(c.sock.fd(), POLLIN, Clock::now()) == WaitResult::kReady) {
    ReadFrom(c);
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(io_timeout_).count();
  Drop(c, Error(ErrorKind::kDisconnect,
                "read: no answer from the job server within " + std::to_string(ms) + " ms",
                c.address));
}

void Worker::Work() {
  {
    std::lock_guard l(mu_);
    if (closed_ || working_) return;
    working_ = true;
    work_thread_ = std::this_thread::get_id();
  }
  for (auto& c : conns_) {
    if (Stopping()) break;
    if (c->sock.valid()) Grab(*c);
  }
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (!Stopping()) {
    fds.clear();
    polled.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    Deadline next = kNoDeadline;
    for (auto& c : conns_) {
      if (!c->sock.valid()) continue;
      fds.push_back({c->sock.fd(), POLLIN, 0});
      polled.push_back(c.get());
      next = std::min(next, c->answer_by);
    }
    int timeout = -1;
    if (next != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    // An interrupted poll only goes round the loop again, with the deadlines recomputed.
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      Report(Error(ErrorKind::kNetwork, "poll: " + ErrnoText(errno)));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
    }
    for (size_t i = 0; i < polled.size() && !Stopping(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      ReadFrom(*polled[i]);
    }
    for (auto& c : conns_) {
      if (Stopping()) break;
      if (c->sock.valid() && c->answer_by <= Clock::now()) Expire(*c);
    }
  }
  std::lock_guard l(mu_);
  CloseSocketsLocked();
  closed_ = true;
  working_ = false;
  job_running_ = false;
  cv_.notify_all();
}

void Worker::ReadFrom(Conn& c) {
  char buf[65536];
  // What TLS has taken from the socket already is invisible to poll: read it all now.
  do {
    size_t n = 0;
    std::string error;
    switch (c.sock.Read(buf, sizeof buf, &n, &error)) {
      case Stream::ReadStatus::kData:
        c.decoder.Feed(buf, n);
        continue;
      case Stream::ReadStatus::kAgain:
        break;
      case Stream::ReadStatus::kEof:
        Drop(c, Error(ErrorKind::kDisconnect, "connection closed by job server (EOF)", c.address));
        return;
      case Stream::ReadStatus::kError:
        Drop(c, Error(ErrorKind::kDisconnect, "read: " + error, c.address));
        return;
    }
    break;
  } while (c.sock.Pending());
  Packet p;
  while (c.sock.valid() && !Stopping()) {
    auto st = c.decoder.Next(&p);
    if (st == Decoder::Status::kNeedMore) break;
    if (st == Decoder::Status::kError) {
      Drop(c, Error(ErrorKind::kProtocol, c.address + ": " + c.decoder.error(), c.address));
      return;
    }
    Handle(c, p);
  }
  if (!c.sock.valid()) return;
  // A packet that has begun must go on arriving; otherwise only a pending grab is owed.
  if (c.decoder.partial()) {
    c.answer_by = Clock::now() + io_timeout_;
  } else if (c.state != ConnState::kGrabbing) {
    c.answer_by = kNoDeadline;
  }
}

void Worker::Handle(Conn& c, Packet& p) {
  switch (p.type) {
    case kNoop:
      // Only a sleeping connection has no request outstanding; otherwise the answer to
      // the pending grab is on its way anyway.
      if (c.state == ConnState::kSleeping) Grab(c);
      break;
    case kNoJob:
      out_.clear();
      (void)EncodeTo(out_, Magic::kRequest, kPreSleep);  // no arguments: cannot be refused
      c.state = ConnState::kSleeping;
      c.answer_by = kNoDeadline;
      Send(c, out_);
      break;
    case kJobAssign:
      c.state = ConnState::kIdle;
      c.answer_by = kNoDeadline;
      RunJob(c, Job(std::move(p.args[0]), std::move(p.args[1]), {}, std::move(p.args[2]),
                    p.discarded));
      break;
    case kJobAssignUniq:
      c.state = ConnState::kIdle;
      c.answer_by = kNoDeadline;
      RunJob(c, Job(std::move(p.args[0]), std::move(p.args[1]), std::move(p.args[2]),
                    std::move(p.args[3]), p.discarded));
      break;
    case kError: {
      std::string text =
          p.discarded == 0 ? p.args[1] : "(" + std::to_string(p.discarded) + " bytes not read)";
      Report(Error(ErrorKind::kServer, p.args[0] + ": " + text, c.address));
      break;
    }
    default:
      // Nothing else is addressed to a worker; answers such as ECHO_RES need no action.
      break;
  }
}

void Worker::RunJob(Conn& c, Job job) {
  const JobFunction* fn = nullptr;
  for (auto& f : funcs_) {
    if (f.first == job.function()) fn = &f.second;
  }
  {
    std::lock_guard l(mu_);
    // A stopping worker starts nothing new; the server hands the job to someone else
    // once this connection closes.
    if (Stopping()) return;
    job_running_ = true;
  }
  JobResult r;
  if (fn) {
    r = (*fn)(job);
  } else {
    r.error = Error(ErrorKind::kUsage, "no function registered for " + job.function());
  }
  if (r.give_back) {
    // No answer, and no connection left to send one later: the job server requeues the job as
    // soon as it sees this worker's connections close.
    std::lock_guard l(mu_);
    closed_ = true;
    CloseSocketsLocked();
    job_running_ = false;
    cv_.notify_all();
    return;
  }
  out_.clear();
  // A handle is a leading argument of the assignment, so it holds no NUL and is never refused.
  if (r.error.ok()) {
    (void)EncodeTo(out_, Magic::kRequest, kWorkComplete, {job.handle(), r.data});
  } else if (!r.data.empty()) {
    (void)EncodeTo(out_, Magic::kRequest, kWorkException, {job.handle(), r.data});
  } else {
    (void)EncodeTo(out_, Magic::kRequest, kWorkFail, {job.handle()});
  }
  // Ask for the next job in the same write: one system call less per job.
  bool again = !Stopping();
  if (again) {
    (void)EncodeTo(out_, Magic::kRequest, kGrabJobUniq);
    c.state = ConnState::kGrabbing;
    c.answer_by = Clock::now() + io_timeout_;
  }
  if (!closed_) Send(c, out_);
  {
    std::lock_guard l(mu_);
    job_running_ = false;
    cv_.notify_all();
  }
  if (!r.error.ok() && !r.quiet) Report(r.error);
}

}  // namespace gearman
