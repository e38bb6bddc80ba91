#include "tessel-worker/pool/servertable.h"

#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <mutex>

#include "gearman/packet.h"
#include "gearman/socket.h"
#include "gearman/stream.h"
#include "tessel-worker/base/error.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/serverhealth.h"

namespace tessel {

std::vector<std::string> ServerStatusTable::activeServerList(
    const std::vector<std::string>& servers) const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& s : servers) {
    auto it = status_.find(s);
    if (it == status_.end() || it->second.empty()) out.push_back(s);
  }
  return out;
}

std::string ServerStatusTable::get(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = status_.find(address);
  return it == status_.end() ? "" : it->second;
}

void ServerStatusTable::set(const std::string& address, const std::string& status) {
  // Told under the lock: two reports of one server in the other order would leave the gauge and
  // the log saying the opposite of the table.
  std::unique_lock lock(mu_);
  status_[address] = status;
  noteServerStatus(ServerRole::kJob, address, status);
}

bool ServerStatusTable::probeAll(const std::vector<std::string>& servers,
                                 std::chrono::milliseconds timeout, int cancelFd,
                                 const std::shared_ptr<const gearman::TlsContext>& tls) {
  bool changed = false;
  for (const auto& address : servers) {
    bool wasUsable;
    std::string before;
    {
      std::shared_lock lock(mu_);
      auto it = status_.find(address);
      wasUsable = it != status_.end() && it->second.empty();
      if (it != status_.end()) before = it->second;
    }
    std::string tlsCause;
    std::optional<std::string> probed = probeConnect(address, timeout, cancelFd, tls, &tlsCause);
    if (!probed) return false;
    const std::string& err = *probed;
    // A TLS failure gets its own line, which names what to fix, once per change of its cause;
    // the server's state then changes without a second line.
    if (!tlsCause.empty() && err != before) {
      LOG_WARN("TLS with job server %s failed: %s", address, tlsCause);
    }
    std::unique_lock lock(mu_);
    status_[address] = err;
    if (!err.empty() && wasUsable) changed = true;
    if (err.empty() && !wasUsable) changed = true;
    noteServerStatus(ServerRole::kJob, address, err, /*told=*/!tlsCause.empty());
  }
  return changed;
}

namespace {

// `text` without `prefix`, when it begins with it.
std::string withoutPrefix(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// The TLS part of a probe on the connected `socket`: the handshake and one ECHO round trip
// before `deadline`. Empty text when the server took us; none when cancelled.
std::optional<std::string> probeTls(gearman::Socket socket, const std::string& address,
                                    gearman::Deadline deadline, int cancelFd,
                                    const std::shared_ptr<const gearman::TlsContext>& tls,
                                    std::string* tlsCause) {
  using gearman::Stream;
  Stream stream(std::move(socket));
  if (gearman::Error e = stream.StartTls(tls, address, deadline, cancelFd)) {
    if (e.kind() == gearman::ErrorKind::kUsage && cancelFd >= 0 &&
        gearman::WaitFd(cancelFd, POLLIN, gearman::Clock::now()) == gearman::WaitResult::kReady) {
      return std::nullopt;
    }
    *tlsCause = withoutPrefix(e.text(), "tls handshake: ");
    return e.text();
  }
  // A few bytes into an empty send buffer: the write cannot wait.
  if (gearman::Error e = stream.Write(
          gearman::Encode(gearman::Magic::kRequest, gearman::kEchoReq, {"probe"}), deadline)) {
    return e.text();
  }
  gearman::Decoder decoder(gearman::Magic::kResponse);
  char buf[4096];
  for (;;) {
    size_t n = 0;
    std::string error;
    switch (stream.Read(buf, sizeof buf, &n, &error)) {
      case Stream::ReadStatus::kData: {
        decoder.Feed(buf, n);
        gearman::Packet p;
        auto st = decoder.Next(&p);
        if (st == gearman::Decoder::Status::kError) return "no Gearman answer: " + decoder.error();
        if (st == gearman::Decoder::Status::kPacket) {
          if (p.type == gearman::kEchoRes) return std::string();
          return std::string("answered the echo with ") + gearman::TypeName(p.type);
        }
        continue;
      }
      case Stream::ReadStatus::kEof:
        return std::string("connection closed after the TLS handshake (no job server behind it?)");
      case Stream::ReadStatus::kError:
        *tlsCause = withoutPrefix(error, "tls: ");
        return "read: " + error;
      case Stream::ReadStatus::kAgain:
        break;
    }
    switch (gearman::WaitFd(stream.fd(), POLLIN, deadline, cancelFd)) {
      case gearman::WaitResult::kReady:
        break;
      case gearman::WaitResult::kTimeout:
        return std::string("i/o timeout waiting for the echo");
      case gearman::WaitResult::kWoken:
        return std::nullopt;
      case gearman::WaitResult::kError:
        return "poll: " + errnoText(errno);
    }
  }
}

}  // namespace

std::optional<std::string> probeConnect(const std::string& address,
                                        std::chrono::milliseconds timeout, int cancelFd,
                                        const std::shared_ptr<const gearman::TlsContext>& tls,
                                        std::string* tlsCause) {
  using Step = gearman::DialOutcome::Step;
  const auto deadline = gearman::Clock::now() + timeout;
  gearman::Socket conn;  // closed at once: no data is sent
  gearman::DialOutcome o = gearman::DialTcp("tcp", address, deadline, cancelFd, &conn);
  const std::string prefix = "dial tcp " + address + ": ";
  std::string cause;
  switch (o.step) {
    case Step::kConnected: {
      if (!tls) return std::string();
      std::optional<std::string> r =
          probeTls(std::move(conn), address, deadline, cancelFd, tls, &cause);
      if (tlsCause) *tlsCause = cause;
      if (!r || r->empty()) return r;
      return prefix + *r;
    }
    case Step::kCancelled:
      return std::nullopt;
    case Step::kBadNetwork:
      return prefix + "unsupported network";
    case Step::kBadAddress:
      return prefix + "missing port in address";
    case Step::kLookup:
      return prefix + "lookup " + o.host + ": " + ::gai_strerror(o.code);
    case Step::kNoAddress:
      return prefix + "no address";
    case Step::kSocket:
      return prefix + "socket: " + errnoText(o.code);
    case Step::kTimedOut:
      return prefix + "i/o timeout";
    case Step::kConnect:
      return o.code == ETIMEDOUT ? prefix + "i/o timeout"
                                 : prefix + "connect: " + errnoText(o.code);
  }
  return prefix + "no address";
}

}  // namespace tessel
