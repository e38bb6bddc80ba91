// A small HTTP/1.1 client for one GET at a time: proxies from the standard environment
// variables, bounded connection set-up (30 s) and TLS handshake (10 s), TCP keep-alive, TLS
// verification, redirects, and no limit on reading the answer (the run-time limit bounds the
// run). Used from the plugin's single main flow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "skyprobe/helper/url.h"
#include "verdict/Error.h"

namespace skyprobe::helper {

// The body keeps this many spare bytes of capacity so JSON can be parsed in place.
inline constexpr size_t kBodyPadding = 64;

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Sends a GET for `url`, following up to `maxRedirects` redirects. Transport failures come
// back as `Get "<url>": <reason>`.
verdict::Error HttpGet(const Url& url, int maxRedirects, HttpResponse* out);

using EnvLookup = std::function<const char*(const char*)>;

// The proxy for a request to `target` from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
// NO_PROXY/no_proxy (upper case first). Loopback hosts are always reached directly.
std::pair<std::optional<Url>, verdict::Error> ProxyFor(const Url& target, const EnvLookup& env);

}  // namespace skyprobe::helper
