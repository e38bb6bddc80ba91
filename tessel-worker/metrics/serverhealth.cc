#include "tessel-worker/metrics/serverhealth.h"

#include <prometheus/family.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/prometheus.h"

namespace tessel {
namespace {

struct Families {
  prometheus::Family<prometheus::Gauge>* up = nullptr;
  prometheus::Family<prometheus::Gauge>* backlog = nullptr;
  prometheus::Family<prometheus::Counter>* dropped = nullptr;
};

Families& families() {
  static Families f;
  return f;
}

struct Entry {
  enum class State { kUnknown, kUp, kDown } state = State::kUnknown;
  prometheus::Gauge* up = nullptr;  // from the first report on
  double droppedAtDown = 0;         // a duplicate server's dropped copies when it went down
};

struct Table {
  std::mutex mu;
  std::map<std::pair<ServerRole, std::string>, Entry> entries;  // guarded by mu
};

Table& table() {
  static auto* t = new Table;  // used by threads that outlive main
  return *t;
}

// The entry of a server, with its up gauge; mu held.
Entry& entryLocked(Table& t, ServerRole role, const std::string& address) {
  Entry& e = t.entries[{role, address}];
  if (!e.up && families().up) {
    e.up = &families().up->Add({{"server", validUtf8(address)}, {"role", roleName(role)}});
  }
  return e;
}

double droppedSoFar(const std::string& address) {
  auto* c = dupServerSeries(address).dropped;
  return c ? c->Value() : 0;
}

void noteServerUp(ServerRole role, const std::string& address) {
  registerMetrics();
  auto& t = table();
  std::lock_guard lock(t.mu);
  Entry& e = entryLocked(t, role, address);
  if (e.up) e.up->Set(1);
  const auto was = e.state;
  e.state = Entry::State::kUp;
  if (was != Entry::State::kDown) return;
  if (role == ServerRole::kJob) {
    LOG_INFO("job server %s answers again", address);
  } else {
    LOG_INFO("duplicate server %s takes copies again (copies dropped meanwhile: %d)", address,
             static_cast<int64_t>(droppedSoFar(address) - e.droppedAtDown));
  }
}

void noteServerDown(ServerRole role, const std::string& address, const std::string& cause,
                    bool told) {
  registerMetrics();
  auto& t = table();
  std::lock_guard lock(t.mu);
  Entry& e = entryLocked(t, role, address);
  if (e.up) e.up->Set(0);
  if (e.state == Entry::State::kDown) return;
  e.state = Entry::State::kDown;
  if (role == ServerRole::kJob) {
    if (!told) LOG_WARN("job server %s does not answer: %s", address, cause);
  } else {
    e.droppedAtDown = droppedSoFar(address);
    LOG_WARN("duplicate server %s cannot take copies: %s", address, cause);
  }
}

}  // namespace

const char* roleName(ServerRole role) { return role == ServerRole::kJob ? "job" : "dup"; }

void registerServerHealthMetrics() {
  auto& f = families();
  f.up = registerFamily(prometheus::BuildGauge()
                            .Name("tesselworker_jobserver_up")
                            .Help("1 while the last probe or connection to the job server "
                                  "succeeded, else 0 (role job: job intake and results, role "
                                  "dup: duplicate results)"));
  f.backlog = registerFamily(prometheus::BuildGauge()
                                 .Name("tesselworker_dupserver_backlog_length")
                                 .Help("result copies waiting for a duplicate server"));
  f.dropped = registerFamily(
      prometheus::BuildCounter()
          .Name("tesselworker_dupserver_dropped_total")
          .Help("result copies dropped for a duplicate server (backlog full, or left in it when "
                "its sender ended)"));
}

void noteServerStatus(ServerRole role, const std::string& address, const std::string& error,
                      bool told) {
  if (error.empty()) {
    noteServerUp(role, address);
  } else {
    noteServerDown(role, address, error, told);
  }
}

void keepServers(ServerRole role, const std::vector<std::string>& addresses) {
  registerMetrics();
  auto& t = table();
  {
    std::lock_guard lock(t.mu);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
      const bool kept = it->first.first != role || std::find(addresses.begin(), addresses.end(),
                                                             it->first.second) != addresses.end();
      if (kept) {
        ++it;
        continue;
      }
      if (it->second.up && families().up) families().up->Remove(it->second.up);
      it = t.entries.erase(it);
    }
  }
  if (role == ServerRole::kDup) {
    for (const auto& a : addresses) dupServerSeries(a);
  }
}

DupServerSeries dupServerSeries(const std::string& address) {
  registerMetrics();
  const auto& f = families();
  const prometheus::Labels labels{{"server", validUtf8(address)}};
  DupServerSeries s;
  if (f.backlog) s.backlog = &f.backlog->Add(labels);
  if (f.dropped) s.dropped = &f.dropped->Add(labels);
  return s;
}

}  // namespace tessel
