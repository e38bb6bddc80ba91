// TLS client connections over an already connected socket. OpenSSL is loaded with dlopen on
// the first https request only, so plain-http runs of the plugin never pay for loading it.
// Single-threaded use: the plugin makes its requests one after the other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "verdict/Error.h"

namespace skyprobe::helper {

// The TLS settings of a connection, named after Prometheus's tls_config.
struct TlsOptions {
  std::string caFile;      // trust only these certificates; empty: the system's trust store
  std::string certFile;    // client certificate (chain), with
  std::string keyFile;     // its private key
  std::string serverName;  // the name the certificate must carry; empty: the address's host
  bool insecure = false;   // no verification of the server's certificate at all

  bool operator==(const TlsOptions&) const = default;
};

// The error texts of a handshake that the server did not answer: it closed the connection, or
// it stayed silent past the limit.
inline constexpr std::string_view kTlsClosed = "tls: connection closed during handshake";
inline constexpr std::string_view kTlsTimeout = "net/http: TLS handshake timeout";

class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // Reads up to `n` bytes; 0 at the end of the stream, -1 with `err` set on failure.
  virtual ssize_t Read(char* buf, size_t n, std::string* err) = 0;
  virtual bool WriteAll(std::string_view data, std::string* err) = 0;
};

// Runs the client handshake on `fd` (owned by the caller) with certificate and host name
// verification against the system's trust store (SSL_CERT_FILE/SSL_CERT_DIR honoured) or the
// CA file of `options`, SNI for names, TLS 1.2 or newer, and a handshake deadline.
std::pair<std::unique_ptr<TlsSession>, verdict::Error> StartTls(
    int fd, const std::string& host, std::chrono::steady_clock::duration handshakeLimit,
    const TlsOptions& options = {});

}  // namespace skyprobe::helper
