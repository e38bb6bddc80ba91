/*
 * Runs the client side of TLS on a connected socket, with OpenSSL opened at run time instead of
 * linked. StartTls gets the table of entry points from load, lets context prepare the SSL_CTX for
 * the options, then creates one SSL object, sets the name to verify and shakes hands within a time
 * limit. The Session it returns reads and writes through the same table. Table and context are
 * static and changed without a lock, so calls of StartTls must not overlap.
 */
#include "skyprobe/helper/tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>

namespace skyprobe::helper {
namespace {

// The OpenSSL entry points we use, resolved at run time.
struct OpenSsl {
  // decltype takes the exact signature from the OpenSSL headers without creating a link
  // dependency. A pointer added here also needs its resolve line in load, or it stays null.
  decltype(&::OPENSSL_init_ssl) init_ssl;
  decltype(&::TLS_client_method) client_method;
  decltype(&::SSL_CTX_new) ctx_new;
  decltype(&::SSL_CTX_free) ctx_free;
  // The setter for the minimum protocol version is a macro over this function, so there is no
  // symbol of its own to look up; the same holds for ssl_ctrl and the server name.
  decltype(&::SSL_CTX_ctrl) ctx_ctrl;
  decltype(&::SSL_CTX_set_default_verify_paths) ctx_default_paths;
  decltype(&::SSL_CTX_set_verify) ctx_set_verify;
  decltype(&::SSL_CTX_load_verify_locations) ctx_load_verify_locations;
  decltype(&::SSL_CTX_use_certificate_chain_file) ctx_use_chain_file;
  decltype(&::SSL_CTX_use_PrivateKey_file) ctx_use_key_file;
  decltype(&::SSL_CTX_check_private_key) ctx_check_key;
  decltype(&::SSL_CTX_set_default_passwd_cb) ctx_set_passwd_cb;
  decltype(&::SSL_CTX_set_default_passwd_cb_userdata) ctx_set_passwd_userdata;
  decltype(&::SSL_new) ssl_new;
  decltype(&::SSL_free) ssl_free;
  decltype(&::SSL_set_fd) set_fd;
  decltype(&::SSL_ctrl) ssl_ctrl;
  decltype(&::SSL_set1_host) set1_host;
  decltype(&::SSL_get0_param) get0_param;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
  decltype(&::SSL_connect) connect;
  decltype(&::SSL_read) read;
  decltype(&::SSL_write) write;
  decltype(&::SSL_get_error) get_error;
  decltype(&::SSL_get_verify_result) get_verify_result;
  decltype(&::X509_verify_cert_error_string) verify_error_string;
  decltype(&::ERR_get_error) err_get;
  decltype(&::ERR_error_string_n) err_string;
  decltype(&::ERR_clear_error) err_clear;
  // The client context of the options it was made for; a run uses one set of options.
  SSL_CTX* ctx = nullptr;
  // Compared with the requested options to decide whether ctx can be used again.
  TlsOptions ctxOptions;
};

// Looks up one symbol and stores it in `fn`. The && chain in load stops at the first failure, so
// `missing` names the first absent symbol.
template <typename F>
bool resolve(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn) missing = name;
  return fn != nullptr;
}

// Loads the libraries and builds the client context once; returns null with `err` set on
// failure. Later calls return the same state.
OpenSsl* load(std::string& err) {
  static OpenSsl state;
  static std::string loadError;
  static bool tried = false;
  if (tried) {
    err = loadError;
    return loadError.empty() ? &state : nullptr;
  }
  // Set before the attempt, so a failure is remembered too: later calls return the same text
  // without trying again.
  tried = true;
  // The handle is never closed, because the table points into the library for the rest of the
  // process.
  void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    loadError = std::string("tls: cannot load OpenSSL: ") + (e ? e : "unknown error");
    err = loadError;
    return nullptr;
  }
  std::string missing;
  OpenSsl& s = state;
  // The X509_ and ERR_ functions live in libcrypto; dlsym finds them through this handle because
  // it also searches the library's dependencies.
  bool ok =
      resolve(lib, "OPENSSL_init_ssl", s.init_ssl, missing) &&
      resolve(lib, "TLS_client_method", s.client_method, missing) &&
      resolve(lib, "SSL_CTX_new", s.ctx_new, missing) &&
      resolve(lib, "SSL_CTX_free", s.ctx_free, missing) &&
      resolve(lib, "SSL_CTX_ctrl", s.ctx_ctrl, missing) &&
      resolve(lib, "SSL_CTX_set_default_verify_paths", s.ctx_default_paths, missing) &&
      resolve(lib, "SSL_CTX_set_verify", s.ctx_set_verify, missing) &&
      resolve(lib, "SSL_CTX_load_verify_locations", s.ctx_load_verify_locations, missing) &&
      resolve(lib, "SSL_CTX_use_certificate_chain_file", s.ctx_use_chain_file, missing) &&
      resolve(lib, "SSL_CTX_use_PrivateKey_file", s.ctx_use_key_file, missing) &&
      resolve(lib, "SSL_CTX_check_private_key", s.ctx_check_key, missing) &&
      resolve(lib, "SSL_CTX_set_default_passwd_cb", s.ctx_set_passwd_cb, missing) &&
      resolve(lib, "SSL_CTX_set_default_passwd_cb_userdata", s.ctx_set_passwd_userdata, missing) &&
      resolve(lib, "SSL_new", s.ssl_new, missing) &&
      resolve(lib, "SSL_free", s.ssl_free, missing) &&
      resolve(lib, "SSL_set_fd", s.set_fd, missing) &&
      resolve(lib, "SSL_ctrl", s.ssl_ctrl, missing) &&
      resolve(lib, "SSL_set1_host", s.set1_host, missing) &&
      resolve(lib, "SSL_get0_param", s.get0_param, missing) &&
      resolve(lib, "X509_VERIFY_PARAM_set1_ip_asc", s.param_set1_ip_asc, missing) &&
      resolve(lib, "SSL_connect", s.connect, missing) &&
      resolve(lib, "SSL_read", s.read, missing) && resolve(lib, "SSL_write", s.write, missing) &&
      resolve(lib, "SSL_get_error", s.get_error, missing) &&
      resolve(lib, "SSL_get_verify_result", s.get_verify_result, missing) &&
      resolve(lib, "X509_verify_cert_error_string", s.verify_error_string, missing) &&
      resolve(lib, "ERR_get_error", s.err_get, missing) &&
      resolve(lib, "ERR_error_string_n", s.err_string, missing) &&
      resolve(lib, "ERR_clear_error", s.err_clear, missing);
  if (!ok) {
    loadError = "tls: OpenSSL lacks " + missing;
    err = loadError;
    return nullptr;
  }
  s.init_ssl(0, nullptr);
  return &s;
}

// Code 0 means that OpenSSL's error queue was empty, which gets a general text.
std::string errorText(OpenSsl& s, unsigned long code) {
  if (code == 0) return "handshake failed";
  char buf[256];
  s.err_string(code, buf, sizeof buf);
  return buf;
}

// ERR_get_error removes the oldest entry of the queue. A leftover from an earlier call would be
// reported here, hence the err_clear before operations whose errors matter.
std::string lastError(OpenSsl& s) { return errorText(s, s.err_get()); }

// The client context for `o`, made on first use.
verdict::Error context(OpenSsl& s, const TlsOptions& o) {
  // Equal options reuse the context. Otherwise the old one is released; SSL objects hold their own
  // reference to it, so sessions still open keep working.
  if (s.ctx && s.ctxOptions == o) return {};
  if (s.ctx) s.ctx_free(s.ctx);
  s.err_clear();
  s.ctx = s.ctx_new(s.client_method());
  if (!s.ctx) return verdict::Error("tls: cannot create a client context");
  // Recorded before the setup is complete: after an error below, the half-built context would
  // match the same options on the next call. The caller must therefore discard it, as StartTls
  // does.
  s.ctxOptions = o;
  s.ctx_ctrl(s.ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  if (!o.certFile.empty() && o.keyFile.empty()) {
    return verdict::Error("tls: --cert-file needs --key-file");
  }
  if (o.certFile.empty() && !o.keyFile.empty()) {
    return verdict::Error("tls: --key-file needs --cert-file");
  }
  // A CA file replaces the system's trust store rather than adding to it: the default paths are
  // loaded only when no file is given.
  if (!o.caFile.empty()) {
    if (s.ctx_load_verify_locations(s.ctx, o.caFile.c_str(), nullptr) != 1) {
      return verdict::Error("tls: cannot load the CA file " + o.caFile + ": " + lastError(s));
    }
  } else {
    s.ctx_default_paths(s.ctx);
  }
  if (!o.certFile.empty()) {
    // OpenSSL's own answer to an encrypted key is a pass phrase prompt on the terminal, which
    // a plugin run by a monitoring core must never show: asked for one, the key is refused.
    static bool passphraseAsked;
    // Static because the context keeps a pointer to the flag after this function returns; reset
    // because the key of an earlier context may have set it.
    passphraseAsked = false;
    s.ctx_set_passwd_cb(s.ctx, [](char*, int, int, void* asked) {
      *static_cast<bool*>(asked) = true;
      // A pass phrase of length 0 makes loading the key fail, and the flag then tells an encrypted
      // key from an unreadable one.
      return 0;
    });
    s.ctx_set_passwd_userdata(s.ctx, &passphraseAsked);
    if (s.ctx_use_chain_file(s.ctx, o.certFile.c_str()) != 1) {
      return verdict::Error("tls: cannot load the client certificate " + o.certFile + ": " +
                            lastError(s));
    }
    if (s.ctx_use_key_file(s.ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (passphraseAsked) {
        return verdict::Error("tls: client key is encrypted: not supported: " + o.keyFile);
      }
      return verdict::Error("tls: cannot load the client key " + o.keyFile + ": " + lastError(s));
    }
    if (s.ctx_check_key(s.ctx) != 1) {
      return verdict::Error("tls: the client key " + o.keyFile + " does not match " + o.certFile);
    }
  }
  s.ctx_set_verify(s.ctx, o.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return {};
}

// Owns the SSL object but not the socket: SSL_set_fd leaves closing the descriptor to the caller.
class Session : public TlsSession {
 public:
  Session(OpenSsl& s, SSL* ssl) : s_(s), ssl_(ssl) {}
  ~Session() override { s_.ssl_free(ssl_); }

  ssize_t Read(char* buf, size_t n, std::string* err) override {
    // SSL_get_error also looks at the error queue, so a stale entry could make it misjudge this
    // read.
    s_.err_clear();
    // SSL_read takes an int, so a larger request is cut to 1 GiB; a short read is within the
    // contract of Read.
    int r = s_.read(ssl_, buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
    if (r > 0) return r;
    int e = s_.get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    // A peer that closes without close_notify ends the stream (OpenSSL 1.1 says so as a
    // system error without errno, OpenSSL 3 as an SSL error of its own): what was read is
    // then all there is, and the framing of the body decides whether that cut it short. A
    // body up to the end of the stream ends there; one with a length or in chunks is an
    // error ("unexpected EOF").
    if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
    // Fetched once, since fetching removes the entry: both the test and the message below need it.
    unsigned long code = s_.err_get();
    if (e == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return 0;
    }
    *err = "tls: " + errorText(s_, code);
    return -1;
  }

  // Loops until the whole of `data` is written, dropping what each call accepted. Empty data
  // succeeds without calling SSL_write.
  bool WriteAll(std::string_view data, std::string* err) override {
    while (!data.empty()) {
      s_.err_clear();
      int r = s_.write(ssl_, data.data(), static_cast<int>(data.size()));
      if (r <= 0) {
        *err = "tls: " + lastError(s_);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

 private:
  OpenSsl& s_;
  SSL* ssl_;
};

}  // namespace

std::pair<std::unique_ptr<TlsSession>, verdict::Error> StartTls(
    int fd, const std::string& host, std::chrono::steady_clock::duration handshakeLimit,
    const TlsOptions& options) {
  std::string err;
  OpenSsl* s = load(err);
  if (!s) return {nullptr, verdict::Error(err)};
  // Freeing is also right when the context could not be created, as SSL_CTX_free ignores null.
  if (auto cerr = context(*s, options)) {
    // A context that failed half-way is not kept.
    s->ctx_free(s->ctx);
    s->ctx = nullptr;
    return {nullptr, cerr};
  }
  SSL* ssl = s->ssl_new(s->ctx);
  if (!ssl) return {nullptr, verdict::Error("tls: " + lastError(*s))};
  // Wrapped before the handshake so that the failure return below frees the SSL object too.
  auto session = std::make_unique<Session>(*s, ssl);
  s->set_fd(ssl, fd);
  // A configured server name replaces the host both in what is sent to the server and in what the
  // certificate must match.
  const std::string& name = options.serverName.empty() ? host : options.serverName;
  in6_addr addr6;
  in_addr addr4;
  bool isIp = ::inet_pton(AF_INET, name.c_str(), &addr4) == 1 ||
              ::inet_pton(AF_INET6, name.c_str(), &addr6) == 1;
  if (isIp) {
    if (!options.insecure) s->param_set1_ip_asc(s->get0_param(ssl), name.c_str());
  } else {
    // Sent even when verification is off, since a server with several names picks its certificate
    // by it.
    s->ssl_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                const_cast<char*>(name.c_str()));
    if (!options.insecure) s->set1_host(ssl, name.c_str());
  }

  // Non-blocking handshake so that it can be bounded; the socket is blocking again afterwards.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // One deadline covers all rounds: with a limit of 5 s and 3 s spent, the next poll waits at most
  // 2 s.
  auto deadline = std::chrono::steady_clock::now() + handshakeLimit;
  verdict::Error result;
  for (;;) {
    s->err_clear();
    int r = s->connect(ssl);
    if (r == 1) break;
    int e = s->get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // Asked first because a rejected certificate otherwise shows up only as a general handshake
      // error; this result holds the reason.
      long verify = s->get_verify_result(ssl);
      if (verify != X509_V_OK) {
        result = verdict::Error(std::string("tls: failed to verify certificate: ") +
                                s->verify_error_string(verify));
      } else if (e == SSL_ERROR_SYSCALL && s->err_get() == 0) {
        result = verdict::Error(std::string(kTlsClosed));
      } else {
        result = verdict::Error("tls: " + lastError(*s));
      }
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as expired. The check also keeps a negative timeout from
    // poll, which would wait without end.
    if (left.count() <= 0) {
      result = verdict::Error(std::string(kTlsTimeout));
      break;
    }
    // Either direction can be needed at any step, so the wait follows what OpenSSL asked for. The
    // result of poll is not needed: after a timeout or a signal the loop tries again and the
    // deadline decides.
    pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  ::fcntl(fd, F_SETFL, flags);
  // The failure return destroys the session, but the descriptor stays open, with its flags
  // restored, for the caller to close.
  if (result) return {nullptr, result};
  return {std::move(session), verdict::Error{}};
}

}  // namespace skyprobe::helper
