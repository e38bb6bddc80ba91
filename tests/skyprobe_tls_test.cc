// The plugin over https against a real Prometheus serving a self-signed certificate: the
// certificate is refused unless trusted through SSL_CERT_FILE, names and addresses are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fixtures/prometheus.h"
#include "fixtures/skyprobe_run.h"
#include "test_util.h"

namespace {

using ::testing::StartsWith;
using testutil::PrometheusServer;
using testutil::RunResult;

using testutil::Skyprobe;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    cert_ = dir_->File("cert.pem");
    otherCert_ = dir_->File("other.pem");
    RunResult gen =
        testutil::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       dir_->File("key.pem"), "-out", cert_, "-days", "2", "-subj", "/CN=localhost",
                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    RunResult other =
        testutil::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       dir_->File("other-key.pem"), "-out", otherCert_, "-days", "2", "-subj",
                       "/CN=elsewhere", "-addext", "subjectAltName=DNS:elsewhere"});
    if (gen.exit_code != 0 || other.exit_code != 0) return;
    server_ = new PrometheusServer("", "", cert_, dir_->File("key.pem"));
    ready_ = server_->WaitReady() && server_->WaitTargets("\"health\":\"up\"");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << (server_ ? server_->log() : "no certificate"); }

  static testutil::TempDir* dir_;
  static std::string cert_, otherCert_;
  static PrometheusServer* server_;
  static bool ready_;
};
testutil::TempDir* TlsTest::dir_ = nullptr;
std::string TlsTest::cert_, TlsTest::otherCert_;
PrometheusServer* TlsTest::server_ = nullptr;
bool TlsTest::ready_ = false;

TEST_F(TlsTest, TrustedCertificateByAddressAndName) {
  std::string port = std::to_string(server_->port());
  for (const std::string& address : {"https://127.0.0.1:" + port, "https://localhost:" + port}) {
    RunResult r = Skyprobe({"mode", "query", "--address", address, "-q", "vector(1)"},
                           {"SSL_CERT_FILE=" + cert_});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "OK - Query: 'vector(1)'|'{}'=1;;;; \n");
  }
  RunResult ping =
      Skyprobe({"mode", "ping", "--address", server_->address()}, {"SSL_CERT_FILE=" + cert_});
  EXPECT_THAT(ping.out, StartsWith("OK - Version: "));
  RunResult th = Skyprobe({"mode", "targets_health", "--address", server_->address()},
                          {"SSL_CERT_FILE=" + cert_});
  EXPECT_THAT(th.out, StartsWith("OK - There are 1 healthy and 0 unhealthy targets|"));
}

TEST_F(TlsTest, UntrustedCertificateIsRefused) {
  struct Case {
    std::vector<std::string> env;
    std::string reason;
  } cases[] = {
      {{}, "self.signed certificate"},
      {{"SSL_CERT_FILE=" + otherCert_}, ".+"},
  };
  for (const Case& c : cases) {
    RunResult q = Skyprobe({"mode", "query", "--address", server_->address(), "-q", "up"}, c.env);
    EXPECT_EQ(q.exit_code, 3);
    EXPECT_TRUE(std::regex_match(
        q.out, std::regex("Unknown - client_error: Get \"https://127\\.0\\.0\\.1:\\d+/api/v1/"
                          "query\\?query=up&time=[^\"]+\": tls: failed to verify certificate: " +
                          c.reason + "\n")))
        << q.out;
    RunResult t = Skyprobe({"mode", "targets_health", "--address", server_->address()}, c.env);
    EXPECT_EQ(t.exit_code, 3);
    EXPECT_THAT(t.out, StartsWith("Unknown - Get \"" + server_->address() +
                                  "/api/v1/targets\": tls: failed to verify certificate: "));
  }
  // The certificate names localhost and 127.0.0.1, not this address.
  RunResult r = Skyprobe({"mode", "query", "--address",
                          "https://127.0.0.1:" + std::to_string(server_->port()), "-q", "up"},
                         {"SSL_CERT_FILE=" + otherCert_});
  EXPECT_EQ(r.exit_code, 3);
}

TEST_F(TlsTest, PlainHttpToTheTlsPort) {
  RunResult r = Skyprobe({"mode", "query", "--address",
                          "http://127.0.0.1:" + std::to_string(server_->port()), "-q", "up"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Unknown - "));
}

}  // namespace
