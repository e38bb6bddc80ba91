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

#include "skyprobe/helper/tls.h"

namespace skyprobe::helper {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 30;
constexpr size_t kLargeAnswer = 1 << 20;

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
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

std::string basicCredentials(const Url& u) {
  size_t colon = u.userinfo.find(':');
  std::string user = unescape(u.userinfo.substr(0, colon));
  std::string pass = colon == std::string::npos ? "" : unescape(u.userinfo.substr(colon + 1));
  return "Basic " + base64(user + ":" + pass);
}

// A large answer means a run that allocates several times its size in many pieces (labels,
// performance data, the output), all touched once and freed at exit. Page faults then cost more
// than the work, so the heap is grown in one big step and the kernel asked for huge pages on
// it. Done once, only for answers from 1 MiB up, so small runs keep their lean start.
void prepareForLargeAnswer() {
  static bool done = false;
  if (done) return;
  done = true;
  constexpr size_t kHuge = 2 << 20;
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most glibc allows: big buffers stay in the heap
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_TOP_PAD, 512 << 20);
  void* probe = std::malloc(8 << 20);  // more than the heap has: it grows by the new pad
  auto begin = (reinterpret_cast<uintptr_t>(probe) + kHuge - 1) & ~(kHuge - 1);
  auto end = reinterpret_cast<uintptr_t>(::sbrk(0)) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  std::free(probe);
}

// A connected stream, plain or TLS.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() {
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  void setTls(std::unique_ptr<TlsSession> tls) { tls_ = std::move(tls); }

  ssize_t Read(char* buf, size_t n, std::string* err) {
    if (tls_) return tls_->Read(buf, n, err);
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      *err = "read tcp: " + errnoText(errno);
      return -1;
    }
  }

  bool WriteAll(std::string_view data, std::string* err) {
    if (tls_) return tls_->WriteAll(data, err);
    while (!data.empty()) {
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
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    if (rc == EAI_NONAME) reason = "no such host";
    return {nullptr, "dial tcp: lookup " + host + ": " + reason};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  std::string firstError;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (firstError.empty())
        firstError = "dial tcp " + addrText(ai->ai_addr) + ": socket: " + errnoText(errno);
      continue;
    }
    auto stream = std::make_unique<Stream>(fd);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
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
        if (n == 0) continue;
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
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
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

// Incremental reader of one response: header block, then the body by length, chunks or EOF.
class ResponseReader {
 public:
  explicit ResponseReader(Stream& s) : s_(s) {}

  // Reads the status line and headers. Interim 1xx answers are skipped.
  bool ReadHead(int* status, std::vector<std::pair<std::string, std::string>>* headers,
                std::string* err) {
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n", scan_)) == std::string::npos) {
        scan_ = buf_.size() > 3 ? buf_.size() - 3 : 0;
        if (buf_.size() > (1 << 20)) {
          *err = "net/http: server response headers exceeded 1048576 bytes";
          return false;
        }
        if (!fill(err)) {
          if (err->empty()) *err = buf_.empty() ? "EOF" : "unexpected EOF";
          return false;
        }
      }
      std::string headText = buf_.substr(0, end);
      std::string_view head(headText);
      buf_.erase(0, end + 4);
      scan_ = 0;
      size_t lineEnd = head.find("\r\n");
      std::string_view statusLine = head.substr(0, lineEnd);
      if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ') {
        *err = "malformed HTTP response \"" + std::string(statusLine) + "\"";
        return false;
      }
      int code = 0;
      for (size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) {
          *err = "malformed HTTP status code \"" + std::string(statusLine.substr(9)) + "\"";
          return false;
        }
        code = code * 10 + (statusLine[i] - '0');
      }
      headers->clear();
      while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers->emplace_back(lower(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
      }
      if (code >= 100 && code < 200 && code != 101) continue;
      *status = code;
      return true;
    }
  }

  // Reads the whole body into `body` (leftover bytes after the head come first).
  bool ReadBody(const std::vector<std::pair<std::string, std::string>>& headers, int status,
                std::string* body, std::string* err) {
    bool chunked = false;
    long long length = -1;
    for (auto& [k, v] : headers) {
      if (k == "transfer-encoding" && lower(v).find("chunked") != std::string::npos) chunked = true;
      if (k == "content-length") {
        char* end = nullptr;
        length = std::strtoll(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || length < 0) {
          *err = "bad Content-Length \"" + v + "\"";
          return false;
        }
      }
    }
    if (status == 204 || status == 304) return true;
    if (chunked) return readChunked(body, err);
    *body = std::move(buf_);
    buf_.clear();
    if (length >= 0) {
      // One buffer of the announced size, read into directly.
      auto want = static_cast<size_t>(length);
      if (want >= kLargeAnswer) prepareForLargeAnswer();
      size_t have = std::min(body->size(), want);
      body->reserve(want + kBodyPadding);
      body->resize(want);
      while (have < want) {
        ssize_t n = s_.Read(body->data() + have, want - have, err);
        if (n < 0) return false;
        if (n == 0) {
          body->resize(have);
          *err = "unexpected EOF";
          return false;
        }
        have += static_cast<size_t>(n);
      }
      return true;
    }
    for (;;) {
      if (body->size() >= kLargeAnswer) prepareForLargeAnswer();
      ssize_t n = readInto(*body, 1 << 17, err);
      if (n < 0) return false;
      if (n == 0) return true;
    }
  }

 private:
  // Appends up to `want` bytes from the stream to `out`; returns the count, 0 at EOF.
  ssize_t readInto(std::string& out, size_t want, std::string* err) {
    size_t old = out.size();
    if (out.capacity() < old + want + kBodyPadding) {
      out.reserve(std::max(out.capacity() * 2, old + want + kBodyPadding));
    }
    out.resize(old + want);
    ssize_t n = s_.Read(out.data() + old, want, err);
    out.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    return n;
  }

  bool fill(std::string* err) {
    err->clear();
    ssize_t n = readInto(buf_, 1 << 16, err);
    return n > 0;
  }

  // Needs `n` buffered bytes after `pos`; reads more as needed.
  bool need(size_t pos, size_t n, std::string* err) {
    while (buf_.size() < pos + n) {
      if (!fill(err)) {
        if (err->empty()) *err = "unexpected EOF";
        return false;
      }
    }
    return true;
  }

  // Finds a CRLF-terminated line at `pos`, reading more as needed.
  bool line(size_t pos, size_t* end, std::string* err) {
    while ((*end = buf_.find("\r\n", pos)) == std::string::npos) {
      if (buf_.size() - pos > 4096) {
        *err = "malformed chunked encoding";
        return false;
      }
      if (!fill(err)) {
        if (err->empty()) *err = "unexpected EOF";
        return false;
      }
    }
    return true;
  }

  // Decodes chunks in place: data is moved down over the chunk headers as it arrives.
  bool readChunked(std::string* body, std::string* err) {
    size_t out = 0, pos = 0;
    for (;;) {
      if (out >= kLargeAnswer) prepareForLargeAnswer();
      size_t end;
      if (!line(pos, &end, err)) return false;
      std::string_view sizeText = trim(std::string_view(buf_).substr(pos, end - pos));
      sizeText = sizeText.substr(0, sizeText.find(';'));
      if (sizeText.empty() || sizeText.size() > 15) {
        *err = "malformed chunked encoding";
        return false;
      }
      size_t size = 0;
      for (char c : sizeText) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
          *err = "malformed chunked encoding";
          return false;
        }
        size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : (std::tolower(c) - 'a' + 10));
      }
      pos = end + 2;
      if (size == 0) {
        // Trailer lines up to the empty one.
        for (;;) {
          if (!line(pos, &end, err)) return false;
          bool empty = end == pos;
          pos = end + 2;
          if (empty) break;
        }
        buf_.resize(out);
        *body = std::move(buf_);
        buf_.clear();
        body->reserve(body->size() + kBodyPadding);
        return true;
      }
      while (size > 0) {
        if (pos >= buf_.size()) {
          // Compact before reading more so the buffer stays about as large as the body.
          buf_.erase(out, pos - out);
          pos = out;
          if (!need(pos, 1, err)) return false;
        }
        size_t n = std::min(size, buf_.size() - pos);
        if (out != pos) std::memmove(buf_.data() + out, buf_.data() + pos, n);
        out += n;
        pos += n;
        size -= n;
      }
      if (!need(pos, 2, err)) return false;
      if (buf_.compare(pos, 2, "\r\n") != 0) {
        *err = "malformed chunked encoding";
        return false;
      }
      pos += 2;
    }
  }

  Stream& s_;
  std::string buf_;
  size_t scan_ = 0;
};

std::string connectTarget(const Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + u.EffectivePort();
}

// One request without redirects. `location` receives the Location header, if any.
std::string roundTrip(const Url& url, HttpResponse* out, std::string* location) {
  if (url.scheme != "http" && url.scheme != "https") {
    return "unsupported protocol scheme \"" + url.scheme + "\"";
  }
  if (url.host.empty()) return "http: no Host in request URL";
  auto [proxy, perr] = ProxyFor(url, [](const char* name) { return std::getenv(name); });
  if (perr) return perr.text();
  if (proxy && proxy->scheme != "http") {
    return "proxyconnect tcp: unsupported proxy scheme \"" + proxy->scheme + "\"";
  }
  const Url& hop = proxy ? *proxy : url;
  auto [stream, derr] = dial(hop.host, hop.EffectivePort());
  if (!stream) return proxy ? "proxyconnect tcp: " + derr : derr;
  std::string err;
  bool absoluteForm = false;
  if (proxy) {
    if (url.scheme == "https") {
      std::string req =
          "CONNECT " + connectTarget(url) + " HTTP/1.1\r\nHost: " + connectTarget(url) + "\r\n";
      if (proxy->hasUserinfo) req += "Proxy-Authorization: " + basicCredentials(*proxy) + "\r\n";
      req += "\r\n";
      if (!stream->WriteAll(req, &err)) return err;
      ResponseReader reader(*stream);
      int status = 0;
      std::vector<std::pair<std::string, std::string>> headers;
      if (!reader.ReadHead(&status, &headers, &err)) return "proxyconnect tcp: " + err;
      if (status != 200) return "proxyconnect tcp: proxy answered " + std::to_string(status);
    } else {
      absoluteForm = true;
    }
  }
  if (url.scheme == "https") {
    auto [tls, terr] = StartTls(stream->fd(), url.host, kHandshakeLimit);
    if (terr) return terr.text();
    stream->setTls(std::move(tls));
  }
  std::string target = absoluteForm ? url.String(false) : url.RequestTarget();
  if (absoluteForm) {
    Url plain = url;
    plain.userinfo.clear();
    plain.hasUserinfo = false;
    plain.fragment.clear();
    if (plain.path.empty()) plain.path = "/";
    target = plain.String(false);
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + url.HostPort() +
                    "\r\nUser-Agent: skyprobe/0.0.2\r\nAccept: */*\r\nConnection: close\r\n";
  if (url.hasUserinfo) req += "Authorization: " + basicCredentials(url) + "\r\n";
  if (proxy && absoluteForm && proxy->hasUserinfo) {
    req += "Proxy-Authorization: " + basicCredentials(*proxy) + "\r\n";
  }
  req += "\r\n";
  if (!stream->WriteAll(req, &err)) return err;
  ResponseReader reader(*stream);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!reader.ReadHead(&out->status, &headers, &err)) return err;
  location->clear();
  for (auto& [k, v] : headers) {
    if (k == "location") *location = v;
  }
  out->body.clear();
  if (!reader.ReadBody(headers, out->status, &out->body, &err)) return err;
  return "";
}

bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost" || lower(host).ends_with(".localhost")) return true;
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
  std::string host = lower(target.host);
  std::string port = target.EffectivePort();
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string entry = lower(trim(list.substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inCidr(host, entry)) return true;
      continue;
    }
    std::string entryPort;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':')
          entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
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

std::pair<std::optional<Url>, verdict::Error> ProxyFor(const Url& target, const EnvLookup& env) {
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
      return {std::nullopt, verdict::Error("invalid proxy address \"" + proxy + "\"")};
    }
    return {retry, {}};
  }
  return {u, {}};
}

verdict::Error HttpGet(const Url& url, int maxRedirects, HttpResponse* out) {
  Url current = url;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    std::string err = roundTrip(current, out, &location);
    if (!err.empty()) return verdict::Error("Get \"" + current.String() + "\": " + err);
    bool redirect = out->status == 301 || out->status == 302 || out->status == 303 ||
                    out->status == 307 || out->status == 308;
    if (!redirect || location.empty() || maxRedirects == 0) return {};
    if (redirects >= maxRedirects) {
      return verdict::Error("Get \"" + current.String() + "\": stopped after " +
                            std::to_string(maxRedirects) + " redirects");
    }
    auto [next, perr] = ResolveReference(current, location);
    if (perr) {
      return verdict::Error("Get \"" + current.String() + "\": failed to parse Location header \"" +
                            location + "\": " + perr.text());
    }
    current = next;
  }
}

}  // namespace skyprobe::helper
