#include "tessel-worker/pool/profiler.h"

#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gearman/socket.h"
#include "tessel-worker/base/error.h"
#include "tessel-worker/base/threadstacks.h"
#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/config/logger.h"

namespace tessel {
namespace {

// Splits "host:port" or ":port" into a socket address; false when it is no such address.
bool resolveListen(const std::string& address, sockaddr_storage& out, socklen_t& len,
                   std::string& err) {
  std::string host, port;
  if (!gearman::SplitHostPort(address, &host, &port)) {
    err = "listen tcp " + address + ": missing port in address";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    err = "listen tcp " + address + ": " + ::gai_strerror(rc);
    return false;
  }
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return true;
}

// A listening socket on `address`; none, with `err` set, when it cannot be opened.
UniqueFd openProfilerListener(const std::string& address, std::string& err) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (!resolveListen(address, sa, len, err)) return UniqueFd();
  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    err = "listen tcp " + address + ": " + errnoText(errno);
    return fd;
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd.get(), 16) != 0) {
    err = "listen tcp " + address + ": " + errnoText(errno);
    fd.reset();
  }
  return fd;
}

HttpResponse indexPage(const HttpRequest&) {
  return {200, "text/html; charset=utf-8",
          "<html><body><h1>tessel_worker profiling</h1><ul>"
          "<li><a href=\"threads\">threads</a>: stacks of all threads</li>"
          "<li><a href=\"heap\">heap</a>: memory allocator statistics (XML)</li>"
          "</ul></body></html>\n",
          ""};
}

HttpResponse threadsPage(const HttpRequest&) {
  return textResponse(200, collectThreadStacks(1 << 20));
}

HttpResponse heapPage(const HttpRequest&) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&buf, &size);
  if (f) {
    ::malloc_info(0, f);
    std::fclose(f);
  }
  std::string body(buf ? buf : "", size);
  std::free(buf);
  return {200, "application/xml", std::move(body), ""};
}

}  // namespace

HttpRoutes profilerRoutes() {
  const std::string prefix = kProfilePrefix;
  return {{prefix, indexPage}, {prefix + "threads", threadsPage}, {prefix + "heap", heapPage}};
}

void serveProfiler(const std::string& address, HttpServer& server) {
  std::string err;
  UniqueFd fd = openProfilerListener(address, err);
  if (!fd.valid()) {
    LOG_WARN("profiler listener ended: %s", err);
    return;
  }
  if (Error e = server.Serve(fd.get())) LOG_WARN("profiler listener ended: %s", e.text());
}

}  // namespace tessel
