// The plugin over https against a real Prometheus whose certificate, from a CA made by the
// test, names localhost only, and which requires a client certificate from the same CA; and
// against a TLS server of the test's own that ends its answers without close_notify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/prometheus.h"
#include "fixtures/skyprobe_run.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::PrometheusServer;
using testutil::RunResult;
using testutil::Skyprobe;

// Answers every request with `answer` over TLS and then closes the connection without
// close_notify, as servers and proxies that cut connections do. One connection at a time.
class AbruptTlsServer {
 public:
  // The members' own initialisers run before this body, so `port_` is 0 at ListenLoopback: the
  // kernel picks a free port and port() gives it. The thread starts last because serve() uses both
  // the context and the listening socket. A client may connect as soon as the constructor returns,
  // since the backlog holds it until serve() accepts.
  AbruptTlsServer(const std::string& cert, const std::string& key, std::string answer)
      : answer_(std::move(answer)), ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = testutil::ListenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must have ended before the socket and the context go, as serve() uses both. The
  // join waits for the connection in hand, or for at most one 100 ms poll when there is none.
  ~AbruptTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  AbruptTlsServer(const AbruptTlsServer&) = delete;
  AbruptTlsServer& operator=(const AbruptTlsServer&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The time limit is what lets an idle loop see `stop_`; a timeout and a poll error both just
      // go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buf[4096];
        int n;
        // Reads up to the blank line that ends the request's head, which may come in several
        // records. A read that fails or meets the end also leaves the loop, and the answer is
        // written all the same.
        while (in.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          in.append(buf, static_cast<size_t>(n));
        }
        SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      }
      // No SSL_shutdown: the connection ends without close_notify.
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::string answer_;
  SSL_CTX* ctx_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor's thread while serve() reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The CA, both certificates and the Prometheus are made once for the suite and kept in static
// members, because gtest builds a new fixture object for each test.
class TlsTest : public ::testing::Test {
 protected:
  // False also when the program cannot be started, since Run then leaves the exit code at -1.
  static bool Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv).exit_code == 0;
  }

  // A key and a certificate for `cn` signed by the test's CA, with `san` when given.
  static bool Issue(const std::string& name, const std::string& cn, const std::string& san) {
    // The name goes in through an extension file because `openssl x509 -req` does not by default
    // copy extensions from the request. With an empty `san` the file is empty and the certificate
    // has no alternative name.
    std::string ext = dir_->Write(name + ".ext", san.empty() ? "" : "subjectAltName=" + san + "\n");
    // Two steps: a new P-256 key with a signing request, then the CA's signature on that request.
    // The second needs `ca_` and ca.key, so the CA has to exist before the first call.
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
    bool made = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_->File("ca.key"),
                         "-out", ca_, "-days", "2", "-subj", "/CN=skyprobe test CA"}) &&
                Issue("server", "localhost", "DNS:localhost") && Issue("client", "skyprobe", "");
    // The chain above stops at the first command that fails. `server_` then stays null and
    // `ready_` false, which SetUp reports as "no certificates".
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
    // Waiting for the scrape target as well as for the server matters to EveryModeOverTls, which
    // expects exactly one healthy target.
    ready_ = server_->WaitReady() && server_->WaitTargets("\"health\":\"up\"");
  }
  // The server goes first, since its certificate and key files lie in the directory removed after
  // it. Both pointers may be null after a failed set-up, which delete allows.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // A fatal failure here keeps gtest from running the test's body, so no test uses a null
  // `server_`.
  void SetUp() override { ASSERT_TRUE(ready_) << (server_ ? server_->log() : "no certificates"); }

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
  // The first case compares the whole text. Its regex_replace puts a backslash before each special
  // character, so `vector(1)` becomes `vector\(1\)` and matches literally.
  const std::string ok = "OK - Query: 'vector(1)'|'{}'=1;;;; \n";
  struct Case {
    std::string name, host;
    std::vector<std::string> flags;
    std::vector<std::string> env;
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
    // Each case sends a good client certificate, so what differs between them is only how the
    // server's certificate is judged.
    std::vector<std::string> cert = ClientCert();
    args.insert(args.end(), cert.begin(), cert.end());
    RunResult r = Skyprobe(args, c.env);
    // regex_match must cover the whole output and `.` does not match a line end, so "OK - .*\n"
    // accepts one line and nothing after it.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.name << ": " << r.out;
    // The exit code follows from the expected text: 0 when it begins with "OK", otherwise 3, the
    // plugin status for Unknown.
    EXPECT_EQ(r.exit_code, c.out.rfind("OK", 0) == 0 ? 0 : 3) << c.name;
  }
}

TEST_F(TlsTest, ClientCertificateIsRequired) {
  RunResult r = Skyprobe(
      {"mode", "query", "--address", Url("localhost"), "-q", "vector(1)", "--ca-file", ca_});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Unknown - client_error: Get \""));
  // Only the "tls: " mark is checked, which leaves the wording of the server's refusal open.
  EXPECT_THAT(r.out, HasSubstr("tls: "));

  // A certificate without its key is an error in the options: the output is one fixed line,
  // without the "client_error: Get" of a request that was tried.
  r = Skyprobe({"mode", "query", "--address", Url("localhost"), "-q", "vector(1)", "--ca-file", ca_,
                "--cert-file", dir_->File("client.pem")});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - --cert-file needs --key-file\n");
}

// The alert case passes with an Unknown status: this Prometheus has no alerting rules, and saying
// so takes an answer that came through TLS.
TEST_F(TlsTest, EveryModeOverTls) {
  std::vector<std::string> tls = ClientCert();
  tls.insert(tls.end(), {"--ca-file", ca_});
  struct Case {
    std::vector<std::string> args;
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
  // Plain HTTP to the same TLS port has to end as Unknown, not as a result.
  RunResult plain = Skyprobe({"mode", "query", "--address",
                              "http://127.0.0.1:" + std::to_string(server_->port()), "-q", "up"});
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_THAT(plain.out, StartsWith("Unknown - "));
}

// An answer that runs to the end of the connection is whole when the server closes without
// close_notify, as curl reads it; one with a length or in chunks that the close cuts is not.
TEST_F(TlsTest, AnswersEndedByAnAbruptClose) {
  // Holds no blank line yet: each case adds its own framing header, or none, and then the empty
  // line that ends the head.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // These are 68 bytes. The second case promises 1000 and the third opens a chunk of hexadecimal
  // 400, that is 1024 bytes, so in both the close comes too early.
  const std::string body =
      R"({"status":"success","data":{"resultType":"scalar","result":[1,"7"]}})";
  struct Case {
    std::string name, answer, out;
  } cases[] = {
      {"body up to the close", ok + "\r\n" + body,
       "OK - Query: 'q' returned: '7'|'scalar'=7;;;; \n"},
      {"body shorter than its length", ok + "Content-Length: 1000\r\n\r\n" + body,
       "unexpected EOF"},
      {"chunk cut short", ok + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + body,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // A new server for each case, on a port of its own and joined at the end of the iteration. It
    // asks for no client certificate, so the run below gives only the CA.
    AbruptTlsServer server(dir_->File("server.pem"), dir_->File("server.key"), c.answer);
    std::string url = "https://localhost:" + std::to_string(server.port());
    RunResult r =
        Skyprobe({"-f", "0", "mode", "query", "--address", url, "-q", "q", "--ca-file", ca_});
    // `out` has two uses: a text that begins with "OK" is the entire output, any other is just the
    // end of the error line, after the quoted URL.
    if (c.out.starts_with("OK")) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_EQ(r.out, c.out) << c.name;
    } else {
      EXPECT_EQ(r.exit_code, 3) << c.name << ": " << r.out;
      EXPECT_THAT(r.out, StartsWith("Unknown - client_error: Get \"" + url)) << c.name;
      EXPECT_THAT(r.out, testing::EndsWith("\": " + c.out + "\n")) << c.name;
    }
  }
}

// An encrypted client key is refused at once, also where a terminal could be asked for its
// pass phrase (the run gets one from script(1)).
TEST_F(TlsTest, EncryptedClientKeyIsRefused) {
  std::string key = dir_->File("client-encrypted.key");
  ASSERT_TRUE(Openssl({"pkey", "-in", dir_->File("client.key"), "-aes256", "-passout",
                       "pass:secret", "-out", key}));
  // script(1) hands this to a shell, so the query is quoted to keep its parentheses from being
  // read as shell syntax.
  std::string command = std::string(SKYPROBE_BIN) + " -t 20 mode query --address " +
                        Url("localhost") + " -q 'vector(1)' --ca-file " + ca_ + " --cert-file " +
                        dir_->File("client.pem") + " --key-file " + key;
  // The run's output passes through a pseudo-terminal, which turns "\n" into "\r\n"; the checks
  // below therefore leave out the line end. A prompt written to the terminal would show up in the
  // same output.
  RunResult r = testutil::Run({"script", "-qec", command, "/dev/null"});
  EXPECT_THAT(r.out, Not(HasSubstr("pass phrase"))) << r.out;
  EXPECT_THAT(r.out, HasSubstr("tls: client key is encrypted: not supported: " + key)) << r.out;
  EXPECT_THAT(r.out, StartsWith("Unknown - client_error: Get \"")) << r.out;
}

}  // namespace
