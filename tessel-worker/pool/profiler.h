// The profiling pages of `debug-profiler`: an index, the stacks of all threads and the memory
// allocator's statistics under /debug/pprof/, served by the worker's HTTP server
// (metrics/httpserver.h) at the setting's address.
//
// The address is read as the metrics endpoint reads its own (openHttpListener): ":port" is every
// interface, IPv6 and IPv4, and the port may be a service name.
//
// Thread safety: serveProfiler runs on the profiler's own task; stopping it goes through the
// server's Stop, from any thread.
#pragma once

#include <string>

#include "tessel-worker/metrics/httpserver.h"

namespace tessel {

inline constexpr const char* kProfilePrefix = "/debug/pprof/";

// The pages, by path.
HttpRoutes profilerRoutes();

// Listens on `address` and serves `server` there until it is stopped. A listener that cannot
// be opened, or serving that ends by itself, is the Warn line "profiler listener ended: %s".
void serveProfiler(const std::string& address, HttpServer& server);

}  // namespace tessel
