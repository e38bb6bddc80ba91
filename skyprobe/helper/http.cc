/*
 * Fetches one URL with GET over plain TCP or TLS, directly or through an HTTP proxy taken from the
 * environment, and follows redirects up to a limit. HttpGet builds the user's headers once, then
 * runs roundTrip for each hop. That picks the proxy, dials, opens a CONNECT tunnel if needed,
 * starts TLS, sends the request and reads the answer, in that order, since each step talks over
 * the one before. A Stream owns the socket and hides whether TLS is on it. Failures travel up as
 * text, and parts of that text decide whether the server counts as unanswered.
 */
#include "skyprobe/helper/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "skyprobe/helper/text.h"
#include "skyprobe/helper/tls.h"

namespace skyprobe::helper {
namespace {

// One budget for a whole dial call: all resolved addresses share it, and the time the name lookup
// took is deducted from it.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 30;

// Lowers the first letter so that the text reads on after a prefix: "Connection refused" becomes
// "read tcp: connection refused".
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Packs three bytes into 24 bits and emits four 6-bit indexes. "a:b" is 0x613a62, giving 24, 19,
// 41, 34 and so "YTpi"; the two bytes "a:" give "YTo=".
std::string base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // At most two bytes are left here. They are shifted to the top of the 24 bits, so the missing
  // low bits are zero and "=" stands for each absent byte.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Percent-decoding of userinfo parts for the Basic credentials.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits are checked first, so std::stoi cannot throw. An incomplete or malformed escape
    // is copied as it stands: "p%40ss" gives "p@ss", while "50%" stays "50%".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at the first literal colon before decoding, so an escaped colon (%3A) does not count as
// the separator. Without a colon the password is empty, but the separator is still sent.
std::string basicCredentials(const Url& u) {
  size_t colon = u.userinfo.find(':');
  std::string user = unescape(u.userinfo.substr(0, colon));
  std::string pass = colon == std::string::npos ? "" : unescape(u.userinfo.substr(colon + 1));
  return "Basic " + base64(user + ":" + pass);
}

// A large answer means a run that allocates several times its size in many pieces (labels,
// performance data, the output), all touched once and freed at exit. Page faults then cost
// more than the work, so the heap is grown in one step and the kernel asked for huge pages on
// it. The step is only kept when the system grants it (an address space limit, strict
// overcommit): the padding is tried large, then smaller, and dropped again right after, so
// that no later allocation depends on it. Done once, for answers from 1 MiB up.
void prepareForLargeAnswer() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so a refusal by the system is not tried again on a later hop.
  done = true;
  constexpr size_t kHuge = 2 << 20;
  for (size_t pad : {size_t{512} << 20, size_t{64} << 20}) {
    ::mallopt(M_TOP_PAD, static_cast<int>(pad));
    void* probe = std::malloc(8 << 20);  // more than the heap has: it grows by the pad
    ::mallopt(M_TOP_PAD, 128 << 10);     // glibc's default again
    if (!probe) continue;
    // Huge pages need whole 2 MiB units, so the start is rounded up and the end, the current
    // program break, down: a probe at 0x5300000 gives a start of 0x5400000. If no whole unit lies
    // between them, no advice is given.
    auto begin = (reinterpret_cast<uintptr_t>(probe) + kHuge - 1) & ~(kHuge - 1);
    auto end = reinterpret_cast<uintptr_t>(::sbrk(0)) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(probe);
    return;
  }
}

// A connected stream, plain or TLS.
class Stream : public ByteSource {
 public:
  // Takes ownership of the descriptor; the destructor closes it.
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() {
    // The session was started on this descriptor, so it is destroyed while the descriptor is still
    // open. Left to the member destructors, it would go after the close.
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  // From this call on, reads and writes go through the session. It must come after the proxy's
  // CONNECT exchange, which is plain text.
  void setTls(std::unique_ptr<TlsSession> tls) { tls_ = std::move(tls); }

  // Returns the number of bytes read, 0 when the peer has closed its side, or -1 with `err` set. A
  // read interrupted by a signal is repeated.
  ssize_t Read(char* buf, size_t n, std::string* err) override {
    if (tls_) return tls_->Read(buf, n, err);
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      *err = "read tcp: " + errnoText(errno);
      return -1;
    }
  }

  // send may accept just a part of the data, so the loop drops what was taken and goes on until
  // nothing is left.
  bool WriteAll(std::string_view data, std::string* err) {
    if (tls_) return tls_->WriteAll(data, err);
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it, SIGPIPE
      // would by default end the process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        *err = "write tcp: " + errnoText(errno);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<TlsSession> tls_;
};

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

// Connects to host:port within the set-up limit, trying every resolved address in turn.
std::pair<std::unique_ptr<Stream>, std::string> dial(const std::string& host,
                                                     const std::string& port) {
  auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // Literal addresses skip the resolver entirely.
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // The first lookup accepts literal addresses alone, so a host name fails there and is looked
    // up again without that flag. The port must be a number in both.
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; other codes have their own text.
    std::string reason = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    if (rc == EAI_NONAME) reason = "no such host";
    // roundTrip recognises a failed lookup by the prefix "dial tcp: lookup ", so the two texts
    // must change together.
    return {nullptr, "dial tcp: lookup " + host + ": " + reason};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  // When every address fails, the first failure is the one reported; later ones are dropped.
  std::string firstError;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the wait can be limited with poll.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (firstError.empty())
        firstError = "dial tcp " + addrText(ai->ai_addr) + ": socket: " + errnoText(errno);
      continue;
    }
    // The stream owns the descriptor from here, so leaving this pass of the loop on an error
    // closes it.
    auto stream = std::make_unique<Stream>(fd);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A connect interrupted by a signal carries on in the background, so EINTR is waited for
      // just like EINPROGRESS. The time left is worked out anew on each pass.
      while (err == EINPROGRESS || err == EINTR) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // The wait ran out; the next pass finds no time left and sets ETIMEDOUT.
        if (n == 0) continue;
        // Writability alone does not mean success. SO_ERROR holds the outcome and overwrites
        // `err`, with 0 when the connection stands.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
    if (err != 0) {
      if (firstError.empty()) {
        firstError = "dial tcp " + addrText(ai->ai_addr) +
                     (err == ETIMEDOUT ? ": i/o timeout" : ": connect: " + errnoText(err));
      }
      // A refused address leaves the remaining time to the next one; once the shared deadline has
      // passed, the rest are not tried.
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    // Back to blocking mode: Stream's plain Read and WriteAll do not wait on EAGAIN but would
    // report it as an error.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1, idle = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {std::move(stream), ""};
  }
  return {nullptr, firstError.empty() ? "dial tcp: no address for " + host : firstError};
}

// The authority form that CONNECT needs, with the port always present and an IPv6 host in
// brackets, as in "[::1]:443".
std::string connectTarget(const Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + u.EffectivePort();
}

// A request header as it goes out; the value is never shown in errors.
struct header {
  std::string name;
  std::string value;
};

bool sameName(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The headers `conn` asks for: credentials and the extra ones. At most one source may set the
// Authorization header; the address's user-info counts only when none does.
std::pair<std::vector<header>, verdict::Error> requestHeaders(const Connection& conn) {
  std::vector<header> out;
  int authSources = 0;
  for (const std::string& h : conn.headers) {
    size_t colon = h.find(':');
    std::string_view name = TrimBlanks(std::string_view(h).substr(0, colon));
    // Without a colon, `name` is the whole trimmed text, so the missing colon has to be tested
    // separately.
    if (colon == std::string::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return {{}, verdict::Error("invalid --header: write it as 'Name: value'")};
    }
    std::string_view value = TrimBlanks(std::string_view(h).substr(colon + 1));
    // A line break inside the value would end the header early and make the rest a header line of
    // its own.
    if (value.find_first_of("\r\n") != std::string_view::npos || value.find('\0') != value.npos) {
      return {{},
              verdict::Error("invalid --header " + std::string(name) +
                             ": the value holds a line break")};
    }
    if (sameName(name, "Authorization")) ++authSources;
    out.push_back({std::string(name), std::string(value)});
  }
  std::string token = conn.bearer;
  if (!conn.bearer.empty()) ++authSources;
  if (!conn.bearerFile.empty()) {
    ++authSources;
    int fd = ::open(conn.bearerFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return {{},
              verdict::Error("cannot read the bearer file " + conn.bearerFile + ": " +
                             errnoText(errno))};
    }
    token.clear();
    char buf[4096];
    ssize_t n;
    // The size test stops the reading at about 1 MiB, so a path to an endless device cannot fill
    // the memory.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && token.size() < (1 << 20)) {
      token.append(buf, static_cast<size_t>(n));
    }
    // Saved first because close may change errno.
    int readErr = errno;
    ::close(fd);
    if (n < 0) {
      return {{},
              verdict::Error("cannot read the bearer file " + conn.bearerFile + ": " +
                             errnoText(readErr))};
    }
    size_t first = token.find_first_not_of(" \t\r\n");
    size_t last = token.find_last_not_of(" \t\r\n");
    // Blanks and line ends around the token are dropped, so the usual newline at the end of the
    // file does no harm. A break inside the token is still refused below.
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    if (token.empty()) {
      return {{}, verdict::Error("the bearer file " + conn.bearerFile + " is empty")};
    }
  }
  if (token.find_first_of("\r\n") != std::string::npos) {
    return {{}, verdict::Error("the bearer token holds a line break")};
  }
  if (!conn.user.empty()) ++authSources;
  // Counts sources, not kinds: two Authorization headers given with --header are refused as well.
  if (authSources > 1) {
    return {
        {},
        verdict::Error("give at most one of --user, --bearer, --bearer-file and an Authorization "
                       "header")};
  }
  if (!token.empty()) out.push_back({"Authorization", "Bearer " + token});
  if (!conn.user.empty()) {
    if (conn.user.find_first_of("\r\n") != std::string::npos) {
      return {{}, verdict::Error("the --user value holds a line break")};
    }
    size_t colon = conn.user.find(':');
    // A user without a password still needs the colon: "bob" is sent as "bob:". Unlike the
    // address's user-info, this value is taken literally, without percent-decoding.
    std::string credentials = colon == std::string::npos ? conn.user + ":" : conn.user;
    out.push_back({"Authorization", "Basic " + base64(credentials)});
  }
  return {std::move(out), verdict::Error{}};
}

// Other 3xx codes, such as 304, are final answers even when they carry a Location.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request without redirects. `location` receives the Location header, if any. `extra`
// headers replace the default ones of the same name. The body of an answer that is not
// followed goes to `consumer` when given; `follows` says whether redirects are followed.
std::string roundTrip(const Url& url, const std::vector<header>& extra, const Connection& conn,
                      HttpResponse* out, std::string* location, bool follows,
                      const BodyConsumer* consumer) {
  if (url.scheme != "http" && url.scheme != "https") {
    return "unsupported protocol scheme \"" + url.scheme + "\"";
  }
  if (url.host.empty()) return "http: no Host in request URL";
  auto [proxy, perr] = ProxyFor(url, [](const char* name) { return std::getenv(name); });
  if (perr) return perr.text();
  // ProxyFor also accepts https and socks5 addresses. They are refused here with an error instead
  // of being bypassed by a direct connection.
  if (proxy && proxy->scheme != "http") {
    return "proxyconnect tcp: unsupported proxy scheme \"" + proxy->scheme + "\"";
  }
  // `hop` is where the TCP connection goes; `url` still decides the TLS name, the Host header and
  // the request target.
  const Url& hop = proxy ? *proxy : url;
  // HttpGet passes the same `out` for every hop, so the flag is reset for this one.
  out->unanswered = false;
  auto [stream, derr] = dial(hop.host, hop.EffectivePort());
  if (!stream) {
    // A name that does not resolve says nothing about the server; a connection that fails
    // does, unless it is the proxy's.
    out->unanswered = !proxy && !derr.starts_with("dial tcp: lookup ");
    return proxy ? "proxyconnect tcp: " + derr : derr;
  }
  std::string err;
  bool absoluteForm = false;
  if (proxy) {
    if (url.scheme == "https") {
      std::string req =
          "CONNECT " + connectTarget(url) + " HTTP/1.1\r\nHost: " + connectTarget(url) + "\r\n";
      if (proxy->hasUserinfo) req += "Proxy-Authorization: " + basicCredentials(*proxy) + "\r\n";
      req += "\r\n";
      if (!stream->WriteAll(req, &err)) return err;
      // This reader serves for the proxy's head alone. The server's bytes follow later, as in TLS
      // the client speaks first.
      ResponseReader reader(*stream, conn.bodySizeLimit);
      ResponseHead head;
      if (!reader.ReadHead(&head, &err)) return "proxyconnect tcp: " + err;
      if (head.status != 200) {
        return "proxyconnect tcp: proxy answered " + std::to_string(head.status);
      }
    } else {
      absoluteForm = true;
    }
  }
  if (url.scheme == "https") {
    auto [tls, terr] = StartTls(stream->fd(), url.host, kHandshakeLimit, conn.tls);
    if (terr) {
      // Just a closed or timed-out handshake counts as no answer; with other TLS errors, such as a
      // rejected certificate, something did answer.
      out->unanswered = terr.text() == kTlsClosed || terr.text() == kTlsTimeout;
      return terr.text();
    }
    stream->setTls(std::move(tls));
  }
  std::string target = url.RequestTarget();
  if (absoluteForm) {
    // A proxy is given the full address in the request line. Credentials and fragment are removed
    // from this copy; the credentials go out in the Authorization header instead.
    Url plain = url;
    plain.userinfo.clear();
    plain.hasUserinfo = false;
    plain.fragment.clear();
    if (plain.path.empty()) plain.path = "/";
    target = plain.String(false);
  }
  std::vector<header> headers = {
      {"Host", url.HostPort()}, {"User-Agent", "skyprobe/0.0.2"}, {"Accept", "*/*"}};
  bool authorized = false;
  for (const header& h : extra) {
    // The plugin's own "Connection: close" wins: one request per connection, and an answer
    // without a length ends when the server closes.
    if (sameName(h.name, "Connection")) continue;
    authorized = authorized || sameName(h.name, "Authorization");
    // The search covers extra headers already added as well as the defaults, so of two extra
    // headers with the same name the last value wins: "X-A: 1" and "X-A: 2" send just 2.
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const header& d) { return sameName(d.name, h.name); });
    if (same != headers.end() && !sameName(h.name, "Authorization")) {
      same->value = h.value;
    } else {
      headers.push_back(h);
    }
  }
  if (url.hasUserinfo && !authorized) {
    headers.push_back({"Authorization", basicCredentials(url)});
  }
  // For https the proxy's credentials went out with CONNECT, so they are not repeated inside the
  // tunnel, where the server would see them.
  if (proxy && absoluteForm && proxy->hasUserinfo) {
    headers.push_back({"Proxy-Authorization", basicCredentials(*proxy)});
  }
  headers.push_back({"Connection", "close"});
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  for (const header& h : headers) req += h.name + ": " + h.value + "\r\n";
  req += "\r\n";
  if (!stream->WriteAll(req, &err)) return err;
  ResponseReader reader(*stream, conn.bodySizeLimit, prepareForLargeAnswer);
  ResponseHead head;
  if (!reader.ReadHead(&head, &err)) {
    // Closed or reset before a whole head came: no answer. A malformed head is an answer,
    // from something that is not the server asked for; a TLS alert is one about the
    // credentials.
    out->unanswered = err == "EOF" || err == "unexpected EOF" || err.starts_with("read tcp: ");
    return err;
  }
  out->status = head.status;
  const std::string* loc = head.Find("location");
  *location = loc ? *loc : "";
  // The consumer gets a redirect answer too when redirects are not followed or it has no Location.
  // Otherwise the body of a redirect is read into `out` below.
  if (consumer && !(follows && isRedirect(head.status) && !location->empty())) {
    // An earlier hop may have left its redirect body here.
    out->body.clear();
    if (!reader.StartBody(head, &err)) return err;
    BodySource body(reader);
    if (!(*consumer)(head.status, body, &err)) return err;
    return "";
  }
  if (!reader.ReadBody(head, &out->body, &err)) return err;
  return "";
}

bool isLoopback(const std::string& host) {
  if (Lower(host) == "localhost" || Lower(host).ends_with(".localhost")) return true;
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// True when `host` is an IP address inside the CIDR block `cidr`.
bool inCidr(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char h[16], n[16];
  int len;
  // Host and network must be of the same family; an IPv4 host does not match an IPv6 block, and a
  // host name matches none.
  if (::inet_pton(AF_INET, host.c_str(), h) == 1 && ::inet_pton(AF_INET, net.c_str(), n) == 1) {
    len = 4;
  } else if (::inet_pton(AF_INET6, host.c_str(), h) == 1 &&
             ::inet_pton(AF_INET6, net.c_str(), n) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len; ++i) {
    int take = std::min(8, std::max(0, bits - i * 8));
    unsigned char mask = static_cast<unsigned char>(take ? 0xff << (8 - take) : 0);
    if ((h[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

bool noProxyMatches(const Url& target, std::string_view list) {
  std::string host = Lower(target.host);
  std::string port = target.EffectivePort();
  size_t i = 0;
  // Ends because `i` moves past the size after the last entry; an empty list gives one empty
  // entry, which is skipped.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string entry = Lower(TrimBlanks(list.substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Tested before any port is split off, as an IPv6 block contains colons itself.
    if (entry.find('/') != std::string::npos) {
      if (inCidr(host, entry)) return true;
      continue;
    }
    std::string entryPort;
    // "[::1]:8080" becomes the entry "::1" with the port "8080".
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':')
          entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means host:port; an entry with more is a bare IPv6 address without a
      // port.
      size_t colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    // "*.example.com" turns into ".example.com", which does not match example.com itself.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.ends_with(entry)) return true;  // subdomains only
    } else if (host == entry ||
               (host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns no proxy and no error when the connection is to be direct. The environment comes in
// through `env`, so a caller can supply its own lookup.
std::pair<std::optional<Url>, verdict::Error> ProxyFor(const Url& target, const EnvLookup& env) {
  // A variable set to nothing counts as unset, so the lower-case name is then tried.
  auto first = [&](const char* upper, const char* lowerName) -> std::string {
    const char* v = env(upper);
    if (v && *v) return v;
    v = env(lowerName);
    return v ? v : "";
  };
  std::string proxy;
  if (target.scheme == "https") {
    proxy = first("HTTPS_PROXY", "https_proxy");
  } else {
    // Under CGI, HTTP_PROXY may come from a request header and is not trusted.
    const char* cgi = env("REQUEST_METHOD");
    proxy = cgi && *cgi ? first("", "http_proxy") : first("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty() || isLoopback(target.host)) return {std::nullopt, {}};
  if (noProxyMatches(target, first("NO_PROXY", "no_proxy"))) return {std::nullopt, {}};
  auto [u, err] = ParseUrl(proxy);
  if (err || u.host.empty() ||
      (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5")) {
    // A bare "host:port" means an http proxy.
    auto [retry, rerr] = ParseUrl("http://" + proxy);
    if (rerr || retry.host.empty()) {
      return {std::nullopt,
              verdict::Error("invalid proxy address \"" + RedactUserinfo(proxy) + "\"")};
    }
    return {retry, {}};
  }
  return {u, {}};
}

// Finds bad settings without connecting. It builds the headers and discards them, so a bearer file
// is read here and again by HttpGet, which does not repeat the certificate and key check.
verdict::Error CheckConnection(const Connection& conn) {
  if (!conn.tls.certFile.empty() && conn.tls.keyFile.empty()) {
    return verdict::Error("--cert-file needs --key-file");
  }
  if (conn.tls.certFile.empty() && !conn.tls.keyFile.empty()) {
    return verdict::Error("--key-file needs --cert-file");
  }
  return requestHeaders(conn).second;
}

verdict::Error HttpGet(const Url& url, int maxRedirects, HttpResponse* out, const Connection& conn,
                       const BodyConsumer* consumer) {
  auto [extra, herr] = requestHeaders(conn);
  if (herr) return herr;
  Url current = url;
  // With a limit of 3, up to four requests go out, and a redirect in the fourth answer is an
  // error. With 0 the redirect answer itself is the result.
  for (int redirects = 0;; ++redirects) {
    std::string location;
    // Credentials and extra headers belong to the host the user named.
    bool home = current.scheme == url.scheme && Lower(current.host) == Lower(url.host) &&
                current.EffectivePort() == url.EffectivePort();
    // `home` compares with the starting address, not the previous hop, so a chain that leads back
    // there gets the headers again.
    std::string err = roundTrip(current, home ? extra : std::vector<header>{}, conn, out, &location,
                                maxRedirects != 0, consumer);
    // When a later hop fails, `out` may still hold the status and body of the one before.
    if (!err.empty()) return verdict::Error("Get \"" + current.String() + "\": " + err);
    bool redirect = isRedirect(out->status);
    if (!redirect || location.empty() || maxRedirects == 0) return {};
    if (redirects >= maxRedirects) {
      return verdict::Error("Get \"" + current.String() + "\": stopped after " +
                            std::to_string(maxRedirects) + " redirects");
    }
    // A relative Location is resolved against the hop that sent it, not the first address.
    auto [next, perr] = ResolveReference(current, location);
    if (perr) {
      return verdict::Error("Get \"" + current.String() + "\": failed to parse Location header \"" +
                            RedactUserinfo(location) + "\": " + perr.text());
    }
    current = next;
  }
}

}  // namespace skyprobe::helper
