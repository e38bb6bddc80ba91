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
  auto elapsed = [&] {
    verdict::NewPerformanceData(
        "duration", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
        .Unit("s")
        .Min(0);
  };
  // Whatever the endpoint, a server that does not answer is down; a request the server turns
  // down (4xx: credentials, path) or that fails on our side tells nothing about its health.
  auto ask = [&](const helper::Url& url, std::string_view what) -> helper::HttpResponse {
    auto [resp, herr] = helper::DoAPIRequestWithStatus(url, conn);
    if (herr && resp.unanswered) {
      elapsed();
      verdict::Exit(verdict::Critical, "Not answering: " + herr.text());
    }
    verdict::ExitOnError(herr);
    if (resp.status / 100 == 4) {
      elapsed();
      verdict::Exit(verdict::Unknown,
                    "Cannot tell whether " + std::string(what) + ": " + answerText(resp));
    }
    return std::move(resp);
  };
  helper::HttpResponse healthy = ask(healthyUrl, "healthy");
  if (healthy.status != 200) {
    elapsed();
    verdict::Exit(verdict::Critical, "Not healthy: " + answerText(healthy));
  }
  helper::HttpResponse ready = ask(readyUrl, "ready");
  elapsed();
  if (ready.status != 200) {
    verdict::Exit(verdict::Warning, "Healthy but not ready: " + answerText(ready));
  }
  verdict::Exit(verdict::OK, "Healthy and ready");
}

}  // namespace skyprobe::mode
