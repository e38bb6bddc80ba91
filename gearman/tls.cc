/*
 * Runs client-side TLS over a socket that someone else owns. TlsContext::Create turns PEM text
 * into an SSL_CTX, which Handshake uses to build one SSL object per connection, with a BIO that
 * calls send and recv itself. OpenSSL calls that cannot go on report what they want; the handshake
 * and Write then poll within their deadline, while Read mostly hands the wait back to its caller.
 * Sessions reach the context's cache through a callback and are offered again at the next
 * handshake with the same key. Failures pass through FailureCause, which reads OpenSSL's error
 * queue, so the queue has to be empty before each operation.
 */
#include "gearman/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace gearman {

// --- A socket BIO that never raises SIGPIPE, and waits only when asked to ---

// What the BIO of one connection reads and writes: its socket, and whether a read may wait in
// recv(2) (as long as the socket's receive timeout allows).
struct TlsConnection::BioState {
  int fd = -1;
  // True only while a Read that was asked to wait is inside SSL_read_ex; handshakes and writes run
  // with it false.
  bool wait = false;
};

namespace {

// Valid only after Handshake has set the BIO's data, which it does before the SSL object gets the
// BIO.
TlsConnection::BioState& Bio(BIO* b) {
  return *static_cast<TlsConnection::BioState*>(BIO_get_data(b));
}

int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(Bio(b).fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE; without it a full send
  // buffer would look like a fatal system error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(Bio(b).fd, data, static_cast<size_t>(len), Bio(b).wait ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A waiting recv that runs into the socket's receive timeout also ends in EAGAIN, so it too
  // becomes "want read" and Read answers kAgain.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) {
  // Nothing is buffered here: a flush has nothing to do; nothing else applies to a socket.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* SocketMethod() {
  // Built once, on first use, and kept for the life of the process; initialisation of a local
  // static is thread-safe, so concurrent first handshakes share one method.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gearman socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// SSL_get_error needs an empty error queue before each call it judges. Clearing the queue walks
// all of its slots; looking first is cheaper on the hot path, where it is nearly always empty.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// What the socket must become for an operation that answered `ssl_error` to go on; 0 when the
// operation failed.
short WantedEvents(int ssl_error) {
  // The direction comes from OpenSSL and not from the caller's operation: a read may need to send
  // first, and a write may need to receive.
  if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

// --- Error texts ---

int NoPassphrase(char*, int, int, void* asked) {
  // Being called at all means that the key is encrypted. The flag records this for Create, and -1
  // makes the PEM read fail instead of prompting.
  if (asked) *static_cast<bool*>(asked) = true;
  return -1;
}

std::string QueueText() {
  // Peeks at the oldest entry, usually closest to the cause, and then empties the queue so that
  // nothing is left for the next operation to misread.
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  if (r) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool IsIpAddress(const std::string& name) {
  // Sized for an IPv6 address, the larger of the two forms; the parsed bytes themselves are not
  // used.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// An alert from the server that is about the certificate we presented (or failed to present).
bool ClientCertificateAlert(int alert) {
  // SSL_AD_HANDSHAKE_FAILURE is not among these, as it has many causes; FailureCause adds a hint
  // about the certificate to it when none is configured.
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string AlertText(int alert) {
  // OpenSSL 3.0 has no long text for the TLS 1.3 alert.
  if (alert == TLS13_AD_CERTIFICATE_REQUIRED) return "certificate required";
  return SSL_alert_desc_string_long(alert);
}

// Why a TLS operation on `ssl` failed, for an operator; drains the error queue. `ssl_error` is
// SSL_get_error's answer, `saved_errno` errno right after the call.
std::string FailureCause(SSL* ssl, int ssl_error, int saved_errno, bool handshake,
                         bool have_certificate, const std::string& expected_name) {
  constexpr char kPlain[] = " (a plain Gearman port?)";
  unsigned long e = ERR_peek_error();
  // With an empty queue errno is the only evidence. The callers set it to 0 before the operation,
  // so 0 here means that the peer closed the connection and no system call failed.
  if (ssl_error == SSL_ERROR_SYSCALL && e == 0) {
    if (saved_errno != 0) return ErrnoText(saved_errno);
    return handshake ? std::string("the server closed the connection during the handshake") + kPlain
                     : "connection closed";
  }
  if (ssl_error != SSL_ERROR_SSL && ssl_error != SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    return "tls error " + std::to_string(ssl_error);
  }
  const int reason = ERR_GET_REASON(e);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      ERR_clear_error();
      // The queue says only that verification failed; the reason is kept in the SSL object, so
      // clearing the queue first loses nothing.
      long v = SSL_get_verify_result(ssl);
      std::string text =
          std::string("server certificate not accepted: ") + X509_verify_cert_error_string(v);
      // expected_name is needed only here. Write and Read pass an empty one, since the certificate
      // is checked during the handshake.
      if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        text += " (expected " + expected_name + ")";
      }
      return text;
    }
    // OpenSSL reports a received alert as 1000 plus its number. Unknown CA is alert 48, so reason
    // 1048 gives 48 here and the text "the server refused our client certificate: unknown CA".
    if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      ERR_clear_error();
      const int alert = reason - SSL_AD_REASON_OFFSET;
      if (ClientCertificateAlert(alert)) {
        return "the server refused our client certificate: " + AlertText(alert);
      }
      std::string text = "the server refused the handshake: " + AlertText(alert);
      if (alert == SSL_AD_HANDSHAKE_FAILURE && !have_certificate) {
        text += " (it may require a client certificate; none is configured)";
      }
      return text;
    }
    switch (reason) {
      // What OpenSSL reports when the bytes that came do not parse as TLS records, as when the
      // peer answers in another protocol.
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_HTTP_REQUEST:
        ERR_clear_error();
        return std::string("the server does not speak TLS") + kPlain;
      // The peer closed without a close_notify. Read turns this case into kEof before it would ask
      // for a text, so the second wording serves writes.
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        ERR_clear_error();
        return handshake
                   ? std::string("the server closed the connection during the handshake") + kPlain
                   : "connection closed without close_notify";
      default:
        break;
    }
  }
  return QueueText();
}

}  // namespace

// --- TlsContext ---

Error TlsContext::Create(const TlsOptions& o, std::shared_ptr<const TlsContext>* out) {
  auto fail = [](std::string text) { return Error(ErrorKind::kUsage, std::move(text)); };
  // Both or neither must be given. With a certificate and no key this compares false with true,
  // and the error reads "certificate given without key".
  if (o.cert_pem.empty() != o.key_pem.empty()) {
    return fail(o.cert_pem.empty() ? o.key_name + " given without " + o.cert_name
                                   : o.cert_name + " given without " + o.key_name);
  }
  // The constructor is private, so make_shared cannot be used. From here on, the destructor frees
  // the SSL_CTX on every early return.
  std::shared_ptr<TlsContext> c(new TlsContext);
  c->server_name_ = o.server_name;
  c->handshake_timeout_ = o.handshake_timeout;
  c->has_certificate_ = !o.cert_pem.empty();
  ERR_clear_error();
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_) return fail("tls context: " + QueueText());
  SSL_CTX* ctx = c->ctx_;
  // Lets the static NewSession callback find its context. The raw pointer stays valid because each
  // connection holds a shared_ptr to the context until its SSL object is freed.
  SSL_CTX_set_app_data(ctx, c.get());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With this mode a certificate that fails the chain or name check ends the handshake instead of
  // merely being recorded.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write_ex return once some records are out, so Write sees its progress
  // and waits with the size that is really left. The second mode lets a retry pass the data from
  // another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records in one read where the socket has them: fewer system calls per packet.
  SSL_CTX_set_read_ahead(ctx, 1);
  // OpenSSL's default would ask on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  // Client caching has to be on for the new-session callback to be called; the internal store is
  // off, so sessions_ is the one place that keeps them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsContext::NewSession);

  // Reads certificates until the first block that does not parse, in file order. The caller owns
  // what is returned and must free or hand over each one.
  auto certificates = [](const std::string& pem) {
    std::vector<X509*> certs;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x);
    BIO_free(bio);
    ERR_clear_error();  // the end of the input reads as "no start line"
    return certs;
  };

  if (o.ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail("the system's CA certificates: " + QueueText());
    }
  } else {
    std::vector<X509*> cas = certificates(o.ca_pem);
    if (cas.empty()) return fail(o.ca_name + ": no PEM certificate in it");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* x : cas) {
      // The store takes a reference of its own, so ours is dropped right after.
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    ERR_clear_error();  // a certificate given twice is no error
  }

  if (c->has_certificate_) {
    std::vector<X509*> chain = certificates(o.cert_pem);
    if (chain.empty()) return fail(o.cert_name + ": no PEM certificate in it");
    // The first certificate in the text must be the client's own, ahead of its issuers. The
    // context takes its own reference, which is why ours can be freed before the result is looked
    // at.
    int used = SSL_CTX_use_certificate(ctx, chain[0]);
    X509_free(chain[0]);
    if (used != 1) {
      for (size_t i = 1; i < chain.size(); ++i) X509_free(chain[i]);
      return fail(o.cert_name + ": " + QueueText());
    }
    // The rest of the file is the chain up to the CA, sent along with the certificate.
    for (size_t i = 1; i < chain.size(); ++i) {
      // Unlike the calls above, "add0" takes over our reference when it succeeds, so only a
      // refused certificate is freed here.
      if (SSL_CTX_add0_chain_cert(ctx, chain[i]) != 1) X509_free(chain[i]);
    }

    // Tells an encrypted key from text without any key: both make the PEM read return null, but
    // only the first calls NoPassphrase.
    bool asked = false;
    BIO* bio = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, &asked);
    BIO_free(bio);
    if (!key) {
      ERR_clear_error();
      if (asked) {
        return fail(o.key_name +
                    ": the key is protected by a passphrase; give it without one (nothing "
                    "here can ask for it)");
      }
      return fail(o.key_name + ": no PEM private key in it");
    }
    int ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    // The certificate has to be in the context already, because the check compares the key with
    // the one loaded above.
    if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return fail(o.key_name + ": the key does not match the certificate of " + o.cert_name);
    }
  }

  // The fingerprint: every input, each with its length, so that no two inputs run together.
  std::string material;
  for (const std::string* part : {&o.ca_pem, &o.cert_pem, &o.key_pem, &o.server_name}) {
    // Without the lengths "ab" then "c" would equal "a" then "bc"; with them they give "2:ab1:c"
    // and "1:a2:bc". The handshake limit and the display names are left out, so contexts differing
    // only in those share a fingerprint.
    material += std::to_string(part->size()) + ":" + *part;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, then the low four: byte 0xaf gives 10 and 15, so "af". The 32 bytes of
    // SHA-256 become 64 characters.
    c->fingerprint_ += kHex[digest[i] >> 4];
    c->fingerprint_ += kHex[digest[i] & 15];
  }
  // The buffer holds a copy of the private key, so it is wiped before its memory is released.
  OPENSSL_cleanse(material.data(), material.size());
  *out = std::move(c);
  return Error();
}

TlsContext::~TlsContext() {
  // The map owns one reference to each session. No connection can still need the context here,
  // since each one holds a shared_ptr to it.
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  SSL_CTX_free(ctx_);
}

int TlsContext::NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  auto* self = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // Returning 0 leaves the reference with OpenSSL, which then drops it.
  if (!key || !self) return 0;
  self->StoreSession(*key, session);
  return 1;  // the reference is ours now
}

SSL_SESSION* TlsContext::TakeSession(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // Taken under the lock: otherwise a StoreSession on another thread could free the session
  // between the lookup and its use.
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

void TlsContext::StoreSession(const std::string& key, SSL_SESSION* session) const {
  SSL_SESSION* old = nullptr;
  {
    std::lock_guard l(mu_);
    // A key not seen before creates a null slot, so old stays null and nothing is freed below.
    auto& slot = sessions_[key];
    old = slot;
    slot = session;
  }
  if (old) SSL_SESSION_free(old);
}

// --- TlsConnection ---

Error TlsConnection::Handshake(std::shared_ptr<const TlsContext> context, int fd,
                               std::string_view address, Deadline deadline, int cancel_fd,
                               std::unique_ptr<TlsConnection>* out) {
  std::string host, port;
  // An address that does not split into host and port is used whole as the host.
  if (!SplitHostPort(address, &host, &port)) host = std::string(address);
  const std::string name = context->server_name_.empty() ? host : context->server_name_;
  if (name.empty()) {
    return Error(ErrorKind::kUsage,
                 "tls handshake: no server name to check for " + std::string(address));
  }
  std::unique_ptr<TlsConnection> c(new TlsConnection);
  // Keeps the context alive as long as the connection, which the callback's raw pointer and later
  // uses of context_ rely on.
  c->context_ = context;
  c->fd_ = fd;
  ERR_clear_error();
  c->ssl_ = SSL_new(context->ctx_);
  BIO* bio = c->ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    c->failed_ = true;
    return Error(ErrorKind::kNetwork, "tls handshake: " + QueueText());
  }
  c->bio_ = std::make_unique<BioState>();
  c->bio_->fd = fd;
  BIO_set_data(bio, c->bio_.get());
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // Given the same BIO for both directions, the SSL object takes over our single reference, and
  // SSL_free releases it. The method has no destroy hook, so the socket stays open.
  SSL_set_bio(c->ssl_, bio, bio);
  if (IsIpAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), name.c_str());
  } else {
    // Two separate settings: the first sends the name as SNI so that the server can choose a
    // certificate, the second has the certificate checked against it.
    SSL_set_tlsext_host_name(c->ssl_, name.c_str());
    SSL_set1_host(c->ssl_, name.c_str());
  }
  // For example "gearman.example:4730", a newline and "gearman.example". It must be in place
  // before the handshake starts, because NewSession may be called during it.
  c->session_key_ = std::make_unique<std::string>(std::string(address) + "\n" + name);
  SSL_set_app_data(c->ssl_, c->session_key_.get());
  if (SSL_SESSION* s = context->TakeSession(*c->session_key_)) {
    // SSL_set_session takes its own reference, so the one from TakeSession is returned at once. On
    // a first connection there is no session and a full handshake runs.
    SSL_set_session(c->ssl_, s);
    SSL_SESSION_free(s);
  }
  SSL_set_connect_state(c->ssl_);
  // The handshake's own limit, within the connect's deadline when that comes first.
  deadline = std::min(deadline, Clock::now() + context->handshake_timeout_);
  // Each round goes as far as the socket allows, then waits for the event OpenSSL named. The
  // deadline is a fixed point in time, so many short waits cannot stretch the limit.
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(c->ssl_);
    if (r == 1) break;
    int err = SSL_get_error(c->ssl_, r);
    // Saved at once, since later calls may overwrite errno before FailureCause looks at it.
    int saved = errno;
    const short events = WantedEvents(err);
    if (events == 0) {
      c->failed_ = true;
      return Error(ErrorKind::kNetwork,
                   "tls handshake: " +
                       FailureCause(c->ssl_, err, saved, true, context->has_certificate_, name));
    }
    switch (WaitFd(fd, events, deadline, cancel_fd)) {
      case WaitResult::kReady:
        continue;
      case WaitResult::kTimeout:
        return Error(ErrorKind::kTimeout,
                     "tls handshake: no answer within the time limit (a plain Gearman port?)");
      case WaitResult::kWoken:
        return Error(ErrorKind::kUsage, "tls handshake cancelled");
      case WaitResult::kError:
        return Error(ErrorKind::kNetwork, "tls handshake: poll: " + ErrnoText(errno));
    }
  }
  // Set only on success: a handshake that failed, timed out or was cancelled is freed without a
  // close_notify.
  c->established_ = true;
  context->handshakes_.fetch_add(1);
  if (SSL_session_reused(c->ssl_)) context->resumed_.fetch_add(1);
  *out = std::move(c);
  return Error();
}

TlsConnection::~TlsConnection() {
  if (!ssl_) return;
  // OpenSSL forbids SSL_shutdown after a fatal error, hence failed_. The BIO never waits to send,
  // so a full send buffer cannot hold up the destructor.
  if (established_ && !failed_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one close_notify, no wait for the server's
    ERR_clear_error();
  }
  SSL_free(ssl_);
}

// Also counts bytes read ahead but not yet decrypted, which SSL_pending would miss. A true answer
// may thus still lead to kAgain, when only part of a record is there.
bool TlsConnection::Pending() const { return SSL_has_pending(ssl_) == 1; }

bool TlsConnection::resumed() const { return SSL_session_reused(ssl_) == 1; }

Error TlsConnection::Write(std::string_view data, Deadline deadline, int wake_fd,
                           const std::function<bool()>& cancelled) {
  // Empty data succeeds without touching the connection.
  while (!data.empty()) {
    ClearErrors();
    errno = 0;
    size_t written = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1) {
      // A call may take just one record of at most 16384 bytes: of 40000 bytes, 23616 are then
      // left for the next round.
      data.remove_prefix(written);
      continue;
    }
    // The _ex calls return 0 for every failure, so 0 is the result to judge.
    int err = SSL_get_error(ssl_, 0);
    int saved = errno;
    const short events = WantedEvents(err);
    if (events == 0) {
      failed_ = true;
      return Error(
          ErrorKind::kNetwork,
          "write: tls: " + FailureCause(ssl_, err, saved, false, context_->has_certificate_, ""));
    }
    // Nothing was removed from data, so the retry offers the same bytes, as OpenSSL requires after
    // an unfinished write.
    if (Error e = AwaitWritable(fd_, events, data.size(), deadline, wake_fd, cancelled)) return e;
  }
  return Error();
}

TlsConnection::ReadStatus TlsConnection::Read(char* buf, size_t cap, size_t* n, std::string* error,
                                              bool wait) {
  *n = 0;
  for (;;) {
    ClearErrors();
    errno = 0;
    // Set for this one call and reset straight after, so that no later operation on the connection
    // waits in recv.
    bio_->wait = wait;
    int r = SSL_read_ex(ssl_, buf, cap, n);
    bio_->wait = false;
    if (r == 1) return ReadStatus::kData;
    int err = SSL_get_error(ssl_, 0);
    int saved = errno;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        // Also the answer when part of a record has arrived: OpenSSL keeps it, and a later Read
        // goes on from there.
        return ReadStatus::kAgain;
      case SSL_ERROR_WANT_WRITE:
        // Only a send buffer that is full can hold up a read (a key update's answer): give
        // the peer a moment to take what waits.
        if (WaitFd(fd_, POLLOUT, Clock::now() + std::chrono::seconds(1)) == WaitResult::kReady) {
          continue;
        }
        *error = "tls: the peer takes no data";
        return ReadStatus::kError;
      // The server sent its close_notify, the orderly end of a TLS stream.
      case SSL_ERROR_ZERO_RETURN:
        return ReadStatus::kEof;
      default: {
        failed_ = true;
        unsigned long e = ERR_peek_error();
        // A peer that closes without close_notify counts as the end of the stream too, as on a
        // plain socket. failed_ is already set, so the destructor sends nothing more.
        if ((err == SSL_ERROR_SYSCALL && e == 0 && saved == 0) ||
            (ERR_GET_LIB(e) == ERR_LIB_SSL &&
             ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
          ERR_clear_error();
          return ReadStatus::kEof;
        }
        *error = "tls: " + FailureCause(ssl_, err, saved, false, context_->has_certificate_, "");
        return ReadStatus::kError;
      }
    }
  }
}

}  // namespace gearman
