// Test helpers for the result senders: a settings record pointing at given job servers, answers
// that tell themselves apart, and reading back what reached a job server's queue with the
// `gearman -w` command-line worker (an independent implementation of the protocol).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/gearmand.h"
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

inline std::string base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return "<not base64: " + in + ">";
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts the "=" fill as zero bytes.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) out.pop_back();
  return out;
}

// Takes `n` jobs of `queue` from the server, one `gearman -w -c 1` each, in queue order, and
// returns their decoded payloads.
inline std::vector<std::string> collectResults(const testutil::Gearmand& g,
                                               const std::string& queue, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto r = testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-w",
                            "-f", queue, "-c", "1"},
                           "", std::chrono::seconds(20));
    if (r.exit_code != 0) break;
    out.push_back(base64Decode(r.out));
  }
  return out;
}

}  // namespace tessel
