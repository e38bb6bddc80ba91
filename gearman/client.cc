#include "gearman/client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace gearman {

Error Client::Connect(std::string_view network, std::string_view address,
                      std::unique_ptr<Client>* out) {
  Socket s;
  if (Error e = Dial(network, address, &s)) return e;
  out->reset(new Client(std::string(address), std::move(s)));
  return Error();
}

Error Client::Broken(ErrorKind kind, std::string text) {
  sock_.Close();
  return Error(kind, std::move(text), address_);
}

Error Client::SubmitBackground(std::string_view function, std::string_view unique,
                               std::string_view workload, std::string* handle) {
  if (!sock_.valid()) return Error(ErrorKind::kUsage, "connection is closed", address_);
  out_.clear();
  EncodeTo(out_, Magic::kRequest, kSubmitJobBg, {function, unique, workload});
  if (Error e = WriteAll(sock_.fd(), out_)) return Broken(ErrorKind::kNetwork, e.text());

  auto deadline = std::chrono::steady_clock::now() + ack_timeout_;
  Packet p;
  char buf[4096];
  for (;;) {
    auto st = decoder_.Next(&p);
    if (st == Decoder::Status::kError) return Broken(ErrorKind::kProtocol, decoder_.error());
    if (st == Decoder::Status::kPacket) {
      if (p.type == kJobCreated) {
        if (handle) *handle = std::move(p.args[0]);
        return Error();
      }
      if (p.type == kError) {
        return Error(ErrorKind::kServer, p.args[0] + ": " + p.args[1], address_);
      }
      continue;  // nothing else answers a submission; skip it
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Broken(ErrorKind::kTimeout, kLostConnection);
    pollfd pfd{sock_.fd(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return Broken(ErrorKind::kNetwork, "poll: " + ErrnoText(errno));
    if (r <= 0) continue;
    ssize_t n = ::read(sock_.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Broken(ErrorKind::kDisconnect, kLostConnection);
    decoder_.Feed(buf, static_cast<size_t>(n));
  }
}

}  // namespace gearman
