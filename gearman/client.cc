#include "gearman/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace gearman {

Error Client::Connect(std::string_view network, std::string_view address,
                      std::unique_ptr<Client>* out, const std::shared_ptr<const TlsContext>& tls,
                      std::chrono::milliseconds timeout, int cancel_fd) {
  Stream s;
  // The dial and a handshake after it share one deadline.
  Deadline connect_by = Clock::now() + timeout;
  if (Error e = DialStream(network, address, tls, &s, connect_by, cancel_fd)) return e;
  out->reset(new Client(std::string(address), std::move(s)));
  (*out)->set_ack_timeout((*out)->ack_timeout_);
  return Error();
}

void Client::set_ack_timeout(std::chrono::milliseconds t) {
  ack_timeout_ = t;
  if (!sock_.valid()) return;
  // Reads wake at least this often, so a submission never waits much beyond its deadline.
  auto slice = std::min(t, std::chrono::milliseconds(100));
  timeval tv{static_cast<time_t>(slice.count() / 1000),
             static_cast<suseconds_t>(slice.count() % 1000 * 1000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  ::setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Error Client::Broken(ErrorKind kind, std::string text) {
  sock_.Close();
  return Error(kind, std::move(text), address_);
}

Error Client::SubmitBackground(std::string_view function, std::string_view unique,
                               std::string_view workload, std::string* handle) {
  if (!sock_.valid()) return Error(ErrorKind::kUsage, "connection is closed", address_);
  out_.clear();
  // Refused before anything is sent, so the connection stays usable.
  if (Error e = QueueBackground(function, unique, workload)) return e;
  // One deadline for the whole submission: the answer wait plus the time the write may take.
  auto deadline = Clock::now() + ack_timeout_ + TransferTime(out_.size(), min_rate_);
  if (Error e = sock_.Write(out_, deadline)) return Broken(e.kind(), e.text());
  out_.clear();
  bool answered = false;
  return NextAnswer(true, deadline, &answered, handle);
}

Error Client::QueueBackground(std::string_view function, std::string_view unique,
                              std::string_view workload) {
  if (!sock_.valid()) return Error(ErrorKind::kUsage, "connection is closed", address_);
  const size_t before = out_.size();
  if (Error e = EncodeTo(out_, Magic::kRequest, kSubmitJobBg, {function, unique, workload})) {
    out_.resize(before);
    return Error(e.kind(), e.text(), address_);
  }
  return Error();
}

Error Client::Flush(size_t* bytes) {
  if (bytes) *bytes = out_.size();
  if (out_.empty()) return Error();
  if (!sock_.valid()) return Error(ErrorKind::kUsage, "connection is closed", address_);
  Error e = sock_.Write(out_, Clock::now() + TransferTime(out_.size(), min_rate_));
  out_.clear();
  if (e) return Broken(e.kind(), e.text());
  return Error();
}

Error Client::NextAnswer(bool wait, Deadline deadline, bool* answered) {
  return NextAnswer(wait, deadline, answered, nullptr);
}

Error Client::NextAnswer(bool wait, Deadline deadline, bool* answered, std::string* handle) {
  *answered = false;
  if (!sock_.valid()) return Error(ErrorKind::kUsage, "connection is closed", address_);
  Packet p;
  char buf[4096];
  for (;;) {
    auto st = decoder_.Next(&p);
    if (st == Decoder::Status::kError) return Broken(ErrorKind::kProtocol, decoder_.error());
    if (st == Decoder::Status::kPacket) {
      if (p.type == kJobCreated) {
        *answered = true;
        if (handle) *handle = std::move(p.args[0]);
        return Error();
      }
      if (p.type == kError) {
        *answered = true;
        return Error(ErrorKind::kServer, p.args[0] + ": " + p.args[1], address_);
      }
      continue;  // nothing else answers a submission; skip it
    }
    // Past the deadline what has arrived is still read, without waiting: a caller that comes
    // late does not take an answer sitting in the socket for a lost one.
    const bool expired = wait && Clock::now() >= deadline;
    // The socket's receive timeout bounds a waiting read, so no poll(2) is needed per answer; a
    // signal only makes it return early, and the loop goes on with the time that is left.
    size_t n = 0;
    std::string error;
    switch (sock_.Read(buf, sizeof buf, &n, &error, wait && !expired)) {
      case Stream::ReadStatus::kData:
        decoder_.Feed(buf, n);
        break;
      case Stream::ReadStatus::kAgain:
        if (!wait) return Error();
        if (expired) return Broken(ErrorKind::kTimeout, kLostConnection);
        break;
      case Stream::ReadStatus::kEof:
        return Broken(ErrorKind::kDisconnect, kLostConnection);
      case Stream::ReadStatus::kError:
        return Broken(ErrorKind::kNetwork, "read: " + error);
    }
  }
}

}  // namespace gearman
