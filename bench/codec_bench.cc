// The job payload codec on its hot paths: one typical encrypted job payload decoded into a
// received job, and one typical answer encoded into a result payload. Each is run beside a
// bare OpenSSL loop doing only the cryptographic and base64 work on the same bytes, the floor
// of any implementation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/job/answer.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/job/encrypt.h"

namespace {

// AES-256 takes exactly 32 bytes of key. The baselines pass kKey.data() to OpenSSL, which gets no
// length and reads 32 bytes regardless, so the string must not become shorter.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// A service check as a monitoring core sends it: 400 bytes of ciphertext.
std::string typicalPlaintext() {
  std::string text =
      "type=service\nresult_queue=check_results\nhost_name=app-server-042.example.com\n"
      "service_description=HTTP response time\nstart_time=1700000000.123456\n"
      "next_check=1700000300.000000\ncore_time=1700000000.120001\ntimeout=60\n"
      "command_line=/usr/lib/nagios/plugins/check_http -H app-server-042.example.com -u "
      "/health -w 2 -c 5 -t 60 --sni -E\n";
  // The text above is 327 bytes, so this appends 73 NULs. 400 is 25 whole AES blocks of 16; a text
  // longer than 400 would be cut here.
  text.resize(400, '\0');
  return text;
}

tessel::answer typicalAnswer() {
  tessel::answer a;
  a.hostName = "app-server-042.example.com";
  a.serviceDescription = "HTTP response time";
  a.coreStartTime = 1700000000.120001;
  a.startTime = 1700000001;
  a.finishTime = 1700000002;
  a.returnCode = 0;
  a.source = "Tessel Worker @ worker-07";
  a.output =
      "HTTP OK: HTTP/1.1 200 OK - 1534 bytes in 0.012 second response time "
      "|time=0.012345s;2.000000;5.000000;0.000000 size=1534B;;;0";
  a.resultQueue = "check_results";
  a.active = "active";
  return a;
}

struct Setup {
  std::string payload;  // base64 of the ciphertext, as the job server delivers it
  // The cipher goes in before encrypt() runs, because encrypt() is given no key of its own.
  Setup() {
    tessel::setLogDestinationForTest(2, tessel::Severity::Error);
    tessel::setCipher(tessel::createCipher(kKey, true));
    std::string sealed;
    if (tessel::encrypt(typicalPlaintext(), true, &sealed)) std::abort();
    payload = tessel::encodeBase64(sealed);
  }
};
// The function-local static is built once, on the first call. Callers make that call before their
// timed loop, so its cost stays out of the figures.
const Setup& setup() {
  static Setup s;
  return s;
}

void BM_DecodePayload(benchmark::State& state) {
  const std::string& payload = setup().payload;
  for (auto _ : state) {
    // A fresh object each pass, so building and destroying it counts as part of the decode.
    tessel::receivedStruct received;
    tessel::Error err = tessel::decrypt(tessel::decodeBase64(payload), true, &received);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_DecodePayload);

void BM_BaselineDecodePayload(benchmark::State& state) {
  const std::string& payload = setup().payload;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  // Without padding, EVP_DecryptUpdate releases the last block at once instead of holding it back
  // for a final call. ECB also carries nothing from block to block, so one context serves every
  // pass.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  unsigned char raw[512], plain[512];
  for (auto _ : state) {
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(payload.data()),
                            static_cast<int>(payload.size()));
    int out = 0;
    // EVP_DecodeBlock counts the bytes that '=' stands for: 400 bytes of ciphertext are 536 base64
    // characters, which decode to n = 402. Rounding down to whole blocks gives 400 again.
    EVP_DecryptUpdate(ctx, plain, &out, raw, n / 16 * 16);
    benchmark::DoNotOptimize(plain);
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_BaselineDecodePayload);

void BM_CreateAnswer(benchmark::State& state) {
  // Called only for its side effects, the cipher and log setup; a benchmark filter can make this
  // the first one to run.
  setup();
  tessel::answer a = typicalAnswer();
  for (auto _ : state) {
    std::string payload;
    tessel::Error err = tessel::createAnswer(a, true, &payload);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_CreateAnswer);

void BM_BaselineCreateAnswer(benchmark::State& state) {
  tessel::answer a = typicalAnswer();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  // With padding off, the input must be whole blocks, hence the newline fill in the loop.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  char text[1024];
  unsigned char sealed[1024], b64[1500];
  for (auto _ : state) {
    // This answer formats to 373 characters; 11 newlines bring it to 384, or 24 blocks, and base64
    // makes 512 characters of it plus a NUL. A longer sample must still fit text with its fill.
    int n = std::snprintf(text, sizeof text,
                          "type=%s\nhost_name=%s\nservice_description=%s\ncore_start_time=%f\n"
                          "start_time=%f\nfinish_time=%f\nreturn_code=%d\nexited_ok=1\nsource=%s\n"
                          "output=%s\n",
                          a.active.c_str(), a.hostName.c_str(), a.serviceDescription.c_str(),
                          a.coreStartTime, a.startTime, a.finishTime, a.returnCode,
                          a.source.c_str(), a.output.c_str());
    while (n % 16) text[n++] = '\n';
    int out = 0;
    EVP_EncryptUpdate(ctx, sealed, &out, reinterpret_cast<unsigned char*>(text), n);
    benchmark::DoNotOptimize(EVP_EncodeBlock(b64, sealed, out));
    benchmark::DoNotOptimize(b64);
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_BaselineCreateAnswer);

}  // namespace

BENCHMARK_MAIN();
