// A small HTTP/1.1 client for one GET at a time: proxies from the standard environment
// variables, bounded connection set-up (30 s) and TLS handshake (10 s), TCP keep-alive, TLS
// verification, credentials and extra headers, redirects, a bound on the answer's size and no
// limit on the time to read it (the run-time limit bounds the run). Used from the plugin's
// single main flow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skyprobe/helper/response.h"
#include "skyprobe/helper/tls.h"
#include "skyprobe/helper/url.h"
#include "verdict/Error.h"

namespace skyprobe::helper {

// The largest answer accepted unless told otherwise.
inline constexpr size_t kDefaultBodySizeLimit = size_t{256} << 20;

// How to talk to a server beyond its address, named after the fields of Prometheus's
// http_config. Secrets held here (token, password, header values) never appear in error texts.
struct Connection {
  std::string bearer;                // token sent as "Authorization: Bearer <token>"
  std::string bearerFile;            // file holding that token, read for each request
  std::string user;                  // "user:password" for basic authentication
  std::vector<std::string> headers;  // extra "Name: value" headers
  TlsOptions tls;
  size_t bodySizeLimit = kDefaultBodySizeLimit;  // 0: none
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // After a failed request: the server was not reached, or it closed or reset the connection
  // (or stayed silent) before a whole answer head. Not set when the address, a name lookup,
  // a proxy or the TLS settings failed.
  bool unanswered = false;
};

// Takes the body of the final answer as it arrives, in place of HttpResponse::body: gets the
// answer's status code and its body as a byte source, and returns false with a read error of
// that source in `err`.
using BodyConsumer = std::function<bool(int status, ByteSource& body, std::string* err)>;

// The error of a connection setting that can never work (conflicting credentials, a malformed
// header, an unreadable bearer file, a certificate without its key).
verdict::Error CheckConnection(const Connection& conn);

// Sends a GET for `url`, following up to `maxRedirects` redirects. Credentials and extra
// headers go to the address's own host only, never to another host a redirect leads to.
// Transport failures come back as `Get "<url>": <reason>`; a bad option of `conn` as its own
// text. With `consumer`, the final answer's body goes to it and `out` gets only the status.
verdict::Error HttpGet(const Url& url, int maxRedirects, HttpResponse* out,
                       const Connection& conn = {}, const BodyConsumer* consumer = nullptr);

using EnvLookup = std::function<const char*(const char*)>;

// The proxy for a request to `target` from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
// NO_PROXY/no_proxy (upper case first). Loopback hosts are always reached directly.
std::pair<std::optional<Url>, verdict::Error> ProxyFor(const Url& target, const EnvLookup& env);

}  // namespace skyprobe::helper
