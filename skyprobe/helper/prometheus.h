// Access to one Prometheus server over its HTTP API: the query client, the plain GET used for
// the targets list, and the freshness check of returned timestamps. Used from the plugin's
// single main flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "skyprobe/helper/http.h"
#include "skyprobe/helper/model.h"
#include "skyprobe/helper/url.h"
#include "verdict/Error.h"

namespace skyprobe::helper {

// Freshness limit in seconds for returned data (flag `f`); 0 disables the check.
extern int64_t freshness;

// Client of the v1 query API at one endpoint.
class APIClient {
 public:
  APIClient(Url endpoint, Connection conn)
      : endpoint_(std::move(endpoint)), conn_(std::move(conn)) {}

  // The instant query evaluated at `ts`, as a GET of <endpoint path>/api/v1/query, handing the
  // values to `visitor` while the answer is decoded (see DecodeQueryAnswer) and the result's
  // kind to `type`.
  verdict::Error Query(std::string_view query, std::chrono::system_clock::time_point ts,
                       ValueType* type, ResultVisitor& visitor) const;

  // The URL that Query requests.
  Url QueryUrl(std::string_view query, std::chrono::system_clock::time_point ts) const;

 private:
  Url endpoint_;
  Connection conn_;
};

// Parses the address (its trailing "/" removed from the path); sends nothing yet.
std::pair<std::unique_ptr<APIClient>, verdict::Error> NewAPIClientV1(std::string_view address,
                                                                     const Connection& conn = {});

// One GET of `url`, following up to 10 redirects; the whole body of any answer.
std::pair<std::string, verdict::Error> DoAPIRequest(const std::string& url,
                                                    const Connection& conn = {});

// The same with the answer's status code, for callers that judge it; on a failure the
// response says whether the server answered at all.
std::pair<HttpResponse, verdict::Error> DoAPIRequestWithStatus(const Url& url,
                                                               const Connection& conn);

// <address path>/<api path> with the address's query kept.
std::pair<Url, verdict::Error> EndpointUrl(std::string_view address, std::string_view apiPath);

// `ts` in RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local
// zone offset ("Z" for UTC).
std::string FormatRFC3339(std::chrono::system_clock::time_point ts);

// The excess in whole seconds when data stamped `point` is older than `limit` seconds at
// `now`; nothing when fresh enough or when `limit` is 0.
std::optional<int64_t> FreshnessExcess(std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::time_point point, int64_t limit);

// FreshnessExcess for a timestamp in milliseconds since the Unix epoch, with the limit of
// flag `f`.
std::optional<int64_t> TimestampFreshnessExcess(std::chrono::system_clock::time_point now,
                                                int64_t timestampMs);

// The message a run ends with when data is `excess` seconds too old.
std::string FreshnessMessage(int64_t excess);

// Ends the run as Unknown when data stamped `point` is too old; returns otherwise.
void CheckTimeFreshness(std::chrono::system_clock::time_point point);

// The same for a timestamp in milliseconds since the Unix epoch.
void CheckTimestampFreshness(int64_t timestampMs);

}  // namespace skyprobe::helper
