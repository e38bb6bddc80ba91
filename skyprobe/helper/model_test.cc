/*
 * Pins down how a query answer becomes typed data: number texts turn into milliseconds and
 * doubles, and JSON bodies turn into a QueryResult or an exact error text. The two number parsers
 * and the label de-duplication are tested directly first, then again through whole answers, so a
 * failure in both places points at the small function. Whole answers go through Decode, which
 * supplies the spare bytes. Most checks run over tables of input and expected output and print the
 * input on failure, so a new case is usually one more row.
 */
#include "skyprobe/helper/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace skyprobe::helper {
namespace {

// Decodes `body` with the padding the decoder needs.
verdict::Error Decode(int status, std::string body, QueryResult* out) {
  // Reserving changes only the capacity, so the decoder still sees the original length. `body` is
  // taken by value, which keeps the table rows untouched.
  body.reserve(body.size() + 64);
  return DecodeQueryAnswer(status, body, out);
}

// The digits are converted as text, without a detour through a double. Digits past the third
// decimal are cut, not rounded: 1700000000.1239 gives 1700000000123. The sign has to survive a
// zero whole part, so -0.25 gives -250.
TEST(ParseTimestamp, ExactMillisecondsFromText) {
  struct Case {
    std::string text;
    int64_t ms;
  } cases[] = {
      {"1700000000", 1700000000000},
      {"1700000000.1", 1700000000100},
      {"1700000000.123", 1700000000123},
      {"1700000000.1239", 1700000000123},
      {"1700000000.999999", 1700000000999},
      {"0.001", 1},
      {"-1.5", -1500},
      {"-0.25", -250},
      {"9223372036854775", 9223372036854775000},
  };
  for (const Case& c : cases) {
    auto [ms, err] = ParseTimestamp(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  // The grammar is narrower than JSON's: no exponent, no plus sign, and digits on both sides of a
  // dot. Both long numbers are range checks: 9223372036854775808 does not fit int64_t at all,
  // while 9223372036854776 fits but overflows once multiplied by 1000. The largest whole second
  // accepted, 9223372036854775, is in the table above.
  for (std::string bad :
       {"1e9", "1.", ".5", "", "-", "1.2.3", "9223372036854775808", "9223372036854776", "+1"}) {
    EXPECT_EQ(ParseTimestamp(bad).second.text(), "invalid timestamp \"" + bad + "\"") << bad;
  }
}

TEST(ParseSampleValue, NumbersAndSpecials) {
  struct Case {
    std::string text;
    double value;
  } cases[] = {
      {"1", 1},
      {"-2.5", -2.5},
      {"1e3", 1000},
      {"+0.5", 0.5},
      {"+Inf", std::numeric_limits<double>::infinity()},
      {"-Inf", -std::numeric_limits<double>::infinity()},
      {"Inf", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseSampleValue(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // NaN compares unequal to itself, so it cannot be a row of the table and needs isnan.
  EXPECT_TRUE(std::isnan(ParseSampleValue("NaN").first));
  // Bad syntax and a number too large for a double are told apart, and the message quotes the
  // input. An overflow must not quietly become infinity, which is a legal value when spelled out.
  EXPECT_EQ(ParseSampleValue("abc").second.text(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseSampleValue("1e999").second.text(),
            "strconv.ParseFloat: parsing \"1e999\": value out of range");
  // Several of these, such as a leading blank, hexadecimal and nan(1), are accepted by C's strtod,
  // so swapping the parser for it would fail here.
  for (std::string bad : {"", " 1", "1 ", "+NaN", "nan(1)", "0x10", "1,5", "--1"}) {
    EXPECT_TRUE(ParseSampleValue(bad).second) << bad;
  }
}

TEST(DecodeQueryAnswer, ValueKinds) {
  // One result is reused for all the decodes below, so each success must also replace the type
  // left by the one before.
  QueryResult r;
  ASSERT_FALSE(
      Decode(200, R"({"status":"success","data":{"resultType":"scalar","result":[1.5,"2"]}})", &r));
  EXPECT_EQ(r.type, ValueType::Scalar);
  EXPECT_EQ(r.scalar.timestamp, 1500);
  EXPECT_EQ(r.scalar.value, 2);

  // The first label value for `job` holds an escaped quote and the second is plain, so this answer
  // covers unescaping and repeated names together, along with a warnings field ahead of the data.
  ASSERT_FALSE(
      Decode(200,
             R"({"status":"success","warnings":["w"],"data":{"resultType":"vector","result":[)"
             R"({"metric":{"__name__":"up","job":"a\"b","job":"c"},"value":[10,"1"]},)"
             R"({"metric":{},"value":[11.0019,"NaN"]}]}})",
             &r));
  ASSERT_EQ(r.type, ValueType::Vector);
  ASSERT_EQ(r.vector.size(), 2u);
  // A repeated label name keeps the last value.
  EXPECT_EQ(std::vector<Label>(r.vector[0].metric.begin(), r.vector[0].metric.end()),
            (std::vector<Label>{{"__name__", "up"}, {"job", "c"}}));
  EXPECT_TRUE(r.vector[1].metric.empty());
  // 11.0019 seconds is 11001.9 ms, cut to 11001.
  EXPECT_EQ(r.vector[1].point.timestamp, 11001);
  EXPECT_TRUE(std::isnan(r.vector[1].point.value));

  // Here `data` comes before `status` and `result` before `resultType`: JSON members have no fixed
  // order, so the decoder may not count on knowing the type when it meets the samples.
  ASSERT_FALSE(Decode(200,
                      R"({"data":{"result":[{"metric":{"a":"b"},"values":[[1,"1"],[2,"-Inf"]]},)"
                      R"({"metric":{},"values":[]}],"resultType":"matrix"},"status":"success"})",
                      &r));
  ASSERT_EQ(r.type, ValueType::Matrix);
  ASSERT_EQ(r.matrix.size(), 2u);
  ASSERT_EQ(r.matrix[0].metric.size(), 1u);
  EXPECT_EQ(r.matrix[0].metric[0], (Label{"a", "b"}));
  ASSERT_EQ(r.matrix[0].values.size(), 2u);
  EXPECT_EQ(r.matrix[0].values[1].timestamp, 2000);
  EXPECT_EQ(r.matrix[0].values[1].value, -std::numeric_limits<double>::infinity());
  // A series without points stays in the matrix instead of being dropped.
  EXPECT_TRUE(r.matrix[1].values.empty());

  // The result still holds a matrix at this point, so None shows that the type was reset. An empty
  // body is accepted with 204, whereas the Errors test expects a failure for it with 200.
  ASSERT_FALSE(Decode(200, R"({"status":"success","data":null})", &r));
  EXPECT_EQ(r.type, ValueType::None);
  ASSERT_FALSE(Decode(204, "", &r));
  EXPECT_EQ(r.type, ValueType::None);
}

// Label texts are taken from the answer as they are unless escaped, wherever white space
// stands; a repeated name keeps its first place and its last value.
TEST(DecodeQueryAnswer, LabelTexts) {
  // The rows cover blanks, a tab and a line break around the punctuation, escapes in names and
  // values, an empty name, and a null character. That last one is expected through a view of
  // explicit length 1, since a plain literal would end at the null.
  struct Case {
    std::string metric;
    std::vector<Label> labels;
  } cases[] = {
      {R"({ "b" : "1" ,"a":"2" , "b"	:
"3" })",
       {{"b", "3"}, {"a", "2"}}},
      {R"({"a":"x","a":"y","a":"z"})", {{"a", "z"}}},
      {R"({"n\u0061me":"caf\u00e9","q":"\"\\\/","plain":"p"})",
       {{"name", "caf\xc3\xa9"}, {"q", "\"\\/"}, {"plain", "p"}}},
      {R"({"\"":"","":"\u0000"})", {{"\"", ""}, {"", std::string_view("\0", 1)}}},
  };
  for (const Case& c : cases) {
    QueryResult r;
    ASSERT_FALSE(
        Decode(200,
               R"({"status":"success","data":{"resultType":"vector","result":[{"metric":)" +
                   c.metric + R"(, "value" : [ 1 , "2" ] }]}})",
               &r))
        << c.metric;
    ASSERT_EQ(r.vector.size(), 1u);
    EXPECT_EQ(std::vector<Label>(r.vector[0].metric.begin(), r.vector[0].metric.end()), c.labels)
        << c.metric;
    // The value follows the label object in the text, so reading 2 here shows that the decoder
    // resumed at the right place after the labels.
    EXPECT_EQ(r.vector[0].point.value, 2);
  }
}

// A name met again keeps its first place and takes the last value, however the names come.
TEST(KeepLastOfRepeatedNames, FirstPlaceLastValue) {
  struct Case {
    std::vector<Label> in, out;
  } cases[] = {
      {{}, {}},
      {{{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {{{"b", "1"}, {"a", "2"}, {"b", "3"}}, {{"b", "3"}, {"a", "2"}}},
      {{{"a", "1"}, {"a", "2"}, {"a", "3"}}, {{"a", "3"}}},
      {{{"z", "1"}, {"y", "2"}, {"z", "3"}, {"x", "4"}, {"y", "5"}},
       {{"z", "3"}, {"y", "5"}, {"x", "4"}}},
  };
  // The list is rewritten in place and shortened. In the last row z1 y2 z3 x4 y5 becomes z3 y5 x4:
  // z and y keep their places and take their later values.
  for (Case& c : cases) {
    KeepLastOfRepeatedNames(&c.in);
    EXPECT_EQ(c.in, c.out);
  }

  // 200,000 names in random order, a third of them repeated: against a map, and in n log n
  // time (the pairwise search took about 40 s for these).
  std::vector<std::string> names;
  // The labels below are views into these strings, so the vector must be complete before the first
  // label is made; growing it later could move the strings.
  for (int i = 0; i < 133333; ++i) names.push_back("label_" + std::to_string(i));
  // The seed is fixed and the engine's output is defined by the standard, so every run sees the
  // same labels.
  std::mt19937 rng(5);
  std::vector<Label> labels;
  for (int i = 0; i < 200000; ++i) {
    // Values follow the position, so two entries share a value only when they are exactly 133333
    // apart; keeping the wrong occurrence of a name therefore shows up.
    labels.emplace_back(names[rng() % names.size()], names[static_cast<size_t>(i) % names.size()]);
  }
  // The expected result has to be built before the call, which overwrites `labels`. A name counts
  // as new only while `last` lacks it, so the test comes before the assignment.
  std::vector<std::string_view> firstOrder;
  std::map<std::string_view, std::string_view> last;
  for (const Label& l : labels) {
    if (!last.count(l.first)) firstOrder.push_back(l.first);
    last[l.first] = l.second;
  }
  auto start = std::chrono::steady_clock::now();
  KeepLastOfRepeatedNames(&labels);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Stops here on a wrong count, because the loop indexes both lists by the same position.
  ASSERT_EQ(labels.size(), firstOrder.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    ASSERT_EQ(labels[i].first, firstOrder[i]);
    ASSERT_EQ(labels[i].second, last[firstOrder[i]]);
  }
}

TEST(DecodeQueryAnswer, Errors) {
  // Which source the error comes from depends on the status. For 400 and 503 the code is reported,
  // followed by the body's `error` if that is a string. For 422 the envelope's type and message
  // are used, and a body that does not say `error` is inconsistent. For 200 and 201 the data
  // itself is judged.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {503, R"({"status":"success"})", "bad_response: bad response code 503"},
      {400, R"({"status":"error","errorType":"bad_data","error":"x"})",
       "bad_response: bad response code 400: x"},
      {503, R"({"status":"error","errorType":"unavailable","error":"too many queries"})",
       "bad_response: bad response code 503: too many queries"},
      {503, "<html>busy</html>", "bad_response: bad response code 503"},
      {400, R"({"status":"error","error":5})", "bad_response: bad response code 400"},
      {422, R"({"status":"error","errorType":"bad_data","error":"parse error"})",
       "bad_data: parse error"},
      {422, R"({"status":"error"})", ": "},
      {422, R"({"status":"success","data":{"resultType":"scalar","result":[1,"1"]}})",
       "bad_response: inconsistent body for response code"},
      {422, R"({})", "bad_response: inconsistent body for response code"},
      {200, R"({"status":"error","errorType":"a","error":"b"})",
       "bad_response: inconsistent body for response code"},
      {201, R"({"status":"success","data":{"resultType":"string","result":[1,"s"]}})",
       "unexpected value type \"string\""},
      {200, R"({"status":"success","data":{"resultType":"<ValNone>","result":null}})",
       "unexpected value type \"<ValNone>\""},
      {200, R"({"status":"success","data":{}})", "unexpected value type \"<ValNone>\""},
      {200, R"({"status":"success","data":{"resultType":"blob","result":[]}})",
       "unknown value type \"blob\""},
      {200, R"({"status":"success","data":{"resultType":"scalar","result":["1","1"]}})",
       "cannot decode timestamp: not a number"},
      {200, R"({"status":"success","data":{"resultType":"scalar","result":[1e3,"1"]}})",
       "invalid timestamp \"1e3\""},
      {200, R"({"status":"success","data":{"resultType":"scalar","result":[1,"x"]}})",
       "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {200, R"({"status":"success","data":{"resultType":"scalar","result":[1,"1",2]}})",
       "cannot decode sample pair: more than two elements"},
      {200, R"({"status":"success","data":{"resultType":"scalar","result":[1]}})",
       "cannot decode sample pair: expected [timestamp, \"value\"]"},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{}}]}})",
       "cannot decode vector sample: no \"value\""},
      // A data error does not hide what the envelope says.
      {422, R"({"data":{"resultType":"blob"},"status":"error","errorType":"t","error":"m"})",
       "t: m"},
  };
  for (const Case& c : cases) {
    QueryResult r;
    EXPECT_EQ(Decode(c.status, c.body, &r).text(), c.error) << c.status << " " << c.body;
    // Some rows fail only after a valid `resultType` was read, so a failed decode must not leave
    // that type behind.
    EXPECT_EQ(r.type, ValueType::None) << c.body;
  }
  // Only the start of the message is compared. All bodies but the last are broken as JSON or as an
  // envelope; the last is well formed but has a number as a label value, which gets its own
  // message.
  for (std::string body : {"", "nope", "{\"status\":", "{\"status\":1}", "[1]", "{} x",
                           "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":"
                           "[{\"metric\":{\"a\":1}}]}}"}) {
    QueryResult r;
    std::string text = Decode(200, body, &r).text();
    if (body.find("\"a\":1") != std::string::npos) {
      EXPECT_EQ(text.rfind("cannot decode label value: ", 0), 0u) << text;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(text.rfind("bad_response: ", 0), 0u) << body << " -> " << text;
    }
  }
}

}  // namespace
}  // namespace skyprobe::helper
