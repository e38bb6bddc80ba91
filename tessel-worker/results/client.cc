#include "tessel-worker/results/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessel {
namespace {

// Longest host part: with ":" + a pid (7 digits at most on Linux) + ":" + a 64-bit counter
// (20 digits) the id stays within 63 bytes.
constexpr size_t kMaxHostPart = 63 - 1 - 7 - 1 - 20;

std::atomic<uint64_t>& counter() {
  // Seeded from the clock, so a restarted process does not begin where an earlier one began.
  static std::atomic<uint64_t> c{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())};
  return c;
}

const std::string& hostPart() {
  static const std::string host = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("unknown");
    return uniqueIdHostPart(buf);
  }();
  return host;
}

}  // namespace

std::string uniqueIdHostPart(const std::string& host) {
  if (host.size() <= kMaxHostPart) return host;
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char ch : host) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return host.substr(0, kMaxHostPart - 17) + "~" + fmt::format("{:016x}", h);
}

std::string nextUniqueId() {
  // The pid is read every time: a forked child must not repeat its parent's ids.
  return fmt::format("{}:{}:{}", hostPart(), ::getpid(), counter().fetch_add(1) + 1);
}

Error newGearmanClient(const std::string& address, std::unique_ptr<GearmanClient>* out,
                       const std::shared_ptr<const gearman::TlsContext>& tls, int cancelFd) {
  gearman::Error e =
      GearmanClient::Connect("tcp", address, out, tls, gearman::kConnectTimeout, cancelFd);
  if (e) return Error(e.text());
  return Error();
}

Error submitBackgroundJob(GearmanClient& client, const std::string& function,
                          const std::string& payload) {
  gearman::Error e = client.SubmitBackground(function, nextUniqueId(), payload);
  if (e) return Error(e.text());
  return Error();
}

}  // namespace tessel
