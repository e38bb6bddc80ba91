#include "skyprobe/helper/plainVector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace skyprobe::helper {
namespace {

// What a decoding hands over, as text, so that two decodings can be compared.
class recorder : public ResultVisitor {
 public:
  void Restart() override { seen.clear(); }
  void Scalar(const SamplePair& p) override { seen.push_back("scalar " + pair(p)); }
  void VectorSample(LabelSet metric, const SamplePair& p) override {
    seen.push_back(labels(metric) + " " + pair(p));
  }
  void MatrixSeries(LabelSet metric, std::span<const SamplePair> values) override {
    std::string s = "series " + labels(metric);
    for (const SamplePair& p : values) s += " " + pair(p);
    seen.push_back(s);
  }
  std::vector<std::string> seen;

 private:
  static std::string labels(LabelSet metric) {
    std::string s;
    for (const auto& [name, value] : metric)
      s += "[" + std::string(name) + "=" + std::string(value) + "]";
    return s;
  }
  static std::string pair(const SamplePair& p) {
    return std::to_string(p.timestamp) + "@" +
           (std::isnan(p.value) ? "NaN" : std::to_string(p.value));
  }
};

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
    body.reserve(body.size() + 64);
    recorder fast, full;
    bool taken = DecodePlainVector(body, fast);
    EXPECT_EQ(taken, c.shortcut) << c.body;
    if (!taken) continue;
    ValueType type;
    EXPECT_FALSE(DecodeQueryAnswerInFull(200, body, &type, full)) << c.body;
    EXPECT_EQ(type, ValueType::Vector) << c.body;
    EXPECT_EQ(fast.seen, full.seen) << c.body;
  }
}

// Through DecodeQueryAnswer an answer the shortcut gives up on half way is decoded afresh.
TEST(DecodePlainVector, GivingUpRestartsTheVisitor) {
  std::string body = Vector(R"({"metric":{"a":"1"},"value":[1,"1"]},)"
                            R"({"metric":{"a":"2"},"value":[2,"2"],"extra":null})");
  body.reserve(body.size() + 64);
  recorder seen;
  ValueType type;
  ASSERT_FALSE(DecodeQueryAnswer(200, body, &type, seen));
  EXPECT_EQ(type, ValueType::Vector);
  EXPECT_EQ(seen.seen, (std::vector<std::string>{"[a=1] 1000@1.000000", "[a=2] 2000@2.000000"}));
}

std::string Samples(int count, const std::string& extraLast = "") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += R"({"metric":{"__name__":"m","i":")" + std::to_string(i) + R"("},"value":[)" +
           std::to_string(1000 + i) + R"(,")" + std::to_string(i) + R"("]})";
  }
  return out + extraLast;
}

// Two threads, each with its visitor: together they see what one sees, the earlier samples
// first; an answer that is no plain vector in either part is left to the general decoder.
TEST(PlainVectorThreaded, TwoPartsMakeTheWhole) {
  struct Case {
    std::string name, body;
    bool taken;
  } cases[] = {
      {"plain", Vector(Samples(2000)), true},
      {"no split point", Vector(Samples(1)), true},
      {"with notes",
       R"({"status":"success","data":{"resultType":"vector","result":[)" + Samples(2000) +
           R"(]},"warnings":["w"]})",
       true},
      {"escape late", Vector(Samples(2000, R"(,{"metric":{"a":"
"},"value":[1,"1"]})")),
       false},
      {"broken late", Vector(Samples(2000, ",{}")), false},
      {"not a vector",
       R"({"status":"success","data":{"resultType":"matrix","result":[)" + Samples(2000) + "]}}",
       false},
      {"broken early", Vector("{}," + Samples(2000)), false},
      {"cut off", Vector(Samples(2000)).substr(0, 60000), false},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    body.reserve(body.size() + 64);
    recorder first, second, alone;
    EXPECT_EQ(DecodePlainVectorInTwo(body, first, second), c.taken) << c.name;
    EXPECT_EQ(DecodePlainVector(body, alone), c.taken) << c.name;
    if (!c.taken) continue;
    std::vector<std::string> joined = first.seen;
    joined.insert(joined.end(), second.seen.begin(), second.seen.end());
    EXPECT_EQ(joined, alone.seen) << c.name;
    if (c.name == "plain") {
      EXPECT_FALSE(second.seen.empty());
    }
  }
}

}  // namespace
}  // namespace skyprobe::helper
