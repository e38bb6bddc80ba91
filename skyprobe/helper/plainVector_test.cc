/*
 * Tests the plain vector shortcut by decoding the same text in two ways and comparing what a
 * visitor was handed, written down as strings. The first tests give the decoders a whole body,
 * while the stream tests feed it through a byte source that cuts it into pieces and can fail part
 * way. The bodies come from string helpers that check nothing, so a case can be malformed on
 * purpose. Where the expected result comes from another decoder, a test proves agreement only;
 * fixed lists and messages pin the exact results.
 */
#include "skyprobe/helper/plainVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace skyprobe::helper {
namespace {

// What a decoding hands over, as text, so that two decodings can be compared.
class recorder : public ResultVisitor {
 public:
  // Samples from an abandoned attempt do not count, so a restart drops them and leaves those of
  // the last attempt.
  void Restart() override { seen.clear(); }
  void Scalar(const SamplePair& p) override { seen.push_back("scalar " + pair(p)); }
  void VectorSample(LabelSet metric, const SamplePair& p) override {
    seen.push_back(labels(metric) + " " + pair(p));
  }
  // A series is one entry however many points it has, so a series handed over in two parts would
  // show up as a difference.
  void MatrixSeries(LabelSet metric, std::span<const SamplePair> values) override {
    std::string s = "series " + labels(metric);
    for (const SamplePair& p : values) s += " " + pair(p);
    seen.push_back(s);
  }
  std::vector<std::string> seen;

 private:
  // Labels stay in the order they were handed over, so two decodings that order them differently
  // do not compare equal.
  static std::string labels(LabelSet metric) {
    std::string s;
    for (const auto& [name, value] : metric)
      s += "[" + std::string(name) + "=" + std::string(value) + "]";
    return s;
  }
  // std::to_string prints six decimals, so values that differ only beyond the sixth compare equal.
  // NaN gets a fixed text because its printed form may carry a sign.
  static std::string pair(const SamplePair& p) {
    return std::to_string(p.timestamp) + "@" +
           (std::isnan(p.value) ? "NaN" : std::to_string(p.value));
  }
};

// Puts `samples` unchanged between the brackets of the result list. Nothing is checked or escaped,
// so a trailing comma or a broken sample reaches the decoder as written.
std::string Vector(const std::string& samples) {
  return R"({"status":"success","data":{"resultType":"vector","result":[)" + samples + "]}}";
}

// The shortcut takes the answers Prometheus writes and reaches the values the general decoder
// reaches; anything else it leaves to the general decoder.
TEST(DecodePlainVector, AgreesWithTheGeneralDecoder) {
  const std::string up =
      R"({"metric":{"__name__":"up","job":"node"},"value":[1700000000.123,"1"]})";
  struct Case {
    std::string body;
    bool shortcut;
  } cases[] = {
      {Vector(up + "," + up), true},
      {Vector(""), true},
      {" {\n \"status\" : \"success\" ,\t\"data\" : { \"resultType\" : \"vector\" , \"result\" : [ "
       "{ \"metric\" : { } , \"value\" : [ -1.5 , \"NaN\" ] } ] } }\r\n",
       true},
      {R"({"status":"success","data":{"resultType":"vector","result":[]},"warnings":["w"],)"
       R"("infos":[]})",
       true},
      {Vector(R"({"metric":{"b":"1","a":"2","b":"3"},"value":[01,"+Inf"]})"), true},
      {Vector(R"({"metric":{"k":"gr\u00fc\u00df"},"value":[1,"1e3"]})"), false},  // escapes
      {Vector("{\"metric\":{\"k\":\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x99\x82\"},\"value\":[1,\"-2\"]}"),
       true},
      {Vector(R"({"value":[1,"1"],"metric":{}})"), false},
      {Vector(R"({"metric":{},"value":[1,"1"],"x":1})"), false},
      {Vector(R"({"metric":{},"value":[1e3,"1"]})"), false},
      {Vector(R"({"metric":{},"value":[1,"x"]})"), false},
      {Vector(R"({"metric":{},"value":[1,"1",2]})"), false},
      {Vector(R"({"metric":{"a":1},"value":[1,"1"]})"), false},
      {Vector("{\"metric\":{\"a\":\"\xff\"},\"value\":[1,\"1\"]}"), false},
      {Vector("{\"metric\":{\"a\":\"\x01\"},\"value\":[1,\"1\"]}"), false},
      {Vector(up) + " x", false},
      {Vector(up + ","), false},
      {Vector(up).substr(0, 60), false},
      {R"({"status":"success","data":{"resultType":"vector","result":[]},"warnings":[1]})", false},
      {R"({"data":{"resultType":"vector","result":[]},"status":"success"})", false},
      {R"({"status":"success","data":{"result":[],"resultType":"vector"}})", false},
      {R"({"status":"success","data":{"resultType":"matrix","result":[]}})", false},
      {R"({"status":"error","errorType":"bad_data","error":"x"})", false},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    // Reserving adds room behind the text without changing its size, so both decoders still see
    // the same characters.
    body.reserve(body.size() + 64);
    recorder fast, full;
    bool taken = DecodePlainVector(body, fast);
    EXPECT_EQ(taken, c.shortcut) << c.body;
    // After a refusal the recorder may hold samples read before the shortcut gave up, and these do
    // not count, so there is nothing to compare.
    if (!taken) continue;
    ValueType type;
    // An error converts to true, so EXPECT_FALSE asks for a decoding without error.
    EXPECT_FALSE(DecodeQueryAnswerInFull(200, body, &type, full)) << c.body;
    EXPECT_EQ(type, ValueType::Vector) << c.body;
    EXPECT_EQ(fast.seen, full.seen) << c.body;
  }
}

// Through DecodeQueryAnswer an answer the shortcut gives up on half way is decoded afresh.
TEST(DecodePlainVector, GivingUpRestartsTheVisitor) {
  // The first sample is complete and already handed over when the second fails at the comma before
  // "extra", where its closing brace was due. Without a restart of the visitor, [a=1] would be
  // listed twice.
  std::string body = Vector(R"({"metric":{"a":"1"},"value":[1,"1"]},)"
                            R"({"metric":{"a":"2"},"value":[2,"2"],"extra":null})");
  body.reserve(body.size() + 64);
  recorder seen;
  ValueType type;
  ASSERT_FALSE(DecodeQueryAnswer(200, body, &type, seen));
  EXPECT_EQ(type, ValueType::Vector);
  EXPECT_EQ(seen.seen, (std::vector<std::string>{"[a=1] 1000@1.000000", "[a=2] 2000@2.000000"}));
}

// Sample i has label i, timestamp 1000 + i seconds and value i, so no two are alike and a lost,
// repeated or misplaced one changes the recorded list.
std::string Samples(int count, const std::string& extraLast = "") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += R"({"metric":{"__name__":"m","i":")" + std::to_string(i) + R"("},"value":[)" +
           std::to_string(1000 + i) + R"(,")" + std::to_string(i) + R"("]})";
  }
  return out + extraLast;
}

// Hands a text over in pieces of one size, as a network does, and fails after `failAfter`
// bytes when that is set.
class pieces : public ByteSource {
 public:
  // `text` is kept as a view, so the string behind it must outlive the source. With the default
  // `failAfter` the failure is never reached.
  pieces(std::string_view text, size_t piece, size_t failAfter = std::string::npos)
      : text_(text), piece_(piece), failAfter_(failAfter) {}
  ssize_t Read(char* buf, size_t n, std::string* err) override {
    if (pos_ >= failAfter_) {
      *err = "read tcp: connection reset by peer";
      return -1;
    }
    // The smallest limit wins. With pieces of 4096 and a failure after 60000, and a buffer that
    // holds a piece, fourteen reads give 4096 bytes, the fifteenth gives the last 2656, and the
    // next one fails. Once the text is used up this comes to 0, which tells the decoder that the
    // answer has ended.
    size_t take = std::min({n, piece_, text_.size() - pos_, failAfter_ - pos_});
    std::memcpy(buf, text_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  std::string_view text_;
  size_t piece_, failAfter_, pos_ = 0;
};

// Read as it arrives, in pieces of any size, an answer comes to what the whole answer comes
// to: the same values once each and in order, also where the reading gives up on the shortcut
// after handing samples over, and the same error.
TEST(AnswerStreamThreaded, AgreesWithTheWholeAnswer) {
  const std::string many = Samples(3000);  // several blocks: judged on a second thread
  const std::string escaped = R"({"metric":{"a":"x\"y"},"value":[1,"1"]})";
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"plain", 200, Vector(many)},
      {"one sample", 200, Vector(Samples(1))},
      {"empty", 200, Vector("")},
      {"with notes", 200,
       R"({"status":"success","data":{"resultType":"vector","result":[)" + many +
           R"(]},"warnings":["w"],"infos":[]})"},
      {"escape first", 200, Vector(escaped + "," + many)},
      {"escape late", 200, Vector(many + "," + escaped + "," + Samples(2))},
      {"escape last", 200, Vector(many + "," + escaped)},
      {"broken late", 200, Vector(many + ",{}")},
      {"bad separator late", 200, Vector(many + " x" + Samples(1))},
      {"cut inside a sample", 200, Vector(many).substr(0, 70000)},
      {"cut after a sample", 200, Vector(many).substr(0, Vector(many).rfind(']'))},
      {"cut in the tail", 200, Vector(many).substr(0, Vector(many).size() - 1)},
      {"garbage after the answer", 200, Vector(many) + " x"},
      {"error after the data", 200,
       R"({"status":"success","data":{"resultType":"vector","result":[)" + many +
           R"(]},"status":"error","errorType":"bad_data","error":"late"})"},
      {"second data", 200,
       R"({"status":"success","data":{"resultType":"vector","result":[)" + Samples(2) +
           R"(]},"data":{"resultType":"scalar","result":[1,"2"]}})"},
      {"matrix", 200,
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,"1"]]}]}})"},
      {"error answer", 422, R"({"status":"error","errorType":"execution","error":"timeout"})"},
      {"server error", 503, R"({"status":"error","error":"busy"})"},
      {"no content", 204, ""},
  };
  for (const Case& c : cases) {
    std::string whole = c.body;
    whole.reserve(whole.size() + kBodyPadding);
    recorder expected;
    ValueType expectedType;
    // The whole-body decoder sets the expectation once for each case, errors included, and every
    // piece size is then held to it.
    verdict::Error expectedErr = DecodeQueryAnswer(c.status, whole, &expectedType, expected);
    // Pieces of 1 and 7 bytes break off inside names, numbers and quotes, so the decoder has to
    // resume at any point. The largest size exceeds every body here, so the piece size no longer
    // limits a read.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      if (piece == 1 && c.body.size() > 200000) continue;
      pieces source(c.body, piece);
      recorder seen;
      ValueType type;
      verdict::Error err;
      std::string readErr;
      // The return value tells only whether reading worked; a fault in the answer itself arrives
      // in `err`. So even the malformed bodies must return true here.
      ASSERT_TRUE(DecodeQueryAnswerStream(c.status, source, &type, seen, &err, &readErr))
          << c.name << " " << piece << ": " << readErr;
      EXPECT_EQ(err.text(), expectedErr.text()) << c.name << " " << piece;
      // When an error is expected only its text has to agree. Samples handed over before the fault
      // was found do not count, so they are not compared.
      if (expectedErr) continue;
      EXPECT_EQ(type, expectedType) << c.name << " " << piece;
      EXPECT_EQ(seen.seen, expected.seen) << c.name << " " << piece;
    }
  }
}

// A read that fails half way is the reader's error, and a visitor that throws on the second
// thread throws where the decoding was called.
TEST(AnswerStreamThreaded, FailuresInTheMiddle) {
  std::string body = Vector(Samples(3000));
  // The body is far longer than 60000 bytes, so the failure comes between samples already read and
  // samples still to come.
  pieces failing(body, 4096, 60000);
  recorder seen;
  ValueType type;
  verdict::Error err;
  std::string readErr;
  // The reader's message must come through in `readErr` unchanged, apart from `err`, which is for
  // faults in the answer.
  EXPECT_FALSE(DecodeQueryAnswerStream(200, failing, &type, seen, &err, &readErr));
  EXPECT_EQ(readErr, "read tcp: connection reset by peer");

  struct throwing : recorder {
    void VectorSample(LabelSet metric, const SamplePair& p) override {
      // Throws on the 2501st sample, when 2500 are recorded. The body holds 3000, so the decoding
      // is stopped before its end.
      if (seen.size() == 2500) throw std::bad_alloc();
      recorder::VectorSample(metric, p);
    }
  } thrower;
  // The first source has been read up to its failure, so the same body needs a new one that starts
  // at the beginning.
  pieces source(body, 4096);
  EXPECT_THROW(DecodeQueryAnswerStream(200, source, &type, thrower, &err, &readErr),
               std::bad_alloc);
}

}  // namespace
}  // namespace skyprobe::helper
