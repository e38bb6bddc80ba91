#include "tessel-worker/results/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessel {
namespace {

// Longest identifier part: with ":" + 13 hex digits of start mark (microseconds until 2112) +
// "-" + a pid in hex (6 digits at most on Linux) + ":" + a 64-bit counter (20 digits) the id
// stays within 63 bytes.
constexpr size_t kMaxIdentifierPart = 63 - 1 - 13 - 1 - 6 - 1 - 20;

std::atomic<uint64_t>& startMark() {
  static std::atomic<uint64_t> mark{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())};
  return mark;
}

std::atomic<uint64_t> sequence{0};

bool plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != ':'; }

const std::string& hostName() {
  static const std::string host = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("unknown");
    return std::string(buf);
  }();
  return host;
}

// The identifier part of the last identifier stamped on this thread: the same one, nearly always.
const std::string& cachedPart(const std::string& identifier) {
  thread_local std::string last, part;
  if (part.empty() || identifier != last) {
    last = identifier;
    part = uniqueIdPart(identifier);
  }
  return part;
}

}  // namespace

std::string uniqueIdPart(const std::string& identifier) {
  bool ok = !identifier.empty() && identifier.size() <= kMaxIdentifierPart;
  for (unsigned char c : identifier) ok = ok && plain(c);
  if (ok) return identifier;
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : identifier) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::string prefix;
  for (unsigned char c : identifier) {
    if (prefix.size() == kMaxIdentifierPart - 17) break;
    prefix.push_back(plain(c) ? static_cast<char>(c) : '_');
  }
  return prefix + "~" + fmt::format("{:016x}", h);
}

uint64_t resultStartMark() { return startMark().load(); }

void raiseResultStartMark(uint64_t atLeast) {
  uint64_t cur = startMark().load();
  while (cur < atLeast && !startMark().compare_exchange_weak(cur, atLeast)) {
  }
}

void stampResult(answer& result, const std::string& identifier) {
  result.mark = {startMark().load(), sequence.fetch_add(1) + 1};
  // The pid is read every time: a forked child must not repeat its parent's ids.
  result.uniqueId =
      fmt::format("{}:{:x}-{:x}:{}", cachedPart(identifier.empty() ? hostName() : identifier),
                  result.mark.start, ::getpid(), result.mark.seq);
}

std::string freshUniqueId() {
  answer a;
  stampResult(a, "");
  return a.uniqueId;
}

std::string duplicateUniqueId(const std::string& uniqueId) {
  std::string id = uniqueId;
  if (auto colon = id.rfind(':'); colon != std::string::npos) id[colon] = '/';
  return id;
}

Error newGearmanClient(const std::string& address, std::unique_ptr<GearmanClient>* out,
                       const std::shared_ptr<const gearman::TlsContext>& tls, int cancelFd) {
  gearman::Error e =
      GearmanClient::Connect("tcp", address, out, tls, gearman::kConnectTimeout, cancelFd);
  if (e) return Error(e.text());
  return Error();
}

bool refusedForContent(const gearman::Error& e) {
  return e.kind() == gearman::ErrorKind::kServer && e.text().rfind("QUEUE_ERROR", 0) != 0;
}

std::string resultQueueProblem(const std::string& name) {
  // A NUL would end the name on the wire and pass the rest off as the unique id.
  if (name.find('\0') != std::string::npos) return "result queue name contains a NUL byte";
  if (name.size() > kMaxResultQueueName) {
    return fmt::format("result queue name of {} bytes is longer than a job server takes ({})",
                       name.size(), kMaxResultQueueName);
  }
  return "";
}

Error submitBackgroundJob(GearmanClient& client, const std::string& function,
                          const std::string& unique, const std::string& payload, bool* refused) {
  gearman::Error e = client.SubmitBackground(function, unique, payload);
  if (refused) *refused = e && refusedForContent(e);
  if (e) return Error(e.text());
  return Error();
}

}  // namespace tessel
