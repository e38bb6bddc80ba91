/*
 * Sends up to two requests, health first and readiness second, and ends the process at the first
 * answer that is not 200, with its status and first body line as the message. A request that fails
 * outright is returned to the caller as an error instead.
 */
#include "skyprobe/mode/health.h"

#include <chrono>
#include <string>

#include "skyprobe/helper/prometheus.h"
#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/States.h"

namespace skyprobe::mode {
namespace {

// "HTTP 503: <first line of the body>", the body's line cut to a readable length.
std::string answerText(const helper::HttpResponse& r) {
  std::string text = "HTTP " + std::to_string(r.status);
  std::string_view body(r.body);
  // Without a line break the whole body is kept; a body that starts with one leaves nothing, and
  // the text is just "HTTP 503".
  body = body.substr(0, body.find_first_of("\r\n"));
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.remove_suffix(1);
  if (body.size() > 200) body = body.substr(0, 200);
  if (!body.empty()) text += ": " + std::string(body);
  return text;
}

}  // namespace

verdict::Error Health(std::string_view address, const helper::Connection& conn) {
  auto [healthyUrl, err] = helper::EndpointUrl(address, "/-/healthy");
  if (err) return err;
  auto [readyUrl, rerr] = helper::EndpointUrl(address, "/-/ready");
  if (rerr) return rerr;
  auto start = std::chrono::steady_clock::now();
  // Must run before each Exit, which does not return. When the first answer is not 200, the
  // duration covers that one request; otherwise it covers both.
  auto elapsed = [&] {
    verdict::NewPerformanceData(
        "duration", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
        .Unit("s")
        .Min(0);
  };
  auto [healthy, herr] = helper::DoAPIRequestWithStatus(healthyUrl, conn);
  if (herr) return herr;
  if (healthy.status != 200) {
    elapsed();
    verdict::Exit(verdict::Critical, "Not healthy: " + answerText(healthy));
  }
  auto [ready, yerr] = helper::DoAPIRequestWithStatus(readyUrl, conn);
  if (yerr) return yerr;
  elapsed();
  if (ready.status != 200) {
    verdict::Exit(verdict::Warning, "Healthy but not ready: " + answerText(ready));
  }
  verdict::Exit(verdict::OK, "Healthy and ready");
}

}  // namespace skyprobe::mode
