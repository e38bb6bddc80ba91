// The plugin over https against a real Prometheus whose certificate, from a CA made by the
// test, names localhost only, and which requires a client certificate from the same CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fixtures/prometheus.h"
#include "fixtures/skyprobe_run.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::PrometheusServer;
using testutil::RunResult;
using testutil::Skyprobe;

// The suite shares one certificate set and one server through static members, since starting the
// server and waiting for its target is done once for the suite. The tests only read this state, so
// they can run in any order.
class TlsTest : public ::testing::Test {
 protected:
  // Returns true only on exit code 0, so calls can be chained with && and stop at the first
  // failure.
  static bool Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv).exit_code == 0;
  }

  // A key and a certificate for `cn` signed by the test's CA, with `san` when given.
  static bool Issue(const std::string& name, const std::string& cn, const std::string& san) {
    // The extension file is written even when `san` is empty, because -extfile is passed below
    // either way. For the server it holds "subjectAltName=DNS:localhost"; for the client it is
    // empty.
    std::string ext = dir_->Write(name + ".ext", san.empty() ? "" : "subjectAltName=" + san + "\n");
    // The first command makes the key and the signing request, the second signs that request, so
    // ca.pem and ca.key must already exist. With -nodes the key is unencrypted and needs no
    // passphrase.
    return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir_->File(name + ".key"), "-out", dir_->File(name + ".csr"),
                    "-subj", "/CN=" + cn}) &&
           Openssl({"x509", "-req", "-in", dir_->File(name + ".csr"), "-CA", ca_, "-CAkey",
                    dir_->File("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext, "-out",
                    dir_->File(name + ".pem")});
  }

  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    ca_ = dir_->File("ca.pem");
    // The CA comes first because both Issue calls sign with it.
    bool made = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_->File("ca.key"),
                         "-out", ca_, "-days", "2", "-subj", "/CN=skyprobe test CA"}) &&
                Issue("server", "localhost", "DNS:localhost") && Issue("client", "skyprobe", "");
    // Returning here leaves `server_` null and `ready_` false, which SetUp reports as "no
    // certificates".
    if (!made) return;
    testutil::PrometheusOptions o;
    o.certFile = dir_->File("server.pem");
    o.keyFile = dir_->File("server.key");
    o.caFile = ca_;
    o.serverName = "localhost";
    o.clientCaFile = ca_;
    o.clientCert = dir_->File("client.pem");
    o.clientKey = dir_->File("client.key");
    server_ = new PrometheusServer(o);
    // Waiting for a healthy target matters to EveryModeOverTls, which expects exactly 1 healthy
    // and 0 unhealthy.
    ready_ = server_->WaitReady() && server_->WaitTargets("\"health\":\"up\"");
  }
  // The server goes before the directory that holds its certificate and key files. Both pointers
  // may be deleted while null if setup stopped early.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // A fatal failure here keeps the test body from running, so the tests can use `server_` without
  // a null check.
  void SetUp() override { ASSERT_TRUE(ready_) << (server_ ? server_->log() : "no certificates"); }

  // Both hosts used by the tests reach the same server; only the name checked against the
  // certificate changes.
  static std::string Url(const std::string& host) {
    return "https://" + host + ":" + std::to_string(server_->port());
  }
  static std::vector<std::string> ClientCert() {
    return {"--cert-file", dir_->File("client.pem"), "--key-file", dir_->File("client.key")};
  }

  static testutil::TempDir* dir_;
  static std::string ca_;
  static PrometheusServer* server_;
  static bool ready_;
};
testutil::TempDir* TlsTest::dir_ = nullptr;
std::string TlsTest::ca_;
PrometheusServer* TlsTest::server_ = nullptr;
bool TlsTest::ready_ = false;

TEST_F(TlsTest, CertificatesNamesAndTrust) {
  // Literal text, so the first case puts a backslash before each regex special character:
  // vector(1) becomes vector\(1\).
  const std::string ok = "OK - Query: 'vector(1)'|'{}'=1;;;; \n";
  struct Case {
    std::string name, host;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    // It must match the whole output. Since `.` does not match a newline, "OK - .*\n" accepts
    // exactly one line.
    std::string out;  // a regular expression
  } cases[] = {
      {"trusted CA file",
       "localhost",
       {"--ca-file", ca_},
       {},
       std::regex_replace(ok, std::regex(R"([|()'{}.])"), R"(\$&)")},
      {"trusted through SSL_CERT_FILE", "localhost", {}, {"SSL_CERT_FILE=" + ca_}, "OK - .*\n"},
      // The chain is trusted; only the name is wrong.
      {"address not in the certificate",
       "127.0.0.1",
       {"--ca-file", ca_},
       {},
       "Unknown - client_error: Get "
       "\"https://127\\.0\\.0\\.1:\\d+/api/v1/query\\?query=vector%281%29"
       "&time=[^\"]+\": tls: failed to verify certificate: IP address mismatch\n"},
      {"the name checked instead",
       "127.0.0.1",
       {"--ca-file", ca_, "--server-name", "localhost"},
       {},
       "OK - .*\n"},
      {"another name",
       "localhost",
       {"--ca-file", ca_, "--server-name", "elsewhere"},
       {},
       "Unknown - client_error: .*tls: failed to verify certificate: hostname mismatch\n"},
      {"untrusted CA",
       "localhost",
       {},
       {},
       "Unknown - client_error: .*tls: failed to verify certificate: .*\n"},
      {"insecure", "127.0.0.1", {"--insecure"}, {}, "OK - .*\n"},
      {"missing CA file",
       "localhost",
       {"--ca-file", dir_->File("none.pem")},
       {},
       "Unknown - client_error: .*tls: cannot load the CA file .*none\\.pem: .*\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"mode", "query", "--address", Url(c.host), "-q", "vector(1)"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Every case presents the client certificate, so a failure comes from checking the server and
    // not from a missing client certificate.
    std::vector<std::string> cert = ClientCert();
    args.insert(args.end(), cert.begin(), cert.end());
    RunResult r = Skyprobe(args, c.env);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.name << ": " << r.out;
    // The expected exit code follows from the pattern's start: "OK - .*\n" gives 0, "Unknown -
    // ..." gives 3.
    EXPECT_EQ(r.exit_code, c.out.rfind("OK", 0) == 0 ? 0 : 3) << c.name;
  }
}

TEST_F(TlsTest, ClientCertificateIsRequired) {
  RunResult r = Skyprobe(
      {"mode", "query", "--address", Url("localhost"), "-q", "vector(1)", "--ca-file", ca_});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Unknown - client_error: Get \""));
  EXPECT_THAT(r.out, HasSubstr("tls: "));

  // A certificate without its key is reported as a usage error, with no client_error or URL in the
  // output.
  r = Skyprobe({"mode", "query", "--address", Url("localhost"), "-q", "vector(1)", "--ca-file", ca_,
                "--cert-file", dir_->File("client.pem")});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - --cert-file needs --key-file\n");
}

TEST_F(TlsTest, EveryModeOverTls) {
  std::vector<std::string> tls = ClientCert();
  tls.insert(tls.end(), {"--ca-file", ca_});
  struct Case {
    std::vector<std::string> args;
    // Only the start is compared, as the version and the figures after `|` can vary. The alert
    // case also proves the connection works: the plugin has to read the rules to find there are
    // none.
    std::string head;
  } cases[] = {
      {{"mode", "ping"}, "OK - Version: "},
      {{"mode", "targets_health"}, "OK - There are 1 healthy and 0 unhealthy targets|"},
      {{"mode", "health"}, "OK - Healthy and ready|"},
      {{"mode", "alert"}, "Unknown - The server has no alerting rules\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--address", Url("localhost")});
    args.insert(args.end(), tls.begin(), tls.end());
    RunResult r = Skyprobe(args);
    EXPECT_THAT(r.out, StartsWith(c.head)) << c.args[1];
  }
  // Plain http to the TLS port must end as Unknown, not OK.
  RunResult plain = Skyprobe({"mode", "query", "--address",
                              "http://127.0.0.1:" + std::to_string(server_->port()), "-q", "up"});
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_THAT(plain.out, StartsWith("Unknown - "));
}

}  // namespace
