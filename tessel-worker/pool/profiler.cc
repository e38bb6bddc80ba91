/*
 * Serves three diagnostic pages over HTTP: an index, the stacks of all threads and the allocator's
 * statistics. profilerRoutes maps paths to the page functions; serveProfiler opens the listener
 * and runs the given server on it, but installs no routes, so the caller has to join the two.
 */
#include "tessel-worker/pool/profiler.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessel-worker/base/threadstacks.h"
#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/config/logger.h"

namespace tessel {
namespace {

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
    // Closing comes before buf and size are read, as it flushes the stream and settles both. If
    // the stream never opened, buf stays null and the body is empty.
    std::fclose(f);
  }
  std::string body(buf ? buf : "", size);
  std::free(buf);
  return {200, "application/xml", std::move(body), ""};
}

}  // namespace

HttpRoutes profilerRoutes() {
  // The index page's links are relative, so the prefix has to end in a slash for them to reach
  // these paths.
  const std::string prefix = kProfilePrefix;
  return {{prefix, indexPage}, {prefix + "threads", threadsPage}, {prefix + "heap", heapPage}};
}

void serveProfiler(const std::string& address, HttpServer& server) {
  std::string err;
  int port = 0;
  UniqueFd fd = openHttpListener(address, &port, &err);
  if (!fd.valid()) {
    LOG_WARN("profiler listener ended: %s", err);
    return;
  }
  if (Error e = server.Serve(fd.get())) LOG_WARN("profiler listener ended: %s", e.text());
}

}  // namespace tessel
