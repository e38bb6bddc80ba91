#include "gearman/worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace gearman {

struct Worker::Conn {
  std::string network;
  std::string address;
  Socket sock;
  Decoder decoder{Magic::kResponse};
  ConnState state = ConnState::kIdle;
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
  for (auto& f : funcs_) EncodeTo(can_do, Magic::kRequest, kCanDo, {f.first});
  for (auto& c : conns_) {
    if (c->sock.valid()) continue;
    Socket s;
    // No lock while connecting: Close from another thread must not wait for a dial.
    if (Error e = Dial(c->network, c->address, &s)) return e;
    std::lock_guard l(mu_);
    if (closed_) return Error(ErrorKind::kUsage, "worker closed");
    if (Error e = WriteAll(s.fd(), can_do)) {
      return Error(ErrorKind::kNetwork, c->address + ": " + e.text(), c->address);
    }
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
  Report(err);
}

void Worker::Send(Conn& c, const std::string& bytes) {
  if (!c.sock.valid()) return;
  if (Error e = WriteAll(c.sock.fd(), bytes)) {
    Drop(c, Error(ErrorKind::kDisconnect, e.text(), c.address));
  }
}

void Worker::Grab(Conn& c) {
  out_.clear();
  EncodeTo(out_, Magic::kRequest, kGrabJobUniq);
  c.state = ConnState::kGrabbing;
  Send(c, out_);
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
    for (auto& c : conns_) {
      if (!c->sock.valid()) continue;
      fds.push_back({c->sock.fd(), POLLIN, 0});
      polled.push_back(c.get());
    }
    int n = ::poll(fds.data(), fds.size(), -1);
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
  ssize_t n;
  do {
    n = ::read(c.sock.fd(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    Drop(c, Error(ErrorKind::kDisconnect, "connection closed by job server (EOF)", c.address));
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Drop(c, Error(ErrorKind::kDisconnect, "read: " + ErrnoText(errno), c.address));
    return;
  }
  c.decoder.Feed(buf, static_cast<size_t>(n));
  Packet p;
  while (c.sock.valid() && !Stopping()) {
    auto st = c.decoder.Next(&p);
    if (st == Decoder::Status::kNeedMore) return;
    if (st == Decoder::Status::kError) {
      Drop(c, Error(ErrorKind::kProtocol, c.address + ": " + c.decoder.error(), c.address));
      return;
    }
    Handle(c, p);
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
      EncodeTo(out_, Magic::kRequest, kPreSleep);
      c.state = ConnState::kSleeping;
      Send(c, out_);
      break;
    case kJobAssign:
      c.state = ConnState::kIdle;
      RunJob(c, Job(std::move(p.args[0]), std::move(p.args[1]), {}, std::move(p.args[2])));
      break;
    case kJobAssignUniq:
      c.state = ConnState::kIdle;
      RunJob(c, Job(std::move(p.args[0]), std::move(p.args[1]), std::move(p.args[2]),
                    std::move(p.args[3])));
      break;
    case kError:
      Report(Error(ErrorKind::kServer, p.args[0] + ": " + p.args[1], c.address));
      break;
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
  out_.clear();
  if (r.error.ok()) {
    EncodeTo(out_, Magic::kRequest, kWorkComplete, {job.handle(), r.data});
  } else if (!r.data.empty()) {
    EncodeTo(out_, Magic::kRequest, kWorkException, {job.handle(), r.data});
  } else {
    EncodeTo(out_, Magic::kRequest, kWorkFail, {job.handle()});
  }
  // Ask for the next job in the same write: one system call less per job.
  bool again = !Stopping();
  if (again) {
    EncodeTo(out_, Magic::kRequest, kGrabJobUniq);
    c.state = ConnState::kGrabbing;
  }
  if (!closed_) Send(c, out_);
  {
    std::lock_guard l(mu_);
    job_running_ = false;
    cv_.notify_all();
  }
  if (!r.error.ok()) Report(r.error);
}

}  // namespace gearman
