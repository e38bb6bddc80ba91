/*
 * Checks with GoogleTest how job payloads become a receivedStruct: first the key=value parse, then
 * lenient base64, then key handling and AES through the process-wide cipher. Tables of cases name
 * their current entry with SCOPED_TRACE, so a failure in a loop tells which input caused it. Tests
 * that install a cipher use the CipherTest fixture, because that cipher is state shared by the
 * whole process. The later tests chain encrypt, encodeBase64, decodeBase64 and decrypt; one takes
 * its input from the openssl and base64 tools instead, so that a mistake made alike in both
 * directions would still show.
 */
#include "tessel-worker/job/decrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/job/encrypt.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// receivedStruct, outside the unnamed one. Failed record comparisons then print the fields as
// text.
void PrintTo(const receivedStruct& r, std::ostream* os) { *os << r.String(); }

namespace {

const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

// The loop variable is unsigned because a plain char may be negative for bytes from 0x80 up, and
// the shift would then give a negative index. The byte 0x8e becomes "8e": index 8, then index 14.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Keeps the process-wide cipher of a test from leaking into the next one.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = getCipher(); }
  void TearDown() override { setCipher(saved_); }
  // The key may have any length: createCipher is expected to fit it to 32 bytes just as fixKeySize
  // does, which the openssl test relies on.
  void useKey(const std::string& key) { setCipher(createCipher(key, true)); }

 private:
  std::shared_ptr<const Cipher> saved_;
};

// One input text with its expected outcome; `want` is compared only when `valid` is true, so
// refused cases leave it empty.
struct PayloadCase {
  const char* name;
  std::string plaintext;
  bool valid;
  receivedStruct want;
};

// Fields without a parameter here, such as the times and the result queue, keep their defaults.
// Comparing whole records therefore also proves that the parse left those fields alone.
receivedStruct record(std::string typ, std::string host, std::string service = "",
                      std::string command = "", int64_t timeout = 0) {
  receivedStruct r;
  r.typ = std::move(typ);
  r.hostName = std::move(host);
  r.serviceDescription = std::move(service);
  r.commandLine = std::move(command);
  r.timeout = timeout;
  return r;
}

TEST(CreateReceived, PayloadKeysAndValues) {
  receivedStruct full;
  full.typ = "service";
  full.resultQueue = "check_results";
  full.hostName = "web01";
  full.serviceDescription = "disk /var";
  full.startTime = 1700000000.25;
  full.nextCheck = 1700000060;
  full.coreTime = 1699999999.5;
  full.timeout = 30;
  full.commandLine = "/usr/lib/nagios/plugins/check_disk -w 10% -p /var";

  // Inputs holding zero bytes need the std::string constructor with a length, since a plain
  // literal would end at the first zero. The length 26 is 10 for the first line, 12 for the second
  // and 4 fill bytes.
  const std::vector<PayloadCase> cases = {
      {"all nine keys",
       "type=service\nresult_queue=check_results\nhost_name=web01\nservice_description=disk /var\n"
       "start_time=1700000000.25\nnext_check=1700000060\ncore_time=1699999999.5\ntimeout=30\n"
       "command_line=/usr/lib/nagios/plugins/check_disk -w 10% -p /var\n",
       true, full},
      {"type alone", "type=", true, receivedStruct{}},
      {"spaces around = and at the end are stripped", "type=host\n  host_name  =  web 01   \n",
       true, record("host", "web 01")},
      {"tabs stay in key and value", "type=host\nhost_name\t=x\nservice_description=\tdisk\t\n",
       true, record("host", "", "\tdisk\t")},
      {"value keeps every = after the first",
       "type=host\ncommand_line=/bin/check --opt=a=b --x==\n", true,
       record("host", "", "", "/bin/check --opt=a=b --x==")},
      {"CR LF keeps the CR in values", "type=service\r\nhost_name=h\r\n", true,
       record("service\r", "h\r")},
      {"repeated key: the last wins", "type=host\nhost_name=a\nhost_name=b\ntype=service\n", true,
       record("service", "b")},
      {"lines without = and unknown keys are ignored",
       "type=host\njust text\nHost_name=x\nfoo=bar\n\n", true, record("host", "")},
      {"fill bytes after the last line feed", std::string("type=host\nhost_name=h\n\0\0\0\0", 26),
       true, record("host", "h")},
      {"last line without line feed is parsed", "type=host\ntimeout=7", true,
       record("host", "", "", "", 7)},
      {"timeout 30.9 is cut to 30", "type=host\ntimeout=30.9\n", true,
       record("host", "", "", "", 30)},
      {"timeout of letters is 0", "type=host\ntimeout=abc\n", true, record("host", "")},
      {"negative timeout is kept", "type=host\ntimeout=-5\n", true, record("host", "", "", "", -5)},
      {"four bytes", "type", false, {}},
      {"empty", "", false, {}},
      {"space before type=", " type=host\n", false, {}},
      {"capitalised first key", "Type=host\n", false, {}},
      {"first key not type", "host_name=x\ntype=host\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receivedStruct got;
    // The marker serves both outcomes. A refused text must leave it standing, while an accepted
    // one must replace it even with an empty value, as the bare "type=" case shows.
    got.typ = "untouched";
    Error err = createReceived(c.plaintext, &got);
    if (c.valid) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), kInvalidDataError);
      EXPECT_EQ(got.typ, "untouched");
    }
    // With encryption off, decrypt is the same parse.
    receivedStruct viaDecrypt;
    // An Error converts to true when it holds a failure, hence the negated `valid`.
    EXPECT_EQ(static_cast<bool>(decrypt(c.plaintext, false, &viaDecrypt)), !c.valid);
    if (c.valid) {
      EXPECT_EQ(viaDecrypt, c.want);
    }
  }
}

// Sends each text through the number parser alone and then through all three time fields of a job,
// which must agree. Only spaces are stripped from values, so a tab next to the digit makes the
// number malformed.
TEST(CreateReceived, TimeFields) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1700000000.25", 1700000000.25},
      {"0", 0},
      {"-12.5", -12.5},
      {"+3.5", 3.5},
      {"1e3", 1000},
      {"", 0},
      {"12abc", 0},
      {"abc", 0},
      {"\t5", 0},
      {"5\t", 0},
      {"1e400", 0},
      {"+-1", 0},
      {"--1", 0},
      {"0x10", 0},
      {".5", 0.5},
      // No point in time: as malformed.
      {"inf", 0},
      {"-inf", 0},
      {"infinity", 0},
      {"nan", 0},
      {"-nan", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTimeStringToFloat64(c.text), c.want);
    receivedStruct r;
    // A malformed time must not refuse the job: the parse succeeds and the field is 0.
    ASSERT_FALSE(createReceived(std::string("type=host\nstart_time=") + c.text +
                                    "\nnext_check=" + c.text + "\ncore_time=" + c.text + "\n",
                                &r));
    EXPECT_EQ(r.startTime, c.want);
    EXPECT_EQ(r.nextCheck, c.want);
    EXPECT_EQ(r.coreTime, c.want);
  }
}

// A timeout is tried as an integer first and as a float second, and the log shows how far it got.
// "30" logs nothing, "30.9" logs the failed integer step and is cut to 30, and "abc" fails both
// steps and logs twice. The non-finite values give 0 without either line.
TEST(CreateReceived, TimeoutConversionIsLogged) {
  struct Case {
    const char* text;
    int64_t want;
    bool debugLine, errorLine;
  } cases[] = {
      {"30", 30, false, false}, {"30.9", 30, true, false},
      {"abc", 0, true, true},   {"inf", 0, false, false},  // no limit given: the default applies
      {"nan", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each case keeps the lines of one text from satisfying the checks of the
    // next.
    LogCapture log;
    receivedStruct r;
    ASSERT_FALSE(createReceived(std::string("type=host\ntimeout=") + c.text + "\n", &r));
    EXPECT_EQ(r.timeout, c.want);
    std::string text = log.text();
    // Level tag and message must both be present to count as logged; the result is compared with
    // the flag, so an unexpected line fails the test just as a missing one does.
    EXPECT_EQ(text.find("][Debug][") != std::string::npos &&
                  text.find(std::string("] Error converting ") + c.text +
                            " to int, try with float\n") != std::string::npos,
              c.debugLine)
        << text;
    EXPECT_EQ(text.find("][Error][") != std::string::npos &&
                  text.find(std::string("] error Converting ") + c.text + " to float\n") !=
                      std::string::npos,
              c.errorLine)
        << text;
  }
}

// Resident memory of the process at its peak since the last reset (ResetPeakMemory), in kB.
int64_t PeakMemoryKb() {
  // The 6 skips the length of "VmHWM:"; stoll then passes over the blanks and stops before the
  // unit. A status without that entry gives -1, which the caller takes as no figure.
  std::string status = testutil::ReadFile("/proc/self/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}
// On Linux, writing 5 to clear_refs sets the peak back to the current resident size. The result is
// false when the file cannot be opened.
bool ResetPeakMemory() { return bool(std::ofstream("/proc/self/clear_refs") << "5"); }

// Four million lines of keys that are no job's keys: the parse holds little beside the text.
TEST(CreateReceived, MillionsOfLinesCostLittleBesideTheText) {
  std::string text = "type=service\nhost_name=h\n";
  for (int i = 0; i < 4'000'000; ++i) text += "k" + std::to_string(i) + "=v\n";
  // The wanted key comes last, so the parse has to get through all the unknown keys before it can
  // fill the command line.
  text += "command_line=/bin/true\n";
  const int64_t sizeKb = static_cast<int64_t>(text.size() / 1024);
  // The text is already built when the peak is reset, so the baseline includes it and the later
  // difference shows just what the parse adds. Resetting any earlier would count the growth of the
  // text itself.
  if (!ResetPeakMemory() || PeakMemoryKb() < 0) GTEST_SKIP() << "no peak memory figure here";
  const int64_t before = PeakMemoryKb();
  receivedStruct r;
  ASSERT_FALSE(decrypt(text, false, &r));
  EXPECT_EQ(r.commandLine, "/bin/true");
  // The text is about 50 MB; a table of every key would be several times that.
  EXPECT_LT(PeakMemoryKb() - before, sizeKb) << "text: " << sizeKb << " kB";
}

// The input covers the awkward splits: "b=2=3" keeps "2=3" as its value, a tab stays in the key, a
// CR stays as a value, and a line starting with "=" is stored under the empty key. The second "d"
// replaces the first, empty one.
TEST(CreateMap, SplitsAtFirstEqualsAndStripsOnlySpaces) {
  auto map = createMap("a = 1 \n b=2=3\n\tc=\r\nnoequals\n=empty key\nd=\nd=4\n");
  std::unordered_map<std::string, std::string> want = {
      {"a", "1"}, {"b", "2=3"}, {"\tc", "\r"}, {"", "empty key"}, {"d", "4"}};
  EXPECT_EQ(map, want);
}

// Times are printed with six decimals, so 1.5 reads 1.500000, while the timeout is a plain
// integer. The exact text matters, including the leading line feed and the two at the end.
TEST(ReceivedString, DescribesEveryField) {
  receivedStruct r;
  r.typ = "service";
  r.resultQueue = "q";
  r.hostName = "h";
  r.serviceDescription = "s";
  r.startTime = 1.5;
  r.nextCheck = 2;
  r.coreTime = -0.25;
  r.timeout = 60;
  r.commandLine = "/bin/true";
  EXPECT_EQ(r.String(),
            "\n\t type: service\n\t result_queue: q\n\t host_name: h\n\t service_description: s"
            "\n\t start_time: 1.500000\n\t next_check: 2.000000\n\t core_time: -0.250000"
            "\n\t timeout: 60\n\t command_line: /bin/true\n\n");
}

// Decoding works in groups of four characters, and a bad group is dropped whole. In
// "dHlwZT1o*b3N0" the first two groups give "typ" and "e=h"; the third would start with the star,
// so the result is "type=h". With the star two characters earlier, the second group is lost too
// and "typ" remains.
TEST(DecodeBase64, Lenient) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"whole groups", "dHlwZT1ob3N0", "type=host"},
      {"one fill", "YWI=", "ab"},
      {"two fills", "YQ==", "a"},
      {"line breaks anywhere", "dH\nlw\r\nZT1o\rb3N0\n", "type=host"},
      {"line break between fills", "YQ=\r\n=", "a"},
      {"stray character between groups", "dHlwZT1o*b3N0", "type=h"},
      {"stray character inside a group", "dHlwZT*ob3N0", "typ"},
      {"space is a stray character", "dHlw ZT1o", "typ"},
      {"url alphabet is foreign", "dHlw-_1o", "typ"},
      {"text after a completed fill group", "YQ==YWI=", "a"},
      {"garbage after a completed fill group", "dHlwYWI=!!!\n??", "typab"},
      {"incomplete last group", "dHlwZT1", "typ"},
      {"single fill needs a second", "dHlwYQ=A", "typ"},
      {"single fill at the end", "dHlwYQ=", "typ"},
      {"fill too early", "dHlwY===", "typ"},
      {"fill first", "=AAA", ""},
      {"binary", "AP8A/w==", std::string("\0\xff\0\xff", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBase64(c.text), c.want);
  }
}

// Lengths 0 to 69 cover each remainder modulo 3 many times, and the fixed seed repeats the same
// bytes on every run. The longest text has 92 characters, more than the 76 at which some encoders
// wrap, so a line break would be noticed. For the size, 4 bytes give (4 + 2) / 3 * 4 = 8
// characters.
TEST(EncodeBase64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 70; ++len) {
    std::string data(len, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::string text = encodeBase64(data);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decodeBase64(text), data) << "length " << len;
  }
  EXPECT_EQ(encodeBase64("type=host"), "dHlwZT1ob3N0");
  EXPECT_EQ(encodeBase64("ab"), "YWI=");
}

// Short keys are filled with zero bytes, 5 + 27 = 32, and a 40-byte key keeps its first 32 bytes.
TEST(Key, FixKeySize) {
  EXPECT_EQ(fixKeySize("short"), std::string("short") + std::string(27, '\0'));
  EXPECT_EQ(fixKeySize(kKey), kKey);
  EXPECT_EQ(fixKeySize(kKey + "12345678"), kKey);
  EXPECT_EQ(fixKeySize(""), std::string(32, '\0'));
}

TEST(Key, GetKeyFromSettingOrFile) {
  testutil::TempDir dir;
  configurationStruct cfg;
  cfg.encryption = false;
  cfg.key = kKey;
  // With encryption off a configured key is not even looked at: there is no key and no cipher,
  // rather than an error.
  EXPECT_EQ(getKey(cfg), std::nullopt);
  EXPECT_EQ(createCipher(std::string(kKey), false), nullptr);

  cfg.encryption = true;
  EXPECT_EQ(getKey(cfg), kKey);
  cfg.key = "secret";
  EXPECT_EQ(getKey(cfg), fixKeySize("secret"));

  // The key setting wins over the file.
  cfg.keyfile = dir.Write("one", "other\n");
  EXPECT_EQ(getKey(cfg), fixKeySize("secret"));

  // The file is read only once the key setting is empty. Exactly one trailing line feed is dropped
  // from it, so "secret\n\n" keeps one and "secret\r\n" keeps its CR.
  cfg.key.clear();
  EXPECT_EQ(getKey(cfg), fixKeySize("other"));
  cfg.keyfile = dir.Write("two", "secret\n\n");
  EXPECT_EQ(getKey(cfg), fixKeySize("secret\n"));
  cfg.keyfile = dir.Write("crlf", "secret\r\n");
  EXPECT_EQ(getKey(cfg), fixKeySize("secret\r"));
  // A file holding just a line feed is the exception: the line feed stays and becomes the key.
  cfg.keyfile = dir.Write("lf", "\n");
  EXPECT_EQ(getKey(cfg), fixKeySize("\n"));
}

// Encryption without key or key file must stop with a panic rather than go on unencrypted. Both
// the exception text and the log line are matched to the letter, spelling included.
TEST(Key, NoKeyWithEncryptionIsAPanic) {
  configurationStruct cfg;
  cfg.encryption = true;
  LogCapture log;
  try {
    getKey(cfg);
    FAIL() << "getKey returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "no key set but encyption enabled!");
  }
  EXPECT_TRUE(log.contains("][Panic][cipher.cc:")) << log.text();
  EXPECT_TRUE(log.contains("] no key set but encyption enabled!\n")) << log.text();
}

TEST_F(CipherTest, KnownAnswerBlock) {
  // AES-256 example vector of FIPS-197, appendix C.3.
  std::string key;
  // The key is the bytes 00 to 1f, and the block below is 00, 11, 22 up to ff, since 15 * 0x11 =
  // 0xff. Input and output share one buffer, so the test also covers working in place, which
  // encrypt relies on.
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  auto cipher = createCipher(key, true);
  ASSERT_NE(cipher, nullptr);
  unsigned char block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i * 0x11);
  ASSERT_TRUE(cipher->encryptBlocks(block, block, 16));
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(block), 16)),
            "8ea2b7ca516745bfeafc49904b496089");
  ASSERT_TRUE(cipher->decryptBlocks(block, block, 16));
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(block), 16)),
            "00112233445566778899aabbccddeeff");
}

TEST_F(CipherTest, EncryptFillsWithLineFeeds) {
  useKey(kKey);
  struct Case {
    size_t len;
    size_t want;
  } cases[] = {{0, 0}, {1, 16}, {16, 16}, {20, 32}, {32, 32}, {33, 48}};
  // Sizes round up to whole blocks: 20 bytes become 32 with 12 line feeds, while 16 stay 16 and
  // nothing stays nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string text(c.len, 'x');
    std::string sealed;
    ASSERT_FALSE(encrypt(text, true, &sealed));
    ASSERT_EQ(sealed.size(), c.want);
    if (c.len > 0) {
      EXPECT_NE(sealed.substr(0, 16), std::string(16, 'x'));
    }
    // The cipher is used directly because decrypt would refuse a text of x's, and a parsed record
    // could not show the fill.
    std::string opened = sealed;
    auto* p = reinterpret_cast<unsigned char*>(opened.data());
    ASSERT_TRUE(getCipher()->decryptBlocks(p, p, opened.size()));
    EXPECT_EQ(opened, text + std::string(c.want - c.len, '\n'));
  }
  std::string plain;
  ASSERT_FALSE(encrypt("as is", false, &plain));
  EXPECT_EQ(plain, "as is");
}

TEST_F(CipherTest, DecryptRefusesBadCiphertext) {
  useKey(kKey);
  std::string sealed;
  ASSERT_FALSE(encrypt("type=host\nhost_name=h\n", true, &sealed));
  receivedStruct r;
  ASSERT_FALSE(decrypt(sealed, true, &r));
  EXPECT_EQ(r.hostName, "h");

  // The sealed text is 32 bytes long, so 31 and 33 bytes are no whole number of blocks. The empty
  // text and the second block alone pass that test but do not start with "type=": ECB opens each
  // block by itself, and the second one begins with "ame=h".
  const std::string cases[] = {"", sealed.substr(0, 31), sealed + "x", sealed.substr(16)};
  for (const auto& data : cases) {
    Error err = decrypt(data, true, &r);
    ASSERT_TRUE(err) << data.size();
    EXPECT_EQ(err.text(), kInvalidDataError);
  }
  // Another key decrypts to noise, which is refused.
  useKey("another key");
  Error err = decrypt(sealed, true, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kInvalidDataError);
}

TEST_F(CipherTest, NoCipherWithEncryptionOnIsAnError) {
  setCipher(nullptr);
  receivedStruct r;
  // Sixteen bytes are one whole block, so the length cannot be what gets refused; the missing
  // cipher has to be reported.
  Error err = decrypt(std::string(16, 'x'), true, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kNoCipherError);
  std::string out = "untouched";
  err = encrypt("type=host\n", true, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kNoCipherError);
  EXPECT_EQ(out, "untouched");
  // Encryption off needs no cipher.
  EXPECT_FALSE(decrypt("type=host\n", false, &r));
}

// A stray character cuts the payload after the last whole group before it; with encryption on
// the job survives only when the cut falls on a block boundary.
TEST_F(CipherTest, StrayCharacterCutsThePayload) {
  useKey(kKey);
  // 48 bytes: the first block boundary that is also a base64 group boundary (64 characters).
  std::string head = "type=host\nhost_name=h1\ncommand_line=/bin/true\n";
  // The three lines take 46 bytes, and two line feeds bring them to 48, which is 3 cipher blocks
  // and 16 base64 groups. The added line feeds read as empty lines.
  head.resize(48, '\n');
  std::string text = head + "service_description=disk\ntimeout=9\n";
  std::string sealed;
  ASSERT_FALSE(encrypt(text, true, &sealed));
  std::string b64 = encodeBase64(sealed);

  receivedStruct r;
  // Cutting at character 64 leaves 48 bytes, so the first three blocks open and the keys behind
  // them are simply absent.
  ASSERT_FALSE(decrypt(decodeBase64(b64.substr(0, 64) + "*" + b64.substr(64)), true, &r));
  EXPECT_EQ(r.hostName, "h1");
  EXPECT_EQ(r.commandLine, "/bin/true");
  EXPECT_EQ(r.serviceDescription, "");
  EXPECT_EQ(r.timeout, 0);

  // Cutting at character 60 leaves 45 bytes, no multiple of 16, so the whole payload is refused.
  Error err = decrypt(decodeBase64(b64.substr(0, 60) + "*" + b64.substr(60)), true, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kInvalidDataError);

  // Without encryption the keys before the cut survive.
  std::string plain64 = encodeBase64(text);
  // 32 characters give 24 bytes: the first two lines and the "c" of the third, which has no "="
  // and is ignored. The command line left in `r` by the earlier call must be gone.
  ASSERT_FALSE(decrypt(decodeBase64(plain64.substr(0, 32) + "*" + plain64.substr(32)), false, &r));
  EXPECT_EQ(r.hostName, "h1");
  EXPECT_EQ(r.commandLine, "");
}

// Payloads produced by the openssl and base64 tools decode to the record they describe.
TEST_F(CipherTest, DecodesPayloadOfTheOpensslTool) {
  const std::string text =
      "type=service\nresult_queue=check_results\nhost_name=db 1\nservice_description=load\n"
      "start_time=1700000000.000000\nnext_check=1700000300.0\ncore_time=1699999999.75\n"
      "timeout=45\ncommand_line=/usr/lib/nagios/plugins/check_load -w 5,4,3 -c 9,8,7\n";
  std::string filled = text;
  filled.resize((text.size() + 15) / 16 * 16, '\0');  // the producer fills with zero bytes
  // One key is shorter than 32 bytes and one longer, so both the filling and the cutting have to
  // match what the tool is given. The tool takes the key as hex digits, already fitted to size.
  for (const std::string& rawKey : {std::string("short key"), kKey + "with extra bytes"}) {
    SCOPED_TRACE(rawKey);
    useKey(rawKey);
    auto enc = testutil::Run(
        {"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", hex(fixKeySize(rawKey))}, filled);
    ASSERT_EQ(enc.exit_code, 0) << enc.err;
    auto b64 = testutil::Run({"base64"}, enc.out);  // wraps lines at 76 characters
    ASSERT_EQ(b64.exit_code, 0) << b64.err;
    // Makes sure that the output really was wrapped: its first line feed must not be its last
    // character, or the skipping of line breaks would go untested.
    ASSERT_NE(b64.out.find('\n'), b64.out.size() - 1);

    receivedStruct r;
    Error err = decrypt(decodeBase64(b64.out), true, &r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(r.typ, "service");
    EXPECT_EQ(r.resultQueue, "check_results");
    EXPECT_EQ(r.hostName, "db 1");
    EXPECT_EQ(r.serviceDescription, "load");
    EXPECT_EQ(r.startTime, 1700000000.0);
    EXPECT_EQ(r.nextCheck, 1700000300.0);
    EXPECT_EQ(r.coreTime, 1699999999.75);
    EXPECT_EQ(r.timeout, 45);
    EXPECT_EQ(r.commandLine, "/usr/lib/nagios/plugins/check_load -w 5,4,3 -c 9,8,7");
  }
}

// Readers running while the cipher is replaced see the old or the new one, never neither.
TEST_F(CipherTest, ReplacingTheCipherUnderLoad) {
  // The payload is sealed with the first key, so a reader accepts it under cipher A and gets
  // kInvalidDataError under cipher B. Anything else, such as kNoCipherError or a half-replaced
  // cipher, counts as wrong.
  const std::string keyA = "key A", keyB = "key B";
  auto cipherA = createCipher(keyA, true), cipherB = createCipher(keyB, true);
  setCipher(cipherA);
  std::string sealed;
  ASSERT_FALSE(encrypt("type=host\nhost_name=a\n", true, &sealed));

  std::atomic<int> running{3}, accepted{0}, refused{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        receivedStruct r;
        Error err = decrypt(sealed, true, &r);
        if (!err && r.hostName == "a") {
          ++accepted;
        } else if (err && err.text() == kInvalidDataError) {
          ++refused;
        } else {
          ++wrong;
        }
        std::string out;
        // Works under either cipher: the 10 bytes always fill up to one block of 16.
        if (encrypt("type=host\n", true, &out) || out.size() != 16) ++wrong;
      }
      --running;
    });
  }
  // Swaps until the last reader has counted itself out; the upper bound keeps the loop finite. The
  // readers use locals by reference, so they are joined before those go away.
  for (int i = 0; running > 0 && i < 10000000; ++i) setCipher(i % 2 ? cipherA : cipherB);
  for (auto& t : readers) t.join();
  // Only `wrong` is checked, because how often each cipher is met depends on timing.
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tessel
