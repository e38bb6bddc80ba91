/*
 * Routes one connection's traffic either straight to the socket or through TLS, depending on
 * whether tls_ is set. DialStream dials, wraps the socket and, given a context, has StartTls fill
 * tls_; from then on Write and Read go through it. The TLS object borrows the socket's descriptor,
 * so it has to be destroyed before the socket closes.
 */
#include "gearman/stream.h"

#include <sys/socket.h>

#include <cerrno>

namespace gearman {

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // The old session must end before socket_ is replaced, because its destructor may still send
    // on the old descriptor.
    Close();
    socket_ = std::move(o.socket_);
    tls_ = std::move(o.tls_);
  }
  return *this;
}

void Stream::Close() {
  tls_.reset();
  socket_.Close();
}

Error Stream::StartTls(std::shared_ptr<const TlsContext> context, std::string_view address,
                       Deadline deadline, int cancel_fd) {
  if (!socket_.valid()) return Error(ErrorKind::kUsage, "connection is closed");
  return TlsConnection::Handshake(std::move(context), socket_.fd(), address, deadline, cancel_fd,
                                  &tls_);
}

Error Stream::Write(std::string_view data, Deadline deadline, int wake_fd,
                    const std::function<bool()>& cancelled) {
  if (tls_) return tls_->Write(data, deadline, wake_fd, cancelled);
  return WriteAll(socket_.fd(), data, deadline, wake_fd, cancelled);
}

Stream::ReadStatus Stream::Read(char* buf, size_t cap, size_t* n, std::string* error, bool wait) {
  if (tls_) return tls_->Read(buf, cap, n, error, wait);
  *n = 0;
  ssize_t r;
  do {
    r = ::recv(socket_.fd(), buf, cap, wait ? 0 : MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    *n = static_cast<size_t>(r);
    return ReadStatus::kData;
  }
  // An orderly close gives 0 bytes; errno means nothing then, so this test precedes the errno
  // ones.
  if (r == 0) return ReadStatus::kEof;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::kAgain;
  *error = ErrnoText(errno);
  return ReadStatus::kError;
}

Error DialStream(std::string_view network, std::string_view address,
                 const std::shared_ptr<const TlsContext>& tls, Stream* out, Deadline deadline,
                 int cancel_fd) {
  Socket s;
  if (Error e = Dial(network, address, &s, deadline, cancel_fd)) return e;
  // Held locally until everything has succeeded: a failed handshake closes the socket and leaves
  // *out untouched.
  Stream stream(std::move(s));
  if (tls) {
    if (Error e = stream.StartTls(tls, address, deadline, cancel_fd)) {
      // Usage errors, such as a cancelled handshake, pass unchanged; the others get the address
      // put in front.
      if (e.kind() == ErrorKind::kUsage) return e;
      return Error(e.kind(), std::string(address) + ": " + e.text(), std::string(address));
    }
  }
  *out = std::move(stream);
  return Error();
}

}  // namespace gearman
