// The TLS settings' loader where no file is read: TLS off, and TLS on the system's CAs. The
// files themselves are refused or taken by the tests of the program (tests/tls_test.cc).
#include "tessel-worker/config/tls.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(LoadTls, OffBuildsNothingAndSaysSoWhenFilesAreNamed) {
  configurationStruct c;
  setDefaultValues(c);
  std::vector<std::string> warnings;
  EXPECT_FALSE(loadTls(c, &warnings));
  EXPECT_EQ(c.tlsContext, nullptr);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(tlsFingerprint(c), "");

  c.tlsCertFile = "/etc/tessel_worker/tls/node7.pem";  // not read while TLS is off
  EXPECT_FALSE(loadTls(c, &warnings));
  EXPECT_EQ(c.tlsContext, nullptr);
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                "tls_cert_file is set while tls is off: job-server connections are plain"});
}

TEST(LoadTls, OnWithoutFilesTrustsTheSystemsCas) {
  configurationStruct c;
  setDefaultValues(c);
  c.tls = "yes";
  std::vector<std::string> warnings;
  EXPECT_FALSE(loadTls(c, &warnings));
  ASSERT_NE(c.tlsContext, nullptr);
  EXPECT_TRUE(warnings.empty());
  EXPECT_NE(tlsFingerprint(c), "");
  // A record loaded again has the same material; one naming another server does not.
  configurationStruct again = c, renamed = c;
  renamed.tlsServerName = "gearman1.example.com";
  EXPECT_FALSE(loadTls(again, &warnings));
  EXPECT_FALSE(loadTls(renamed, &warnings));
  EXPECT_EQ(tlsFingerprint(again), tlsFingerprint(c));
  EXPECT_NE(tlsFingerprint(renamed), tlsFingerprint(c));
}

}  // namespace
}  // namespace tessel
