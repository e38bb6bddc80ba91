/*
 * Opens, waits on and writes to TCP sockets, turning system call failures into the library's Error
 * values. Blocking steps other than name lookup go through WaitFd, which polls against an absolute
 * deadline, so a wait that is interrupted or repeated does not start its time anew. Dial puts
 * DialTcp's outcome into words; WriteAll sends until the socket is full, then lets AwaitWritable
 * decide between another try and giving up. Nothing is shared between calls except the descriptors
 * the caller passes in.
 */
#include "gearman/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace gearman {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak. The source is then set to -1
    // so that its destructor does not close the one taken over.
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::chrono::milliseconds TransferTime(size_t bytes, size_t rate) {
  // Capped, so that adding it to a clock reading can never overflow.
  constexpr double kDay = 86400e3;
  // 32 MiB at 64 MiB per second gives 500 ms. A rate of 0 gets the full day instead of a division
  // by zero, and fractions of a millisecond are cut off.
  double ms = rate == 0 ? kDay : static_cast<double>(bytes) * 1000.0 / static_cast<double>(rate);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kDay)));
}

namespace {

// Milliseconds until `deadline` for poll(2): -1 for none, rounded up so that a wait never ends
// just before its deadline and spins.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; rounding down would give 0 and make the caller's loop poll
  // without sleeping.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Whether `fd` is readable now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // A hang-up or error on the descriptor also counts as readable, while a failed poll counts as
  // not readable.
  return r > 0;
}
}  // namespace

WaitResult WaitFd(int fd, short events, Deadline deadline, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, wake_fd >= 0 ? 2 : 1, PollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;  // again, with the time that is left
    if (r < 0) return WaitResult::kError;
    if (r == 0) {
      // A zero result alone does not prove the deadline has passed, since PollTimeout caps long
      // waits at INT_MAX milliseconds; the clock decides.
      if (Clock::now() >= deadline) return WaitResult::kTimeout;
      continue;
    }
    // When both descriptors are ready, fd wins. The wake-up is not read here, so it is still there
    // for the next wait. An error or hang-up counts as ready too, and the caller learns the cause
    // from its next call on fd.
    if (p[0].revents != 0) return WaitResult::kReady;
    return WaitResult::kWoken;
  }
}

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // The last colon separates the port, so "[::1]:4730" splits into "::1" and "4730". ":4730" is
  // accepted with an empty host; "host:" is refused, and the outputs are then left untouched.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return true;
}

DialOutcome DialTcp(std::string_view network, std::string_view address, Deadline deadline,
                    int cancel_fd, Socket* out) {
  using Step = DialOutcome::Step;
  DialOutcome o;
  // Overwrites step and code but leaves host and sys_errno alone. Failed attempts call it without
  // returning, so after the last address the outcome describes the latest failure.
  auto outcome = [&o](Step step, int code = 0) {
    o.step = step;
    o.code = code;
    return o;
  };
  // Checked before the lookup because getaddrinfo does not watch cancel_fd.
  if (cancel_fd >= 0 && Readable(cancel_fd)) return outcome(Step::kCancelled);
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return outcome(Step::kBadNetwork);
  }
  std::string port;
  if (!SplitHostPort(address, &o.host, &port)) return outcome(Step::kBadAddress);
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to the loopback address.
  int rc = ::getaddrinfo(o.host.empty() ? nullptr : o.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    o.sys_errno = rc == EAI_SYSTEM ? errno : 0;
    return outcome(Step::kLookup, rc);
  }
  // Stands only if the list is empty, since any attempt below replaces it.
  outcome(Step::kNoAddress);
  size_t left = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) ++left;
  for (addrinfo* ai = res; ai; ai = ai->ai_next, --left) {
    // Each address gets its share of the time left: one that does not answer (a dual-stack
    // host whose IPv6 route is gone) must leave time for the next.
    Deadline attempt = deadline;
    if (deadline != kNoDeadline && left > 1) {
      const auto now = Clock::now();
      // With 30 s and three addresses the first gets 10 s. If it is refused at once, the second
      // gets about 15 s, because the unused time is shared out again; the last may use all that
      // remains.
      if (deadline > now) attempt = now + (deadline - now) / static_cast<int>(left);
    }
    // Non-blocking while connecting, so that the wait can end at the deadline or the cancel.
    Socket s(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) {
      outcome(Step::kSocket, errno);
      continue;
    }
    int err = ::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    // After EINTR the kernel carries on connecting, and a second connect call would fail with
    // EALREADY, so both cases wait for the result.
    if (err == EINPROGRESS || err == EINTR) {
      switch (WaitFd(s.fd(), POLLOUT, attempt, cancel_fd)) {
        case WaitResult::kReady: {
          // A cancel that came with the answer still wins: its caller is going away.
          if (cancel_fd >= 0 && Readable(cancel_fd)) {
            ::freeaddrinfo(res);
            return outcome(Step::kCancelled);
          }
          // Writability says that the attempt has ended, not how. SO_ERROR replaces the
          // EINPROGRESS or EINTR in err with the real result, 0 for success.
          socklen_t len = sizeof err;
          if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
        case WaitResult::kTimeout:
          outcome(Step::kTimedOut);
          // Goes on with the next address, as continue applies to the for loop; the Socket closes
          // its descriptor on the way. A break leaves just the switch and reaches the err check
          // below.
          continue;
        case WaitResult::kWoken:
          ::freeaddrinfo(res);
          return outcome(Step::kCancelled);
        case WaitResult::kError:
          err = errno;
          break;
      }
    }
    if (err != 0) {
      outcome(Step::kConnect, err);
      continue;
    }
    // Back to blocking mode, as the header promises for *out; the other status flags are kept.
    int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      outcome(Step::kSocket, errno);
      continue;
    }
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    *out = std::move(s);
    return outcome(Step::kConnected);
  }
  ::freeaddrinfo(res);
  return o;
}

Error Dial(std::string_view network, std::string_view address, Socket* out, Deadline deadline,
           int cancel_fd) {
  using Step = DialOutcome::Step;
  DialOutcome o = DialTcp(network, address, deadline, cancel_fd, out);
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  // The cancel and the two malformed-argument cases become kUsage, so callers can tell them from
  // network trouble, where another server might help.
  switch (o.step) {
    case Step::kConnected:
      return Error();
    case Step::kBadNetwork:
      return Error(ErrorKind::kUsage, "unsupported network " + std::string(network));
    case Step::kBadAddress:
      return Error(ErrorKind::kUsage, "address " + std::string(address) + ": missing port");
    case Step::kLookup:
      return Error(ErrorKind::kNetwork,
                   prefix + "lookup " + o.host + ": " +
                       (o.code == EAI_SYSTEM ? ErrnoText(o.sys_errno) : ::gai_strerror(o.code)));
    case Step::kNoAddress:
      return Error(ErrorKind::kNetwork, prefix + "no address");
    case Step::kSocket:
    case Step::kConnect:
      return Error(ErrorKind::kNetwork, prefix + "connect: " + ErrnoText(o.code));
    case Step::kTimedOut:
      return Error(ErrorKind::kTimeout, prefix + "i/o timeout");
    case Step::kCancelled:
      return Error(ErrorKind::kUsage, "dial cancelled");
  }
  return Error(ErrorKind::kNetwork, prefix + "connect failed");
}

Error WriteAll(int fd, std::string_view data, Deadline deadline, int wake_fd,
               const std::function<bool()>& cancelled) {
  // Sends first and waits only when the socket takes no more. After an error, part of the data may
  // already have gone out, so a packet can be left cut off in the stream.
  while (!data.empty()) {
    // Non-blocking, so that a peer that stops reading cannot hold the writer past its deadline.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // A send may take fewer bytes than offered: if 60 of 100 are taken, the next round offers
      // the remaining 40.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error(ErrorKind::kNetwork, "write: " + ErrnoText(errno));
    }
    // An Error converts to true when it holds a failure; no error means the send is tried again.
    if (Error e = AwaitWritable(fd, POLLOUT, data.size(), deadline, wake_fd, cancelled)) return e;
  }
  return Error();
}

Error AwaitWritable(int fd, short events, size_t left, Deadline deadline, int wake_fd,
                    const std::function<bool()>& cancelled) {
  switch (WaitFd(fd, events, deadline, wake_fd)) {
    case WaitResult::kReady:
      break;
    case WaitResult::kTimeout:
      return Error(ErrorKind::kTimeout,
                   "write: timed out, " + std::to_string(left) + " bytes not taken by the peer");
    case WaitResult::kWoken: {
      // Drained before cancelled() is asked, so a wake-up arriving after the read stays pending
      // for the next wait. Left unread, it would end each later wait at once. Without a cancel the
      // writer simply tries again.
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
      if (cancelled && cancelled()) return Error(ErrorKind::kUsage, "write cancelled");
      break;
    }
    case WaitResult::kError:
      return Error(ErrorKind::kNetwork, "write: poll: " + ErrnoText(errno));
  }
  return Error();
}

}  // namespace gearman
