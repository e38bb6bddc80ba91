// The worker's own small HTTP server, for the metrics endpoint and the profiling pages: a table
// of exact paths to handlers, served on a listening socket (openHttpListener, or one the caller
// opened).
//
// One request per connection, answered with "Connection: close". No client can starve the
// others: every connection is accepted at once (the kernel's queue is drained each round) and
// read at once, so a client that sends its request head with its connection is answered in
// the same round; each connection has a short deadline for its head (2 s, at most 16 KiB) and
// 10 s to take its answer; and when all places are taken (64 by default, a bound that keeps the
// worker's descriptors for its checks) a new connection takes the place of the one that has
// waited longest for its head, or else of the slowest reader. A path without a handler gets
// 404, a request line that is not one 400, an oversized head 431; HEAD gets the headers of GET
// without the body. Handlers run on the serving thread, one at a time; the query is not part
// of the path they are found by.
//
// Thread safety: Serve runs on one thread at a time; Stop may be called from any thread, also
// before Serve has begun (Serve then returns at once).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tessel-worker/base/error.h"
#include "tessel-worker/base/uniquefd.h"

namespace tessel {

struct HttpRequest {
  std::string_view method;
  std::string_view path;  // the target without its query
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string headers;  // further header lines, each ending in "\r\n"
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using HttpRoutes = std::map<std::string, HttpHandler, std::less<>>;

// A response of `status` with a plain-text body.
HttpResponse textResponse(int status, std::string body);

// Opens a listening TCP socket for `address`: "host:port", "[v6]:port", or ":port" for every
// interface (one IPv6 socket that takes IPv4 too, or IPv4 alone on a host without IPv6). The
// port may be a service name. Returns the socket and sets `port` to the port bound; on failure
// an invalid descriptor and `err` ("listen tcp <address>: ...").
UniqueFd openHttpListener(const std::string& address, int* port, std::string* err);

class HttpServer {
 public:
  struct Options {
    size_t maxConnections = 64;
    std::chrono::milliseconds headTimeout{2000};
    std::chrono::milliseconds responseTimeout{10000};
  };

  explicit HttpServer(HttpRoutes routes);
  HttpServer(HttpRoutes routes, Options options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on `listenFd` (a listening TCP socket, made non-blocking here) until Stop. Returns
  // the error that ended serving before that ("poll: ..."), none after Stop. The caller keeps
  // and closes the socket.
  Error Serve(int listenFd);
  // Makes Serve return soon, and any later Serve at once.
  void Stop();

 private:
  const HttpRoutes routes_;
  const Options options_;
  UniqueFd wakeFd_;  // readable once stopped
  int wakeErrno_ = 0;
};

}  // namespace tessel
