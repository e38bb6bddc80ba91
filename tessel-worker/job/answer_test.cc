#include "tessel-worker/job/answer.h"

#include <gtest/gtest.h>

#include "tessel-worker/job/decrypt.h"
#include "test_util.h"

namespace tessel {
namespace {

answer hostResult() {
  answer a;
  a.hostName = "web01";
  a.startTime = 1700000000;
  a.finishTime = 1700000002;
  a.returnCode = 0;
  a.source = "Tessel Worker @ w1";
  a.output = "PING OK - rta 0.1 ms|rta=0.1ms;100;500 pl=0%;20;60";
  a.active = "active";
  a.resultQueue = "check_results";
  return a;
}

TEST(AnswerString, LinesAndTheirPresence) {
  answer host = hostResult();
  answer service = hostResult();
  service.serviceDescription = "disk /";
  service.coreStartTime = 1699999999.5;
  service.returnCode = 2;
  service.output = "DISK CRITICAL\\nline two";
  answer negativeCore = hostResult();
  negativeCore.coreStartTime = -3;
  negativeCore.returnCode = -1;
  negativeCore.active = "passive";
  answer coreOnly = hostResult();
  coreOnly.coreStartTime = 0.25;

  struct Case {
    const char* name;
    answer result;
    std::string want;
  } cases[] = {
      {"host result: eight lines", host,
       "type=active\nhost_name=web01\nstart_time=1700000000.000000\n"
       "finish_time=1700000002.000000\nreturn_code=0\nexited_ok=1\nsource=Tessel Worker @ w1\n"
       "output=PING OK - rta 0.1 ms|rta=0.1ms;100;500 pl=0%;20;60\n"},
      {"service result with core time: ten lines", service,
       "type=active\nhost_name=web01\nservice_description=disk /\n"
       "core_start_time=1699999999.500000\nstart_time=1700000000.000000\n"
       "finish_time=1700000002.000000\nreturn_code=2\nexited_ok=1\nsource=Tessel Worker @ w1\n"
       "output=DISK CRITICAL\\nline two\n"},
      {"negative core time is left out, negative code keeps its sign", negativeCore,
       "type=passive\nhost_name=web01\nstart_time=1700000000.000000\n"
       "finish_time=1700000002.000000\nreturn_code=-1\nexited_ok=1\nsource=Tessel Worker @ w1\n"
       "output=PING OK - rta 0.1 ms|rta=0.1ms;100;500 pl=0%;20;60\n"},
      {"core time without service", coreOnly,
       "type=active\nhost_name=web01\ncore_start_time=0.250000\nstart_time=1700000000.000000\n"
       "finish_time=1700000002.000000\nreturn_code=0\nexited_ok=1\nsource=Tessel Worker @ w1\n"
       "output=PING OK - rta 0.1 ms|rta=0.1ms;100;500 pl=0%;20;60\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.String(), c.want);
  }
}

// The result message parses with the job payload parser: same key=value rules.
TEST(AnswerString, ReadsBackAsKeyValueLines) {
  answer a = hostResult();
  a.serviceDescription = "http";
  a.output = "a=b == c";
  auto map = createMap(a.String());
  EXPECT_EQ(map["service_description"], "http");
  EXPECT_EQ(map["output"], "a=b == c");
  EXPECT_EQ(map["exited_ok"], "1");
  EXPECT_EQ(map.size(), 9u);
}

class CreateAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = getCipher(); }
  void TearDown() override { setCipher(saved_); }

 private:
  std::shared_ptr<const Cipher> saved_;
};

TEST_F(CreateAnswerTest, PlainIsOneLineOfBase64) {
  answer a = hostResult();
  std::string payload;
  ASSERT_FALSE(createAnswer(a, false, &payload));
  EXPECT_EQ(payload.find_first_of("\r\n"), std::string::npos);
  auto dec = testutil::Run({"base64", "-d"}, payload);
  ASSERT_EQ(dec.exit_code, 0) << dec.err;
  EXPECT_EQ(dec.out, a.String());
}

// What we send decrypts with the openssl tool to the message plus line-feed fill.
TEST_F(CreateAnswerTest, EncryptedDecryptsWithTheOpensslTool) {
  const std::string key = "a key shorter than 32 bytes";
  setCipher(createCipher(key, true));
  std::string keyHex;
  for (unsigned char c : fixKeySize(key)) {
    keyHex += "0123456789abcdef"[c >> 4];
    keyHex += "0123456789abcdef"[c & 15];
  }

  answer a = hostResult();
  a.serviceDescription = "disk /";
  a.coreStartTime = 1699999999;
  for (size_t outputLen : {0, 1, 7, 16}) {  // moves the fill through all sizes that matter
    a.output = std::string(outputLen, 'o');
    std::string text = a.String();
    std::string payload;
    ASSERT_FALSE(createAnswer(a, true, &payload));
    EXPECT_EQ(payload.find_first_of("\r\n"), std::string::npos);
    std::string sealed = decodeBase64(payload);
    ASSERT_EQ(sealed.size() % 16, 0u);
    ASSERT_GE(sealed.size(), text.size());
    ASSERT_LT(sealed.size(), text.size() + 16);

    auto plain =
        testutil::Run({"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", keyHex}, sealed);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, text + std::string(sealed.size() - text.size(), '\n'));
  }
}

TEST_F(CreateAnswerTest, EncryptionWithoutCipherFails) {
  setCipher(nullptr);
  std::string payload = "untouched";
  Error err = createAnswer(hostResult(), true, &payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kNoCipherError);
  EXPECT_EQ(payload, "untouched");
}

}  // namespace
}  // namespace tessel
