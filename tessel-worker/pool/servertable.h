// The server-status table of a pool: the connection state of every job server, by its
// configured address. Empty text means usable; any other text is the error that last made the
// server unusable. A server without an entry counts as usable for the active list and for
// lookups, but not as usable for the change test of a probe.
//
// The table has its own read-write lock: lookups under the read lock, changes under the write
// lock. No operation needs the worker table at the same time, so the two tables do not share a
// lock. The lock is never held while connecting.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace gearman {
class TlsContext;
}

namespace tessel {

class ServerStatusTable {
 public:
  // The servers of `servers`, in that order, whose status is empty or missing.
  std::vector<std::string> activeServerList(const std::vector<std::string>& servers) const;
  // The status text, empty when there is none.
  std::string get(const std::string& address) const;
  void set(const std::string& address, const std::string& status);

  // Probes every server of `servers` once, in order (each within `timeout`, without the lock)
  // and records the outcome; true when one changed from usable to failed, or from failed or
  // no entry to usable. Once `cancelFd` (when not -1) is readable, the probe in flight ends at
  // once and the pass stops without recording it: the pool that asked is going away. With
  // `tls` the probes speak TLS; a server whose TLS fails for a cause it did not fail for at
  // the last probe gets one Warn line naming the server and the cause.
  bool probeAll(const std::vector<std::string>& servers, std::chrono::milliseconds timeout,
                int cancelFd = -1, const std::shared_ptr<const gearman::TlsContext>& tls = nullptr);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> status_;  // guarded by mu_
};

// Opens and closes one TCP connection to `address` (host:port) within `timeout`; returns the
// error text, or empty text on success; none when `cancelFd` (when not -1) became readable
// first. No data is sent. A signal that interrupts the wait does not end it.
//
// With `tls`, the TLS handshake and one ECHO round trip follow within the same time limit: with
// TLS 1.3 a server refuses a client certificate only after the handshake, and the echo also
// shows that a job server answers behind a TLS terminator. `*tlsCause` (when given) is then
// set to why TLS failed, and left empty for every other outcome.
std::optional<std::string> probeConnect(
    const std::string& address, std::chrono::milliseconds timeout, int cancelFd = -1,
    const std::shared_ptr<const gearman::TlsContext>& tls = nullptr,
    std::string* tlsCause = nullptr);

}  // namespace tessel
