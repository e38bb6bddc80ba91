// TCP plumbing shared by the worker and the client: resolving "host:port", a blocking
// connect (no time limit of its own: the kernel's applies), writing a whole buffer and an
// owning descriptor handle.
//
// Thread safety: free functions are reentrant; a Socket belongs to one owner.
#pragma once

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

// Splits "host:port" (or "[v6]:port") into its parts; false when there is no port.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

// Connects to `address` over TCP ("tcp", "tcp4" or "tcp6" as network). The socket is
// blocking, close-on-exec, with TCP_NODELAY. Errors are kNetwork (or kUsage for a bad
// network name or address form).
Error Dial(std::string_view network, std::string_view address, Socket* out);

// Writes all of `data`; EINTR is retried, a closed peer gives an error rather than SIGPIPE.
Error WriteAll(int fd, std::string_view data);

}  // namespace gearman
