// Error values of the Gearman library. An Error is either "no error" (ok()) or one of a few
// kinds, so callers can tell a lost job server (kDisconnect, which also names the server's
// address) from an ERROR packet the server sent (kServer, text "code: text"), from a failure
// a job function returned (kJob) and from local failures (kNetwork for connect/read/write,
// kProtocol for a stream that makes no sense, kTimeout, kUsage for calls in the wrong state).
//
// Thread safety: plain value type.
#pragma once

#include <string>
#include <utility>

namespace gearman {

enum class ErrorKind {
  kNone,
  kDisconnect,  // a connection met end of stream or a hard network error; address() is set
  kServer,      // the job server sent an ERROR packet
  kJob,         // a job function returned this error
  kNetwork,     // connecting, resolving, reading or writing failed
  kProtocol,    // the peer sent bytes that are no valid packet stream
  kTimeout,     // an expected answer did not come in time
  kUsage,       // the call is not allowed in the object's current state
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string text, std::string address = {})
      : kind_(kind), text_(std::move(text)), address_(std::move(address)) {}

  static Error Job(std::string text) { return Error(ErrorKind::kJob, std::move(text)); }

  bool ok() const { return kind_ == ErrorKind::kNone; }
  explicit operator bool() const { return !ok(); }
  ErrorKind kind() const { return kind_; }
  bool IsDisconnect() const { return kind_ == ErrorKind::kDisconnect; }
  const std::string& text() const { return text_; }
  // The job server the error belongs to ("host:port"), when known.
  const std::string& address() const { return address_; }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string text_;
  std::string address_;
};

// errno as text, e.g. "Connection refused".
std::string ErrnoText(int err);

}  // namespace gearman
