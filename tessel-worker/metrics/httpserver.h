// The worker's own small HTTP server, for the metrics endpoint and the profiling pages: a table
// of exact paths to handlers, served on a listening socket that the caller opened (each setting
// reads its listen address its own way).
//
// One request per connection, answered with "Connection: close". Connections are served side by
// side (up to 32 at once; the kernel's backlog holds the next ones), each within deadlines: 10 s
// to send its request head (at most 16 KiB) and 30 s to take the answer, so a slow or silent
// client holds up nobody else. A path without a handler gets 404, a request line that is not
// one 400, an oversized head 431; HEAD gets the headers of GET without the body. Handlers run
// on the serving thread, one at a time; the query is not part of the path they are found by.
//
// Thread safety: Serve runs on one thread at a time; Stop may be called from any thread, also
// before Serve has begun (Serve then returns at once).
#pragma once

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

class HttpServer {
 public:
  explicit HttpServer(HttpRoutes routes);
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
  UniqueFd wakeFd_;  // readable once stopped
  int wakeErrno_ = 0;
};

}  // namespace tessel
