#include "gearman/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/gearmand.h"
#include "test_util.h"

namespace gearman {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testutil::Gearmand;

TEST(ClientTest, SubmissionsReachAnIndependentWorkerWithTheExactPayload) {
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  const std::string payloads[] = {"type=active\nhost_name=h\0x\n"s, std::string(70000, 'p')};
  int n = 0;
  for (const auto& p : payloads) {
    std::string handle;
    Error e = c->SubmitBackground("tc_results", "id-" + std::to_string(n++), p, &handle);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(handle.rfind("H:", 0), 0u) << handle;
  }
  EXPECT_EQ(g.Status("tc_results").total, 2);
  // `gearman -w` without a command writes each workload to its standard output.
  for (const auto& p : payloads) {
    auto r = testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-w",
                            "-f", "tc_results", "-c", "1"},
                           "", 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, p);
  }
}

TEST(ClientTest, ServerErrorsKeepTheConnectionUsable) {
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  Error e = c->SubmitBackground("tc_err", std::string(80, 'u'), "x");
  EXPECT_EQ(e.kind(), ErrorKind::kServer);
  EXPECT_EQ(e.text(), "ARGUMENT_TOO_LARGE: Unique value too large");
  e = c->SubmitBackground("tc_err", "fine", "x");
  EXPECT_TRUE(e.ok()) << e.text();
}

TEST(ClientTest, SameUniqueIdWhileQueuedIsMergedByTheServer) {
  // The reason callers must choose distinct ids: a repeated one silently loses a job.
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  std::string h1, h2;
  ASSERT_TRUE(c->SubmitBackground("tc_merge", "same", "one", &h1).ok());
  ASSERT_TRUE(c->SubmitBackground("tc_merge", "same", "two", &h2).ok());
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(g.Status("tc_merge").total, 1);
}

TEST(ClientTest, ConnectFailuresAndSilentServers) {
  std::unique_ptr<Client> c;
  Error e = Client::Connect("tcp", "127.0.0.1:" + std::to_string(testutil::FreePort()), &c);
  EXPECT_EQ(e.kind(), ErrorKind::kNetwork);
  EXPECT_NE(e.text().find("Connection refused"), std::string::npos) << e.text();
  EXPECT_EQ(Client::Connect("tcp", "no-port", &c).kind(), ErrorKind::kUsage);

  // A listener that accepts (through the backlog) and never answers.
  int port = 0;
  int lfd = testutil::ListenLoopback(port, 4);
  ASSERT_GE(lfd, 0);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Client::Connect("tcp", addr, &c).ok());
  c->set_ack_timeout(100ms);
  e = c->SubmitBackground("f", "u", "w");
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
  EXPECT_EQ(e.text(), "Lost connection with Gearmand");
  // The connection is not trusted after a lost answer.
  EXPECT_EQ(c->SubmitBackground("f", "u2", "w").kind(), ErrorKind::kUsage);
  ::close(lfd);
}

TEST(ClientTest, ServerGoneIsLostConnection) {
  Gearmand g;
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", g.address(), &c).ok());
  g.Kill();
  Error e = c->SubmitBackground("f", "u", "w");
  EXPECT_FALSE(e.ok());
  // Either the write fails or the answer never comes; both are connection errors.
  EXPECT_NE(e.kind(), ErrorKind::kServer) << e.text();
}

}  // namespace
}  // namespace gearman
