// The restart decision of a reload.
#include "tessel-worker/pool/reload.h"

#include <gtest/gtest.h>

#include <functional>

#include "gearman/tls.h"

namespace tessel {
namespace {

TEST(Reload, RestartDecision) {
  configurationStruct base;
  base.server = {"a:4730", "b:4730"};
  base.dupserver = {"d:4730"};
  base.hostgroups = {"g1", "g2"};
  base.servicegroups = {"s1"};
  base.hosts = true;
  base.key = "secret";
  struct Case {
    const char* what;
    std::function<void(configurationStruct&)> change;
    bool restart;
  } cases[] = {
      {"nothing", [](auto&) {}, false},
      {"server added", [](auto& c) { c.server.push_back("c:4730"); }, true},
      {"server order", [](auto& c) { std::swap(c.server[0], c.server[1]); }, true},
      {"dupserver", [](auto& c) { c.dupserver.clear(); }, true},
      {"backlog", [](auto& c) { c.dupServerBacklogQueueSize = 7; }, true},
      {"hosts", [](auto& c) { c.hosts = false; }, true},
      {"services", [](auto& c) { c.services = true; }, true},
      {"hostgroups order", [](auto& c) { std::swap(c.hostgroups[0], c.hostgroups[1]); }, true},
      {"servicegroups", [](auto& c) { c.servicegroups.push_back("s2"); }, true},
      {"eventhandler", [](auto& c) { c.eventhandler = true; }, true},
      {"notifications", [](auto& c) { c.notifications = true; }, true},
      {"encryption", [](auto& c) { c.encryption = true; }, true},
      {"key", [](auto& c) { c.key = "other"; }, true},
      {"keyfile", [](auto& c) { c.keyfile = "/k"; }, true},
      {"max-worker", [](auto& c) { c.maxWorker = 99; }, false},
      {"min-worker", [](auto& c) { c.minWorker = 9; }, false},
      {"debug and log",
       [](auto& c) {
         c.debug = 2;
         c.logfile = "/x";
       },
       false},
      {"prometheus", [](auto& c) { c.prometheusServer = ":9999"; }, false},
      {"job timeout", [](auto& c) { c.jobTimeout = 5; }, false},
      {"identifier", [](auto& c) { c.identifier = "other"; }, false},
  };
  for (const auto& c : cases) {
    configurationStruct next = base;
    c.change(next);
    EXPECT_EQ(needsRestart(base, next), c.restart) << c.what;
  }
}

TEST(Reload, RestartsForOtherTlsMaterialOnly) {
  // Contexts on the system's CAs, without files: one per server name.
  auto context = [](const std::string& name) {
    gearman::TlsOptions o;
    o.server_name = name;
    std::shared_ptr<const gearman::TlsContext> c;
    EXPECT_TRUE(gearman::TlsContext::Create(o, &c).ok());
    return c;
  };
  configurationStruct plain, tls, same, renamed;
  tls.tlsContext = context("gearman.test");
  same.tlsContext = context("gearman.test");  // the same files read again
  renamed.tlsContext = context("other.test");
  EXPECT_TRUE(needsRestart(plain, tls));
  EXPECT_TRUE(needsRestart(tls, plain));
  EXPECT_FALSE(needsRestart(tls, same));
  EXPECT_TRUE(needsRestart(tls, renamed));
}

}  // namespace
}  // namespace tessel
