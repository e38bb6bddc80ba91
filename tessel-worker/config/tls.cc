#include "tessel-worker/config/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "gearman/tls.h"

namespace tessel {
namespace {

// Far above any certificate chain; a bound on what a wrong path (a log, a device) can cost.
constexpr off_t kMaxPemSize = 1 << 20;

// Reads the file `path` of setting `key` into `out`; `mode` gets its permission bits. An empty
// file is refused here: to the TLS context empty PEM means none given (the system's CAs).
Error readPemFile(const std::string& key, const std::string& path, std::string* out,
                  mode_t* mode = nullptr) {
  const std::string what = key + " " + path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error(what + ": " + errnoText(errno), errno);
  struct stat st;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error(what + ": " + errnoText(errno), errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error(what + ": not a regular file");
  } else if (st.st_size > kMaxPemSize) {
    err = Error(what + ": larger than 1 MiB, no PEM file");
  } else {
    if (mode) *mode = st.st_mode & 07777;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    if (n < 0) err = Error(what + ": " + errnoText(errno), errno);
    if (!err && out->empty()) {
      err = Error(what + (key == "tls_key_file" ? ": no PEM private key in it"
                                                : ": no PEM certificate in it"));
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

Error loadTls(configurationStruct& config, std::vector<std::string>* warnings) {
  config.tlsContext.reset();
  if (!tlsEnabled(config)) {
    const char* named = !config.tlsCaFile.empty()     ? "tls_ca_file"
                        : !config.tlsCertFile.empty() ? "tls_cert_file"
                        : !config.tlsKeyFile.empty()  ? "tls_key_file"
                                                      : nullptr;
    if (named) {
      warnings->push_back(std::string(named) +
                          " is set while tls is off: job-server connections are plain");
    }
    return Error();
  }
  gearman::TlsOptions o;
  o.server_name = config.tlsServerName;
  o.ca_name = "tls_ca_file " + config.tlsCaFile;
  o.cert_name = "tls_cert_file " + config.tlsCertFile;
  o.key_name = "tls_key_file " + config.tlsKeyFile;
  if (!config.tlsCaFile.empty()) {
    if (Error e = readPemFile("tls_ca_file", config.tlsCaFile, &o.ca_pem)) return e;
  }
  if (!config.tlsCertFile.empty()) {
    if (Error e = readPemFile("tls_cert_file", config.tlsCertFile, &o.cert_pem)) return e;
  }
  if (!config.tlsKeyFile.empty()) {
    mode_t mode = 0;
    Error e = readPemFile("tls_key_file", config.tlsKeyFile, &o.key_pem, &mode);
    if (e) return e;
    if (mode & S_IROTH) {
      char octal[16];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      warnings->push_back("tls_key_file " + config.tlsKeyFile + " is readable by others (mode " +
                          octal + "): chmod o-r " + config.tlsKeyFile);
    }
  }
  std::shared_ptr<const gearman::TlsContext> context;
  gearman::Error e = gearman::TlsContext::Create(o, &context);
  // The key stays in the context only.
  std::fill(o.key_pem.begin(), o.key_pem.end(), '\0');
  if (e) return Error(e.text());
  config.tlsContext = std::move(context);
  return Error();
}

std::string tlsFingerprint(const configurationStruct& config) {
  return config.tlsContext ? config.tlsContext->fingerprint() : std::string();
}

}  // namespace tessel
