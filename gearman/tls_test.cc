// TLS in the protocol library: the material a context refuses, and a worker and a client
// through a real haproxy (etc/haproxy-gearman.cfg) in front of a real gearmand: jobs, results,
// resumed sessions, deadlines on reads and writes, and stops that no handshake holds up.
#include "gearman/tls.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixtures/gearmand.h"
#include "fixtures/haproxy.h"
#include "fixtures/tls_certs.h"
#include "fixtures/tls_servers.h"
#include "gearman/client.h"
#include "gearman/stream.h"
#include "gearman/worker.h"
#include "test_util.h"

namespace gearman {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WaitFor;

const testutil::TestCertificates& Certs() { return testutil::TestCertificates::Shared(); }

TlsOptions Options(const std::string& cert, const std::string& key) {
  TlsOptions o;
  o.ca_pem = ReadFile(Certs().ca());
  o.cert_pem = cert.empty() ? "" : ReadFile(cert);
  o.key_pem = key.empty() ? "" : ReadFile(key);
  return o;
}

std::shared_ptr<const TlsContext> Context(TlsOptions o) {
  std::shared_ptr<const TlsContext> c;
  Error e = TlsContext::Create(o, &c);
  EXPECT_TRUE(e.ok()) << e.text();
  return c;
}

std::shared_ptr<const TlsContext> WorkerContext() {
  return Context(Options(Certs().cert(), Certs().key()));
}

TEST(TlsContextTest, RefusesMaterialItCannotUse) {
  ASSERT_TRUE(Certs().ok()) << Certs().why();
  const TlsOptions good = Options(Certs().cert(), Certs().key());
  struct Case {
    const char* what;
    std::function<void(TlsOptions&)> change;
    std::string error;
  } cases[] = {
      {"CA file without PEM", [](TlsOptions& o) { o.ca_pem = "not a certificate\n"; },
       "CA certificates: no PEM certificate in it"},
      {"certificate without PEM", [](TlsOptions& o) { o.cert_pem = o.key_pem; },
       "certificate: no PEM certificate in it"},
      {"key without PEM", [](TlsOptions& o) { o.key_pem = o.cert_pem; },
       "key: no PEM private key in it"},
      {"key under a passphrase", [](TlsOptions& o) { o.key_pem = ReadFile(Certs().lockedKey()); },
       "key: the key is protected by a passphrase; give it without one (nothing here can ask "
       "for it)"},
      {"key of another certificate",
       [](TlsOptions& o) { o.key_pem = ReadFile(Certs().strangerKey()); },
       "key: the key does not match the certificate of certificate"},
      {"certificate without its key", [](TlsOptions& o) { o.key_pem.clear(); },
       "certificate given without key"},
      {"key without its certificate", [](TlsOptions& o) { o.cert_pem.clear(); },
       "key given without certificate"},
  };
  for (const auto& c : cases) {
    TlsOptions o = good;
    c.change(o);
    std::shared_ptr<const TlsContext> ctx;
    Error e = TlsContext::Create(o, &ctx);
    EXPECT_EQ(e.text(), c.error) << c.what;
    EXPECT_EQ(e.kind(), ErrorKind::kUsage) << c.what;
    EXPECT_EQ(ctx, nullptr) << c.what;
  }

  // Equal material, equal fingerprint; a different name makes another.
  auto a = Context(good), b = Context(good);
  TlsOptions named = good;
  named.server_name = "gearman.test";
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fingerprint(), b->fingerprint());
  EXPECT_NE(a->fingerprint(), Context(named)->fingerprint());
}

using TlsLinkTest = testutil::TlsServersTest;

TEST_F(TlsLinkTest, JobsAndResultsPassAndReconnectsResumeTheSession) {
  auto tls = WorkerContext();
  const std::string payload("payload\0with a NUL", 18);
  ASSERT_EQ(gearmand_.Submit("tls_fn", payload), "");
  Worker w;
  std::promise<std::string> seen;
  ASSERT_TRUE(w.AddFunc("tls_fn", [&](Job& j) {
                 seen.set_value(j.workload());
                 return JobResult{"OK", {}};
               }).ok());
  ASSERT_TRUE(w.AddServer("tcp", proxy_.address()).ok());
  w.set_tls(tls);
  ASSERT_TRUE(w.Ready().ok());
  std::thread work([&] { w.Work(); });
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), payload);
  // Answered over TLS: the job server no longer holds it.
  EXPECT_TRUE(WaitFor([&] { return gearmand_.Status("tls_fn").total == 0; }));
  w.Close();
  work.join();

  // Results go the other way, each client on a connection of its own: the first handshake is
  // a full one, the ones after it resume its session.
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<Client> c;
    Error e = Client::Connect("tcp", proxy_.address(), &c, tls);
    ASSERT_TRUE(e.ok()) << e.text();
    e = c->SubmitBackground("tls_results", "u" + std::to_string(i), "result " + std::to_string(i));
    ASSERT_TRUE(e.ok()) << e.text();
  }
  EXPECT_EQ(gearmand_.Take("tls_results", 3),
            (std::vector<std::string>{"result 0", "result 1", "result 2"}));
  EXPECT_EQ(tls->handshakes(), 4u);
  EXPECT_GE(tls->resumed(), 2u) << "a reconnect made a full handshake";
}

TEST_F(TlsLinkTest, ReadsAndWritesKeepTheirDeadlines) {
  auto tls = WorkerContext();
  std::unique_ptr<Client> c;
  ASSERT_TRUE(Client::Connect("tcp", proxy_.address(), &c, tls).ok());
  proxy_.Pause();
  // No acknowledgement: lost within the acknowledgement time, not when the server returns.
  auto start = std::chrono::steady_clock::now();
  Error e = c->SubmitBackground("tls_results", "u1", "small");
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.text();
  EXPECT_EQ(e.text(), kLostConnection);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A write nobody takes: more than the socket buffers hold, at a rate that allows a second.
  std::unique_ptr<Client> big;
  proxy_.Resume();
  ASSERT_TRUE(Client::Connect("tcp", proxy_.address(), &big, tls).ok());
  proxy_.Pause();
  big->set_min_rate(size_t{1} << 30);
  start = std::chrono::steady_clock::now();
  e = big->SubmitBackground("tls_results", "u2", std::string(48 << 20, 'x'));
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.text();
  EXPECT_EQ(e.text().rfind("write: timed out, ", 0), 0u) << e.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  proxy_.Resume();
}

// A server that takes the connection and never answers the handshake.
class SilentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().ok()) << Certs().why();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  int port_ = 0;
  int fd_ = testutil::ListenLoopback(port_);
};

TEST_F(SilentServerTest, AHandshakeEndsAtItsLimitOrAtAStop) {
  // The limit of its own when the dial has none.
  TlsOptions o = Options(Certs().cert(), Certs().key());
  o.handshake_timeout = 300ms;
  std::unique_ptr<Client> c;
  auto start = std::chrono::steady_clock::now();
  Error e = Client::Connect("tcp", address(), &c, Context(o));
  EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.text();
  EXPECT_EQ(e.text(), address() +
                          ": tls handshake: no answer within the time limit (a plain Gearman "
                          "port?)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(::accept(fd_, nullptr, nullptr));

  // A worker's Close does not wait for the handshake of its Ready (whose limit here is a
  // minute).
  o.handshake_timeout = 60s;
  Worker w;
  ASSERT_TRUE(w.AddFunc("tls_fn", [](Job&) { return JobResult{"OK", {}}; }).ok());
  ASSERT_TRUE(w.AddServer("tcp", address()).ok());
  w.set_tls(Context(o));
  auto ready = std::async(std::launch::async, [&] { return w.Ready(); });
  // The handshake has begun once its first message has come.
  pollfd listener{fd_, POLLIN, 0};
  ASSERT_EQ(::poll(&listener, 1, 10000), 1);
  int conn = ::accept(fd_, nullptr, nullptr);
  pollfd hello{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&hello, 1, 10000), 1);
  start = std::chrono::steady_clock::now();
  w.Close();
  ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
  Error r = ready.get();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.text(), "tls handshake cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(conn);
}

}  // namespace
}  // namespace gearman
