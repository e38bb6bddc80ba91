// A Gearman client connection that submits background jobs.
//
// Connect dials the job server (TCP connect and, with a TLS context, the handshake, within the
// connect timeout). SubmitBackground
// sends SUBMIT_JOB_BG (normal priority) with the caller's unique id and waits for JOB_CREATED.
// The whole submission runs under one deadline: the acknowledgement timeout (1 second unless
// changed) plus the time the write needs at the minimum rate (TransferTime), so a job server
// that stops reading or answering fails the submission instead of holding the caller.
// An ERROR packet becomes a kServer error "code: text" (the connection stays usable), and so
// does a refusal before sending (kUsage: a NUL in the function name or unique id). No
// JOB_CREATED in time, or the server closing the connection, becomes "Lost connection with
// Gearmand"; a write not taken in time becomes a kTimeout "write: timed out ..."; after either
// the connection is unusable (a late JOB_CREATED would otherwise answer the next submission).
//
// Submissions can also be pipelined: QueueBackground adds one SUBMIT_JOB_BG to what is to be
// written (a refused one adds nothing), Flush writes all that is queued within its transfer
// time, and NextAnswer takes the answer to the oldest submission not answered yet, without
// waiting or until a deadline. Answers come in the order of the submissions; a kServer error
// answers one submission and leaves the connection usable, any other error leaves it unusable.
// SubmitBackground must not be used while pipelined submissions are unanswered.
//
// The unique id matters: the server merges a background job into a queued one with the same
// function and unique id, so callers must not repeat ids they may still have in flight.
//
// Thread safety: a Client belongs to one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "gearman/error.h"
#include "gearman/packet.h"
#include "gearman/socket.h"
#include "gearman/stream.h"
#include "gearman/tls.h"

namespace gearman {

inline constexpr char kLostConnection[] = "Lost connection with Gearmand";

class Client {
 public:
  // Connects to `address` (host:port) over `network` ("tcp"), with TLS when `tls` is given, the
  // dial and the handshake within `timeout`; once `cancel_fd` (when >= 0) is readable, the
  // connect gives up at once (kUsage "dial cancelled").
  static Error Connect(std::string_view network, std::string_view address,
                       std::unique_ptr<Client>* out,
                       const std::shared_ptr<const TlsContext>& tls = nullptr,
                       std::chrono::milliseconds timeout = kConnectTimeout, int cancel_fd = -1);

  // Submits one background job and waits for its JOB_CREATED; the handle goes to `handle`
  // when given.
  Error SubmitBackground(std::string_view function, std::string_view unique,
                         std::string_view workload, std::string* handle = nullptr);

  // Pipelined submissions (see above).
  Error QueueBackground(std::string_view function, std::string_view unique,
                        std::string_view workload);
  // Writes what is queued; returns the number of bytes in `*bytes` when given.
  Error Flush(size_t* bytes = nullptr);
  // Takes the next answer: sets `*answered` and returns its error (kServer for an ERROR packet).
  // Without `wait`, returns no error and `*answered` false when none has arrived yet; with it,
  // waits until `deadline` and then fails with "Lost connection with Gearmand".
  Error NextAnswer(bool wait, Deadline deadline, bool* answered);

  // How long SubmitBackground waits for JOB_CREATED.
  void set_ack_timeout(std::chrono::milliseconds t);
  std::chrono::milliseconds ack_timeout() const { return ack_timeout_; }
  // The slowest write rate a healthy server keeps up (kMinBytesPerSecond unless changed).
  void set_min_rate(size_t bytes_per_second) { min_rate_ = bytes_per_second; }
  const std::string& address() const { return address_; }
  void Close() { sock_.Close(); }

 private:
  Client(std::string address, Stream sock) : address_(std::move(address)), sock_(std::move(sock)) {}
  Error Broken(ErrorKind kind, std::string text);
  Error NextAnswer(bool wait, Deadline deadline, bool* answered, std::string* handle);

  std::string address_;
  Stream sock_;
  Decoder decoder_{Magic::kResponse};
  std::string out_;
  std::chrono::milliseconds ack_timeout_{1000};
  size_t min_rate_ = kMinBytesPerSecond;
};

}  // namespace gearman
