// TLS on job-server connections, client side. A TlsContext holds what every connection of one
// configuration shares: the CAs a server certificate must chain to, the client certificate and
// key presented to the server, the name the server certificate must carry, and the last session
// of every server, so that a reconnect resumes it (an abbreviated handshake) instead of running
// a full one. A TlsConnection is the TLS state of one connected socket: the handshake, then
// reads and writes that never block and keep to the caller's deadlines.
//
// Every connection verifies the server certificate and uses TLS 1.2 or later. The name checked
// is the context's server name, or else the host of the address dialled; a name that is an IP
// address is matched against the certificate's IP addresses and sent without SNI.
//
// A handshake that fails is worded for the operator: which side refused what ("server
// certificate not accepted: hostname mismatch (expected gearman.example)", "the server refused
// our client certificate: unknown CA", "the server does not speak TLS (a plain Gearman port?)").
// With TLS 1.3 a server judges the client certificate only after the client's part of the
// handshake is over, so such a refusal shows on the first read; reads word it the same way.
//
// Reads and writes go through a socket BIO of our own: it sends with MSG_NOSIGNAL and
// MSG_DONTWAIT, so a closed peer gives an error and never SIGPIPE, and reads without waiting
// unless asked to, so the socket may stay blocking for others.
//
// Thread safety: a TlsContext is immutable after Create but for its session cache (locked) and
// counters (atomic): share it between threads. A TlsConnection belongs to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gearman/error.h"
#include "gearman/socket.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace gearman {

struct TlsOptions {
  std::string ca_pem;       // trusted CA certificates, PEM; empty: the system's CAs
  std::string cert_pem;     // client certificate (then its chain), PEM; empty: none
  std::string key_pem;      // the client certificate's key, PEM, without passphrase
  std::string server_name;  // the name to check; empty: the host of each address
  // How errors name each part ("CA certificates", say, or the setting and path it came from).
  std::string ca_name = "CA certificates";
  std::string cert_name = "certificate";
  std::string key_name = "key";
  // The handshake's limit; the deadline of the connect that it follows ends it earlier.
  std::chrono::milliseconds handshake_timeout{10000};
};

class TlsContext {
 public:
  // Builds a context; refuses PEM that holds no certificate or key, a key with a passphrase
  // (nothing here ever prompts for one), a key that does not match its certificate, and a key
  // without a certificate or the other way round.
  static Error Create(const TlsOptions& options, std::shared_ptr<const TlsContext>* out);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const std::string& server_name() const { return server_name_; }
  std::chrono::milliseconds handshake_timeout() const { return handshake_timeout_; }
  // SHA-256 (hex) over everything the context was built from: equal for equal material.
  const std::string& fingerprint() const { return fingerprint_; }
  // Handshakes completed, and how many of them resumed a session.
  uint64_t handshakes() const { return handshakes_.load(); }
  uint64_t resumed() const { return resumed_.load(); }

 private:
  friend class TlsConnection;
  TlsContext() = default;
  static int NewSession(ssl_st* ssl, ssl_session_st* session);
  // The cached session for `key` with a reference of the caller's, or null.
  ssl_session_st* TakeSession(const std::string& key) const;
  void StoreSession(const std::string& key, ssl_session_st* session) const;

  ssl_ctx_st* ctx_ = nullptr;
  std::string server_name_;
  std::string fingerprint_;
  bool has_certificate_ = false;
  std::chrono::milliseconds handshake_timeout_{10000};
  mutable std::atomic<uint64_t> handshakes_{0};
  mutable std::atomic<uint64_t> resumed_{0};
  mutable std::mutex mu_;
  mutable std::map<std::string, ssl_session_st*> sessions_;  // guarded by mu_; one per server
};

class TlsConnection {
 public:
  // Runs the handshake on the connected socket `fd` (not owned) to `address` (host:port) until
  // `deadline`; once `cancel_fd` (when >= 0) is readable it gives up at once. Errors: kTimeout
  // "tls handshake: no answer within the time limit", kUsage "tls handshake cancelled",
  // kNetwork "tls handshake: <cause>".
  static Error Handshake(std::shared_ptr<const TlsContext> context, int fd,
                         std::string_view address, Deadline deadline, int cancel_fd,
                         std::unique_ptr<TlsConnection>* out);
  // Sends close_notify (without waiting) after a handshake that completed, then frees.
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Writes all of `data` before `deadline`, as WriteAll does (same errors, same wake-up rule).
  Error Write(std::string_view data, Deadline deadline, int wake_fd = -1,
              const std::function<bool()>& cancelled = nullptr);

  enum class ReadStatus { kData, kAgain, kEof, kError };
  // Reads what has arrived into `buf`; with `wait`, waits in recv(2) for as long as the socket's
  // receive timeout (SO_RCVTIMEO) allows. kAgain when nothing came; `*error` says why for kError.
  ReadStatus Read(char* buf, size_t cap, size_t* n, std::string* error, bool wait = false);
  // Whether bytes read from the socket wait here, which poll(2) cannot see.
  bool Pending() const;
  bool resumed() const;

  struct BioState;

 private:
  TlsConnection() = default;

  std::shared_ptr<const TlsContext> context_;
  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<BioState> bio_;             // stable address: the BIO points to it
  std::unique_ptr<std::string> session_key_;  // stable address: the SSL object points to it
  bool established_ = false;
  bool failed_ = false;  // a fatal error: no close_notify may follow
};

}  // namespace gearman
