/*
 * Sends queries to a Prometheus HTTP API and judges how old the returned data is. NewAPIClientV1
 * turns an address into a client; its Query builds the request with QueryUrl and has the answer
 * decoded into the caller's visitor while it arrives. The DoAPIRequest functions instead fetch a
 * whole body from a ready URL, such as one made by EndpointUrl. The freshness checks are separate
 * from the requests and take their limit from the global `freshness`.
 */
#include "skyprobe/helper/prometheus.h"

#include <time.h>

#include <cstdio>

#include "skyprobe/helper/bound.h"
#include "verdict/Exit.h"
#include "verdict/States.h"

namespace skyprobe::helper {

// Limit in seconds; 0 turns the checks off. It is a plain global without a lock, so set it before
// other threads run checks.
int64_t freshness = 300;

namespace {
constexpr int kMaxRedirects = 10;
}

// Writes local time with its offset from UTC, and a fraction only when there is one.
std::string FormatRFC3339(std::chrono::system_clock::time_point ts) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(ts.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.25 s splits into 0 and
  // -250000000, and becomes second -1 with 750000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm local;
  ::localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    // Padding to nine digits keeps leading zeros significant: 5000000 ns becomes 005000000 and,
    // once the trailing zeros go, ".005".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already stored, and a negative offset would put a minus into both parts. For
    // -12600 this gives -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Url APIClient::QueryUrl(std::string_view query, std::chrono::system_clock::time_point ts) const {
  Url u = endpoint_;
  u.path = JoinPath(endpoint_.path, "/api/v1/query");
  // The address's own parameters are kept, except the two this request sets; all of them
  // go out ordered by name.
  auto params = ParseQuery(u.rawQuery);
  // Removes every occurrence, so an address that already carries `query` or `time` cannot send a
  // second one.
  std::erase_if(params, [](const auto& p) { return p.first == "query" || p.first == "time"; });
  params.emplace_back("query", std::string(query));
  params.emplace_back("time", FormatRFC3339(ts));
  u.rawQuery = EncodeQuery(std::move(params));
  u.forceQuery = false;
  u.fragment.clear();
  return u;
}

// Failures of the exchange get the prefix "client_error: "; errors found in the answer itself are
// returned as the decoder left them in `decoded`.
verdict::Error APIClient::Query(std::string_view query, std::chrono::system_clock::time_point ts,
                                ValueType* type, ResultVisitor& visitor) const {
  *type = ValueType::None;
  // The answer is decoded while it arrives.
  verdict::Error decoded;
  BodyConsumer decode = [&](int status, ByteSource& body, std::string* err) {
    return DecodeQueryAnswerStream(status, body, type, visitor, &decoded, err, AnswerBound(conn_));
  };
  HttpResponse resp;
  if (auto err = HttpGet(QueryUrl(query, ts), kMaxRedirects, &resp, conn_, &decode)) {
    *type = ValueType::None;
    return verdict::Error("client_error: " + err.text());
  }
  return decoded;
}

// Trailing slashes are dropped from the path, so "/prom//" is stored as "/prom". On a bad address
// the pointer is null.
std::pair<std::unique_ptr<APIClient>, verdict::Error> NewAPIClientV1(std::string_view address,
                                                                     const Connection& conn) {
  auto [u, err] = ParseUrl(address);
  if (err) return {nullptr, err};
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  return {std::make_unique<APIClient>(std::move(u), conn), verdict::Error{}};
}

// Returns the body alone; callers that need the status code use DoAPIRequestWithStatus.
std::pair<std::string, verdict::Error> DoAPIRequest(const std::string& url,
                                                    const Connection& conn) {
  auto [u, err] = ParseUrl(url);
  if (err) return {"", err};
  auto [resp, herr] = DoAPIRequestWithStatus(u, conn);
  if (herr) return {"", herr};
  return {std::move(resp.body), verdict::Error{}};
}

std::pair<HttpResponse, verdict::Error> DoAPIRequestWithStatus(const Url& url,
                                                               const Connection& conn) {
  HttpResponse resp;
  verdict::Error err = HttpGet(url, kMaxRedirects, &resp, conn);
  // The response is returned even beside an error, so check the error first.
  return {std::move(resp), err};
}

// Unlike QueryUrl, this leaves the address's own parameters exactly as they are.
std::pair<Url, verdict::Error> EndpointUrl(std::string_view address, std::string_view apiPath) {
  auto [u, err] = ParseUrl(address);
  if (err) return {Url{}, err};
  u.path = JoinPath(u.path, apiPath);
  u.fragment.clear();
  return {std::move(u), verdict::Error{}};
}

std::optional<int64_t> FreshnessExcess(std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::time_point point, int64_t limit) {
  if (limit == 0) return std::nullopt;
  std::chrono::duration<double> age = now - point;
  // With a limit of 300, an age of 300.9 s counts as 300 and passes, while 301 s gives an excess
  // of 1.
  auto whole = static_cast<int64_t>(age.count());  // truncates toward zero
  if (whole > limit) return whole - limit;
  return std::nullopt;
}

std::string FreshnessMessage(int64_t excess) {
  return "One of the scraped data exceed the freshness by " + std::to_string(excess) + "s";
}

// Reports Unknown when the point is too old; otherwise it returns without any effect.
void CheckTimeFreshness(std::chrono::system_clock::time_point point) {
  auto excess = FreshnessExcess(std::chrono::system_clock::now(), point, freshness);
  if (!excess) return;
  verdict::Exit(verdict::Unknown, FreshnessMessage(*excess));
}

namespace {

std::chrono::system_clock::time_point timestampPoint(int64_t timestampMs) {
  // Beyond about 285 years from 1970 the nanosecond clock would overflow; such stamps are
  // judged as if at that bound, which keeps far-future data fresh and far-past data stale.
  constexpr int64_t kBound = 9'000'000'000'000;
  if (timestampMs > kBound) timestampMs = kBound;
  if (timestampMs < -kBound) timestampMs = -kBound;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(timestampMs));
}

}  // namespace

// Takes `now` from the caller and returns the excess, leaving the reporting to the caller;
// CheckTimestampFreshness reads the clock and reports by itself.
std::optional<int64_t> TimestampFreshnessExcess(std::chrono::system_clock::time_point now,
                                                int64_t timestampMs) {
  return FreshnessExcess(now, timestampPoint(timestampMs), freshness);
}

void CheckTimestampFreshness(int64_t timestampMs) {
  CheckTimeFreshness(timestampPoint(timestampMs));
}

}  // namespace skyprobe::helper
