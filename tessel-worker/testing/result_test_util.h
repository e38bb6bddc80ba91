// Test helpers for the result senders: a settings record pointing at given job servers, answers
// that tell themselves apart, and an address where nothing listens. What reached a job server's
// queue is read back with testutil::TakeResults (fixtures/check_jobs.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/job/answer.h"
#include "test_util.h"

namespace tessel {

inline std::shared_ptr<configurationStruct> senderConfig(std::vector<std::string> servers) {
  auto c = std::make_shared<configurationStruct>();
  setDefaultValues(*c);
  c->server = std::move(servers);
  c->encryption = false;
  return c;
}

inline answer testAnswer(const std::string& host, const std::string& queue) {
  answer a;
  a.hostName = host;
  a.serviceDescription = "svc";
  a.startTime = 1700000000;
  a.finishTime = 1700000001;
  a.returnCode = 2;
  a.source = "Tessel Worker @ test";
  a.output = "CRITICAL - x=1";
  a.resultQueue = queue;
  a.active = "active";
  return a;
}

inline std::string deadAddress() { return "127.0.0.1:" + std::to_string(testutil::FreePort()); }

}  // namespace tessel
