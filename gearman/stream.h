// The byte stream of one job-server connection: a connected socket, with TLS on it when the
// connection uses TLS. The worker, the client and the probe read and write through it, so that
// each of them speaks TLS where it is configured and plain TCP otherwise, with the same
// deadlines either way.
//
// DialStream is the one way to open such a connection: the dial and, with a TLS context, the
// handshake right after it, under the same deadline and cancel descriptor (a handshake after a
// dial without deadline gets the context's handshake limit).
//
// Reads take what has arrived; only with `wait` does a read wait in recv(2), and then only as
// long as the socket's receive timeout (SO_RCVTIMEO) lets it, plain or TLS alike. Pending()
// tells a poll(2) loop about bytes that TLS has taken from the socket already.
//
// Thread safety: a Stream belongs to one owner at a time, like the Socket it holds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gearman/error.h"
#include "gearman/socket.h"
#include "gearman/tls.h"

namespace gearman {

class Stream {
 public:
  Stream() = default;
  explicit Stream(Socket socket) : socket_(std::move(socket)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept;
  ~Stream() { Close(); }

  int fd() const { return socket_.fd(); }
  bool valid() const { return socket_.valid(); }
  bool tls() const { return tls_ != nullptr; }
  // Whether the TLS session was resumed (false for plain streams).
  bool resumed() const { return tls_ && tls_->resumed(); }
  // Ends TLS (a close_notify, not waited for) and closes the socket.
  void Close();

  // Runs the TLS handshake on the connected socket (see TlsConnection::Handshake).
  Error StartTls(std::shared_ptr<const TlsContext> context, std::string_view address,
                 Deadline deadline, int cancel_fd = -1);

  // Writes all of `data`, with WriteAll's deadline, wake-up rule and errors.
  Error Write(std::string_view data, Deadline deadline = kNoDeadline, int wake_fd = -1,
              const std::function<bool()>& cancelled = nullptr);

  using ReadStatus = TlsConnection::ReadStatus;
  // Reads what has arrived into `buf` (see above): kData with `*n` bytes, kAgain when nothing
  // came, kEof at the end of the stream, kError with `*error`.
  ReadStatus Read(char* buf, size_t cap, size_t* n, std::string* error, bool wait = false);
  bool Pending() const { return tls_ && tls_->Pending(); }

 private:
  Socket socket_;
  std::unique_ptr<TlsConnection> tls_;  // ended before the socket closes
};

// Dials `address` (Dial's errors) and, with `tls`, runs the handshake within the same deadline;
// a failed handshake is kNetwork "<address>: tls handshake: <cause>" (kTimeout for no answer).
Error DialStream(std::string_view network, std::string_view address,
                 const std::shared_ptr<const TlsContext>& tls, Stream* out,
                 Deadline deadline = kNoDeadline, int cancel_fd = -1);

}  // namespace gearman
