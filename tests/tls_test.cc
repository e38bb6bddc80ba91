// The worker's job servers closed to strangers: a real haproxy with the installation's
// configuration (etc/haproxy-gearman.cfg: TCP mode, verify required) in front of a real gearmand
// that the test reaches in plain, certificates from scripts/tls-certs, and the real
// tessel_worker. Checks, results, duplicate results and the status queue pass through TLS; each
// way a handshake fails gives one Warn line with its cause, takes no job, and a fixed setting
// and a reload bring the jobs back; bad TLS files stop the start.
#include "gearman/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "fixtures/haproxy.h"
#include "fixtures/tls_certs.h"
#include "fixtures/tls_servers.h"
#include "tessel-worker/pool/servertable.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::Count;
using testutil::ReadFile;
using testutil::WaitFor;

const testutil::TestCertificates& Certs() { return testutil::TestCertificates::Shared(); }

// Builds a client context from files. An empty `cert` or `key` path means none is given. ReadFile
// returns an empty text for a file it cannot open, so a mistyped path looks the same as an empty
// one.
std::shared_ptr<const gearman::TlsContext> Context(const std::string& ca, const std::string& cert,
                                                   const std::string& key,
                                                   const std::string& name = "") {
  gearman::TlsOptions o;
  o.ca_pem = ReadFile(ca);
  o.cert_pem = cert.empty() ? "" : ReadFile(cert);
  o.key_pem = key.empty() ? "" : ReadFile(key);
  o.server_name = name;
  std::shared_ptr<const gearman::TlsContext> c;
  gearman::Error e = gearman::TlsContext::Create(o, &c);
  // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_TRUE(e.ok()) << e.text();
  return c;
}

using TlsServers = testutil::TlsServersTest;

TEST_F(TlsServers, TheProbeSaysOnceWhyAServerRefusesTls) {
  testutil::Haproxy expired(gearmand_.address(), Certs().expiredServerCrt(), Certs().ca());
  // FreePort keeps its port bound but not listening, so this haproxy completes TLS with its
  // clients while its own connection to the job server is refused.
  testutil::Haproxy alone("127.0.0.1:" + std::to_string(testutil::FreePort()), Certs().serverCrt(),
                          Certs().ca());
  ASSERT_TRUE(expired.ok() && alone.ok()) << expired.why() << alone.why();
  const auto& c = Certs();
  // Shared by several cases and by the final probe, so that the sessions it keeps can be resumed
  // and counted at the end.
  const auto good = Context(c.ca(), c.cert(), c.key());
  // Refusals of the client's certificate show up as "read:" and not as "tls handshake:". In TLS
  // 1.3 the client finishes its side of the handshake before the server has judged the
  // certificate, so the alert arrives with the first read.
  struct Case {
    const char* what;
    std::string address;
    std::shared_ptr<const gearman::TlsContext> tls;
    std::string cause;   // the Warn line's; empty: none
    std::string status;  // after "dial tcp <address>: "
  } cases[] = {
      {"no client certificate", proxy_.address(), Context(c.ca(), "", ""),
       "the server refused our client certificate: certificate required",
       "read: tls: the server refused our client certificate: certificate required"},
      {"a certificate of another CA", proxy_.address(),
       Context(c.ca(), c.strangerCert(), c.strangerKey()),
       "the server refused our client certificate: unknown CA",
       "read: tls: the server refused our client certificate: unknown CA"},
      {"an expired client certificate", proxy_.address(),
       Context(c.ca(), c.expiredCert(), c.expiredKey()),
       "the server refused our client certificate: certificate expired",
       "read: tls: the server refused our client certificate: certificate expired"},
      {"a wrong server name", proxy_.address(), Context(c.ca(), c.cert(), c.key(), "wrong.test"),
       "server certificate not accepted: hostname mismatch (expected wrong.test)",
       "tls handshake: server certificate not accepted: hostname mismatch (expected wrong.test)"},
      {"a server certificate of a CA we do not trust", proxy_.address(),
       Context(c.otherCa(), c.cert(), c.key()),
       "server certificate not accepted: unable to get local issuer certificate",
       "tls handshake: server certificate not accepted: unable to get local issuer "
       "certificate"},
      {"an expired server certificate", expired.address(), good,
       "server certificate not accepted: certificate has expired",
       "tls handshake: server certificate not accepted: certificate has expired"},
      {"a server speaking plain Gearman", gearmand_.address(), good,
       "the server closed the connection during the handshake (a plain Gearman port?)",
       "tls handshake: the server closed the connection during the handshake (a plain Gearman "
       "port?)"},
      {"no job server behind the terminator", alone.address(), good, "",
       "connection closed after the TLS handshake (no job server behind it?)"},
  };
  // The log capture and the table are new for each case, so the counts below start from zero and
  // cover just its three passes.
  for (const auto& k : cases) {
    tessel::LogCapture log(tessel::Severity::Warn);
    tessel::ServerStatusTable table;
    for (int pass = 0; pass < 3; ++pass) {
      // From no entry to failed, and then failed again: no change.
      auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(table.probeAll({k.address}, 30s, -1, k.tls)) << k.what;
      // Well under the 30 s limit given to the probe: the failure has to come from the refusal
      // itself and not from running out of time.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << k.what;
    }
    EXPECT_EQ(table.get(k.address), "dial tcp " + k.address + ": " + k.status) << k.what;
    const std::string line = "TLS with job server " + k.address + " failed: " + k.cause + "\n";
    // One warning for three failed passes, so repeats are silent. Where TLS itself worked and only
    // the job server is missing, `cause` is empty and there must be no warning at all.
    EXPECT_EQ(Count(log.text(), "[Warn]"), k.cause.empty() ? 0u : 1u) << k.what << log.text();
    if (!k.cause.empty()) {
      EXPECT_EQ(Count(log.text(), line), 1u) << k.what << log.text();
    }
  }

  // Fixed, the server is usable again: a change, as after any failure.
  tessel::ServerStatusTable table;
  // The entry starts as failed, so that the successful probe is a change and probeAll returns
  // true; an empty status then stands for a usable server.
  table.set(proxy_.address(), "failed before");
  EXPECT_TRUE(table.probeAll({proxy_.address()}, 30s, -1, good));
  EXPECT_EQ(table.get(proxy_.address()), "");
  // Every probe resumed the session of the one before.
  EXPECT_GE(good->resumed(), 1u);
}

// The probe must give up when its cancel descriptor becomes readable, even in the middle of a
// handshake with a server that accepted the connection and says nothing.
TEST_F(TlsServers, AStopEndsAProbeInItsHandshake) {
  int port = 0;
  // The kernel completes the TCP connection from the listen backlog, so the probe gets as far as
  // TLS without anything here speaking it.
  int silent = testutil::ListenLoopback(port);
  auto tls = Context(Certs().ca(), Certs().cert(), Certs().key());
  int cancel[2];
  ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
  int conn = -1;
  std::thread stop([&] {
    // Once the handshake's first message has come to a server that never answers it.
    pollfd listener{silent, POLLIN, 0};
    // If no connection comes, `conn` stays -1 and the next poll, which ignores a negative
    // descriptor, just waits its 10 s. The byte is written in either case, so the probe is
    // cancelled and the test ends, failing on the 15 s check after some 20 s.
    if (::poll(&listener, 1, 10000) == 1) conn = ::accept(silent, nullptr, nullptr);
    pollfd hello{conn, POLLIN, 0};
    ::poll(&hello, 1, 10000);
    [[maybe_unused]] ssize_t n = ::write(cancel[1], "x", 1);
  });
  auto start = std::chrono::steady_clock::now();
  // No value means that the probe was stopped, as opposed to a status text for a server that was
  // judged.
  EXPECT_EQ(tessel::probeConnect("127.0.0.1:" + std::to_string(port), 60s, cancel[0], tls),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the probe's limit here: 60 s
  // Joined before the descriptors are closed, because the thread uses them, and before `conn` is
  // read here, because the thread sets it.
  stop.join();
  for (int fd : {cancel[0], cancel[1], conn, silent}) ::close(fd);
}

// A job goes in and out through two proxies, from plain to TLS on the core's side and back to
// plain in front of gearmand. The same path with a stranger's certificate must leave the queue
// empty.
TEST_F(TlsServers, TheCoreReachesTheJobServerThroughAHaproxyOfItsOwn) {
  // The core's Gearman module speaks plain Gearman (here the `gearman` tool) to 127.0.0.1.
  auto core = testutil::Haproxy::CoreSide(proxy_.address(), "gearman.test",
                                          Certs().File("worker-haproxy.pem"), Certs().ca());
  ASSERT_TRUE(core->ok()) << core->why();
  auto gearman = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"gearman", "-h", "127.0.0.1", "-p", std::to_string(core->port())});
    return testutil::Run(args, "", 30s);
  };
  // Sent in the background (-b), so the tool returns once the job is queued, without a worker; the
  // queue then holds exactly one job.
  testutil::RunResult put = gearman({"-f", "tls_core", "-b", "--", "from the core"});
  ASSERT_EQ(put.exit_code, 0) << put.err << core->log();
  EXPECT_EQ(gearmand_.Status("tls_core").total, 1);
  // The tool as a worker (-w) takes one job (-c 1) and prints its payload, which also empties the
  // queue for the stranger's check below.
  testutil::RunResult took = gearman({"-w", "-c", "1", "-f", "tls_core"});
  EXPECT_EQ(took.exit_code, 0) << took.err;
  EXPECT_EQ(took.out, "from the core");

  // With a certificate of another CA the terminator lets nothing through.
  auto stranger = testutil::Haproxy::CoreSide(
      proxy_.address(), "gearman.test", Certs().File("other/stranger-haproxy.pem"), Certs().ca());
  ASSERT_TRUE(stranger->ok()) << stranger->why();
  testutil::RunResult refused =
      testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(stranger->port()), "-f",
                     "tls_core", "-b", "--", "from a stranger"},
                    "", 30s);
  // The queue was empty before this attempt, so any job found now would have come from the
  // stranger.
  EXPECT_EQ(gearmand_.Status("tls_core").total, 0) << refused.err;
  EXPECT_NE(refused.err, "") << "the tool saw no error";
}

// The worker program with its settings in a file that the test rewrites before a SIGHUP.
class WorkerProgram {
 public:
  WorkerProgram(const testutil::TempDir& dir, const std::string& settings)
      : conf_(dir.File("worker.conf")), log_(dir.File("worker.log")) {
    Write(settings);
    proc_.Start({TESSEL_WORKER_BIN, "--config=" + conf_}, dir.File("worker.out"));
  }
  // Replaces the whole file, putting the common settings before the caller's. The stream is a
  // temporary and is closed at the end of the statement, so the file is complete before any Reload
  // that follows.
  void Write(const std::string& settings) {
    std::ofstream(conf_) << "logfile=" << log_
                         << "\nencryption=no\ncheck_cgroup=no\nhosts=yes\nmin-worker=2\n"
                         << settings;
  }
  std::string Log() const { return ReadFile(log_); }
  // Counts from the beginning of the log, so a line from before the call satisfies it too; to wait
  // for a repeat, pass the higher number in `times`.
  bool WaitLog(const std::string& s, size_t times = 1) {
    return WaitFor([&] { return Count(Log(), s) >= times; }, 30s);
  }
  // Only sends the signal. The worker rereads its file later, so callers wait for a log line or a
  // result before they judge the effect.
  void Reload() { ::kill(proc_.pid(), SIGHUP); }
  // The exit status after a SIGINT, or -1 when the worker died from a signal or did not end within
  // 60 s; in the latter case ~ChildProcess kills it.
  int Stop() {
    ::kill(proc_.pid(), SIGINT);
    auto st = proc_.Wait(std::chrono::seconds(60));
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

 private:
  std::string conf_;
  std::string log_;
  testutil::ChildProcess proc_;
};

// An empty `cert` leaves out both the certificate and the key line, which gives a worker that has
// no client certificate to show.
std::string TlsSettings(const std::string& cert, const std::string& key) {
  return "tls=yes\ntls_ca_file=" + Certs().ca() + "\ntls_server_name=gearman.test\n" +
         (cert.empty() ? "" : "tls_cert_file=" + cert + "\ntls_key_file=" + key + "\n");
}

// A failed ASSERT here leaves only this function and not the calling test; the caller's check on
// the number of results then fails as well.
void SubmitHostCheck(const testutil::Gearmand& g, const std::string& host) {
  ASSERT_EQ(
      testutil::SubmitCheck(
          g, {.type = "host", .host = host, .service = "", .command = "/bin/echo checked " + host}),
      "");
}

TEST_F(TlsServers, ChecksResultsCopiesAndTheStatusQueueGoThroughTls) {
  testutil::Gearmand copies;
  testutil::Haproxy copiesProxy(copies.address(), Certs().serverCrt(), Certs().ca());
  ASSERT_TRUE(copiesProxy.ok()) << copiesProxy.why();
  testutil::TempDir dir;
  // A key that every user may read works, with a word about it.
  const std::string key = dir.File("open.key");
  // A copy, because the test loosens its mode and later deletes it, while the original is shared
  // with the other tests.
  std::filesystem::copy_file(Certs().key(), key);
  ::chmod(key.c_str(), 0644);
  const std::string settings = "server=" + proxy_.address() +
                               "\ndupserver=" + copiesProxy.address() + "\nidentifier=tlsnode\n" +
                               TlsSettings(Certs().cert(), key);
  WorkerProgram w(dir, settings);
  // Two is the min-worker that WorkerProgram writes into each settings file; the status queue
  // below reports the same number.
  ASSERT_TRUE(WaitFor([&] { return gearmand_.Status("host").workers == 2; }, 30s)) << w.Log();
  EXPECT_EQ(Count(w.Log(), "[Warn]"), 1u) << w.Log();
  EXPECT_EQ(Count(w.Log(), "tls_key_file " + key +
                               " is readable by others (mode 0644): chmod o-r " + key + "\n"),
            1u)
      << w.Log();

  SubmitHostCheck(gearmand_, "tlshost");
  auto results = testutil::TakeResults(gearmand_, 1);
  ASSERT_EQ(results.size(), 1u) << w.Log();
  EXPECT_NE(results[0].find("host_name=tlshost\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("checked tlshost"), std::string::npos) << results[0];
  // The second gearmand got no check of its own, so this result can only be the duplicate sent
  // through `copiesProxy`.
  auto copy = testutil::TakeResults(copies, 1);
  ASSERT_EQ(copy.size(), 1u) << w.Log();
  EXPECT_NE(copy[0].find("type=passive\nhost_name=tlshost\n"), std::string::npos) << copy[0];
  // The status queue is named after the identifier set above, "worker_" and "tlsnode". Only the
  // start of its answer is compared, since the number of jobs in work may vary.
  auto status = testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(gearmand_.port()),
                               "-f", "worker_tlsnode", "-s"},
                              "", 30s);
  EXPECT_EQ(status.out.rfind("tlsnode has 2 worker and is working on ", 0), 0u) << status.out;
  // haproxy logs a frontend that terminated TLS with a "~".
  EXPECT_NE(proxy_.log().find("gearman_tls~ gearmand/gearmand"), std::string::npos) << proxy_.log();

  // A reload whose key file has gone keeps what runs.
  std::filesystem::remove(key);
  w.Reload();
  ASSERT_TRUE(w.WaitLog("cannot reload configuration: tls_key_file " + key +
                        ": no such file or directory\n"))
      << w.Log();
  // A second check through the same proxy shows that the refused reload left the old TLS settings
  // in use, although their key file no longer exists.
  SubmitHostCheck(gearmand_, "after");
  results = testutil::TakeResults(gearmand_, 1);
  ASSERT_EQ(results.size(), 1u) << w.Log();
  EXPECT_NE(results[0].find("host_name=after\n"), std::string::npos) << results[0];
  EXPECT_EQ(Count(w.Log(), " starting with "), 1u);
  EXPECT_EQ(w.Stop(), 0);
}

// One way a job server refuses the worker's TLS settings; the fix is the worker's certificate
// through haproxy.
struct Refusal {
  const char* name;
  // A function rather than a text: gtest builds the parameter values while it registers the tests,
  // and this way the certificate paths are asked for only once a test runs.
  std::string (*settings)();
  std::string cause;
  bool plainPort = false;  // the worker is pointed at gearmand's own port
};

// gtest finds this overload by its name and shows the case's name in messages instead of the bytes
// of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class TlsRefused : public TlsServers, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefused, TakesNoJobSaysWhyOnceAndRecoversAfterAReload) {
  const Refusal& r = GetParam();
  // The address appears in the expected log line too, so it has to be the one the worker was
  // given: gearmand's own port for the plain case, otherwise the proxy.
  const std::string refusing = r.plainPort ? gearmand_.address() : proxy_.address();
  testutil::TempDir dir;
  WorkerProgram w(dir, "server=" + refusing + "\n" + r.settings());
  const std::string line = "TLS with job server " + refusing + " failed: " + r.cause + "\n";
  // The failure must be in the log before the job is queued, so that the job meets a worker which
  // already knows that the server refuses it.
  ASSERT_TRUE(w.WaitLog(line)) << w.Log();
  SubmitHostCheck(gearmand_, "waiting");
  // Two more probe passes (3 s apart; each is a connection in haproxy's log) find the same
  // failure and say nothing more.
  const size_t seen = Count(proxy_.log(), "\n");
  // The result is not checked on purpose of the plain port case: there the worker does not go
  // through the proxy, its log need not grow, and the wait may last its full 8 s, which still
  // covers two passes 3 s apart.
  WaitFor([&] { return Count(proxy_.log(), "\n") >= seen + 2; }, 8s);
  auto status = gearmand_.Status("host");
  EXPECT_EQ(status.workers, 0);
  EXPECT_EQ(status.total, 1);

  // For the plain port case this changes the server's address as well as its settings; in the
  // others the address stays the same and only the TLS lines differ.
  w.Write("server=" + proxy_.address() + "\n" + TlsSettings(Certs().cert(), Certs().key()));
  w.Reload();
  // The job taken now is the one queued during the failure: it was kept by gearmand and not lost.
  auto results = testutil::TakeResults(gearmand_, 1);
  ASSERT_EQ(results.size(), 1u) << w.Log();
  EXPECT_NE(results[0].find("host_name=waiting\n"), std::string::npos) << results[0];
  // Counted over the worker's whole run, so neither the repeated probes nor the reload and
  // recovery may add a warning.
  EXPECT_EQ(Count(w.Log(), "[Warn]"), 1u) << w.Log();
  EXPECT_EQ(Count(w.Log(), line), 1u) << w.Log();
  EXPECT_EQ(w.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, TlsRefused,
    ::testing::Values(
        Refusal{"NoClientCertificate", [] { return TlsSettings("", ""); },
                "the server refused our client certificate: certificate required"},
        Refusal{"CertificateOfAnotherCa",
                [] { return TlsSettings(Certs().strangerCert(), Certs().strangerKey()); },
                "the server refused our client certificate: unknown CA"},
        Refusal{"ExpiredClientCertificate",
                [] { return TlsSettings(Certs().expiredCert(), Certs().expiredKey()); },
                "the server refused our client certificate: certificate expired"},
        Refusal{"WrongServerName",
                [] {
                  // Adds a second tls_server_name after the one from TlsSettings; the later line
                  // counts, as the expected message names wrong.test.
                  return TlsSettings(Certs().cert(), Certs().key()) +
                         "tls_server_name=wrong.test\n";
                },
                "server certificate not accepted: hostname mismatch (expected wrong.test)"},
        Refusal{"PlainGearmanPort", [] { return TlsSettings(Certs().cert(), Certs().key()); },
                "the server closed the connection during the handshake (a plain Gearman port?)",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// Joins the exit code and the error text, so that one comparison checks both and a failure prints
// both.
std::string Expect(int code, const std::string& err) { return std::to_string(code) + " " + err; }

// Needs no servers, so it is a plain TEST and checks the certificates itself. The job server's
// address is a reserved port where nothing listens.
TEST(TlsSettings, BadTlsFilesStopTheStart) {
  ASSERT_TRUE(Certs().ok()) << Certs().why();
  testutil::TempDir dir;
  const auto& c = Certs();
  const std::string notPem = dir.Write("notes.txt", "no certificate here\n");
  struct Case {
    std::vector<std::string> settings;
    std::string error;
  } cases[] = {
      {{"--tls_ca_file=" + dir.File("none.pem")},
       "tls_ca_file " + dir.File("none.pem") + ": no such file or directory"},
      {{"--tls_ca_file=" + dir.path()}, "tls_ca_file " + dir.path() + ": not a regular file"},
      {{"--tls_ca_file=" + notPem}, "tls_ca_file " + notPem + ": no PEM certificate in it"},
      {{"--tls_cert_file=" + notPem, "--tls_key_file=" + c.key()},
       "tls_cert_file " + notPem + ": no PEM certificate in it"},
      {{"--tls_cert_file=" + c.cert(), "--tls_key_file=" + c.strangerKey()},
       "tls_key_file " + c.strangerKey() + ": the key does not match the certificate of " +
           "tls_cert_file " + c.cert()},
      {{"--tls_cert_file=" + c.cert(), "--tls_key_file=" + c.lockedKey()},
       "tls_key_file " + c.lockedKey() +
           ": the key is protected by a passphrase; give it without one (nothing here can ask "
           "for it)"},
      {{"--tls_cert_file=" + c.cert()}, "tls_cert_file and tls_key_file must be given together"},
      {{"--tls=true"}, "tls must be yes or no"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> argv = {
        TESSEL_WORKER_BIN,   "--server=127.0.0.1:" + std::to_string(testutil::FreePort()),
        "--hosts",           "--encryption=no",
        "--check_cgroup=no", "--tls=yes"};
    // The case's options come after the common ones, so "--tls=true" follows "--tls=yes" and is
    // the one that gets rejected.
    argv.insert(argv.end(), k.settings.begin(), k.settings.end());
    testutil::RunResult r = testutil::Run(argv, "", 30s);
    // The whole standard error must match, so nothing else may be printed there. A worker that
    // started in spite of the bad file would be killed after 30 s and give 128 + 9 = 137 instead
    // of 2.
    EXPECT_EQ(Expect(r.exit_code, r.err), Expect(2, "Error: " + k.error + "\n"));
  }
}

}  // namespace
