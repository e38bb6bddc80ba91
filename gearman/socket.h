// TCP plumbing shared by the worker, the client and the job-server probe: resolving
// "host:port", a connect under a deadline that a cancel descriptor can cut short (without a
// deadline the kernel's own limit applies), writing a whole buffer under a deadline, waiting
// for a descriptor under a deadline, and an owning descriptor handle.
//
// Every wait here resumes after EINTR with the time that is left, so a signal (a stack dump,
// say) never turns into a failure.
//
// Thread safety: free functions are reentrant; a Socket belongs to one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "gearman/error.h"

namespace gearman {

// Owns one file descriptor and closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// How long a connect to a job server may take before the server counts as unreachable: the
// probe's limit, shared by every connection the worker and the client make unless told
// otherwise.
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};

// The slowest transfer a healthy job server connection is expected to keep up. A write of n
// bytes is given n / kMinBytesPerSecond on top of its base time before the peer counts as hung.
inline constexpr size_t kMinBytesPerSecond = size_t{1} << 20;

// The time a transfer of `bytes` may take at `rate` bytes per second.
std::chrono::milliseconds TransferTime(size_t bytes, size_t rate = kMinBytesPerSecond);

// Splits "host:port" (or "[v6]:port") into its parts; false when there is no port.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

// How a dial ended: the step that failed for the last address tried, with its cause. Dial
// words it as the library's errors; a caller with texts of its own words it itself.
struct DialOutcome {
  enum class Step {
    kConnected,
    kBadNetwork,  // not "tcp", "tcp4" or "tcp6"
    kBadAddress,  // no port
    kLookup,      // code: getaddrinfo's; sys_errno: errno for EAI_SYSTEM
    kNoAddress,   // the lookup gave no address
    kSocket,      // code: errno
    kConnect,     // code: errno (ETIMEDOUT also when the kernel's own limit ran out)
    kTimedOut,    // the deadline passed
    kCancelled,   // the cancel descriptor became readable
  };
  Step step = Step::kConnected;
  int code = 0;
  int sys_errno = 0;
  std::string host;  // as looked up
};

// Connects to `address` over TCP ("tcp", "tcp4" or "tcp6" as network), trying each address the
// lookup gives in turn until `deadline` (kNoDeadline: no limit of our own). Once `cancel_fd`
// (when >= 0) is readable, the dial gives up at once, also before the lookup. On success `*out`
// is blocking, close-on-exec, with TCP_NODELAY. A signal does not end the wait.
DialOutcome DialTcp(std::string_view network, std::string_view address, Deadline deadline,
                    int cancel_fd, Socket* out);

// DialTcp with the library's errors: kNetwork "dial tcp <address>: lookup <host>: ..." or
// "dial tcp <address>: connect: <errno text>", kTimeout "dial tcp <address>: i/o timeout",
// kUsage for a bad network name or address form and for "dial cancelled".
Error Dial(std::string_view network, std::string_view address, Socket* out,
           Deadline deadline = kNoDeadline, int cancel_fd = -1);

enum class WaitResult { kReady, kTimeout, kWoken, kError };

// Waits until `fd` reports one of `events` (or an error or hang-up), `deadline` passes, or
// `wake_fd` (when >= 0) becomes readable. errno is set for kError.
WaitResult WaitFd(int fd, short events, Deadline deadline, int wake_fd = -1);

// Writes all of `data` before `deadline`, without blocking past it: kTimeout when the peer does
// not take the bytes in time, kNetwork for a failed write; a closed peer gives an error rather
// than SIGPIPE. With `wake_fd` >= 0, a readable wake_fd is drained and `cancelled` asked whether
// to give up (kUsage "write cancelled").
Error WriteAll(int fd, std::string_view data, Deadline deadline = kNoDeadline, int wake_fd = -1,
               const std::function<bool()>& cancelled = nullptr);

// One wait of a writer that could not go on: for `events` on `fd`, with WriteAll's deadline,
// wake-up rule and errors (`left` bytes are still to be written). No error: try again.
Error AwaitWritable(int fd, short events, size_t left, Deadline deadline, int wake_fd,
                    const std::function<bool()>& cancelled);

}  // namespace gearman
