/*
 * Checks the time parser and the JSON decoder of the targets mode on fixed texts, without a
 * server. Times are compared as one nanosecond count where the date allows it and otherwise as
 * seconds and nanoseconds apart. The decoder tests go through Decode, which adds the spare
 * capacity that DecodeTargets asks for.
 */
#include "skyprobe/mode/targetsHealth.h"

#include <gtest/gtest.h>

namespace skyprobe::mode {
namespace {

// Fits 64 bits only within about 292 years of 1970: 1700000000 seconds become 1.7e18 of at most
// about 9.22e18. Year 0001 would overflow, so the far dates below do not use it.
int64_t Nanos(wideTime t) { return t.seconds.time_since_epoch().count() * 1000000000 + t.nanos; }

TEST(ParseRFC3339, ValidTimes) {
  struct Case {
    std::string text;
    int64_t nanos;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000LL * 1000000000},
      {"2023-11-14T22:13:20.5Z", 1700000000LL * 1000000000 + 500000000},
      {"2023-11-14T22:13:20.123456789123Z", 1700000000LL * 1000000000 + 123456789},
      {"2023-11-15T03:43:20+05:30", 1700000000LL * 1000000000},
      {"2023-11-14T19:13:20.000000001-03:00", 1700000000LL * 1000000000 + 1},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1000000000},
  };
  // The rows include a fraction of twelve digits, of which nine count, and both signs of the
  // offset: 19:13:20-03:00 lies behind UTC and means 22:13:20Z.
  for (const Case& c : cases) {
    auto [t, err] = ParseRFC3339(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(Nanos(t), c.nanos) << c.text;
  }
  // The texts include a missing zone, a fraction without digits, impossible dates and clock
  // values, and junk after the "Z". The expected message repeats the input, so it must be quoted
  // whole.
  for (std::string bad :
       {"", "yesterday", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
        "2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:60:00Z", "2023-11-14T22:13:60Z", "2023-11-14T22:13:20+0530",
        "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Zjunk", "23-11-14T22:13:20Z"}) {
    EXPECT_EQ(ParseRFC3339(bad).second.text(), "parsing time \"" + bad + "\": not an RFC 3339 time")
        << bad;
  }
  // Years the nanosecond clock cannot hold; Prometheus reports targets never scraped so.
  struct Far {
    std::string text;
    int64_t seconds;
    int32_t nanos;
  } far[] = {
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"0000-01-01T00:00:00.5+01:00", -62167222800, 500000000},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
  };
  // The middle row combines two effects: year 0000 starts at second -62167219200, the +01:00 zone
  // takes off another 3600, and the half second still counts forward from there as a positive
  // number.
  for (const Far& c : far) {
    auto [t, err] = ParseRFC3339(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(t.seconds.time_since_epoch().count(), c.seconds) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
  }
}

targets Decode(std::string body, verdict::Error* err) {
  // `body` is a copy, so growing it leaves the caller's text alone.
  body.reserve(body.size() + 64);
  auto [t, e] = DecodeTargets(body);
  *err = e;
  return t;
}

TEST(DecodeTargets, Fields) {
  verdict::Error err;
  targets t = Decode(R"({"status":"success","data":{"activeTargets":[
      {"discoveredLabels":{"__address__":"a:1","__metrics_path__":"/m","__scheme__":"http","job":"j","x":"y"},
       "labels":{"instance":"a:1","job":"j"},"scrapePool":"j","scrapeUrl":"http://a:1/m",
       "globalUrl":"http://a:1/m","lastError":"e","lastScrape":"2023-11-14T22:13:20Z",
       "lastScrapeDuration":0.001,"health":"up","scrapeInterval":"1s","scrapeTimeout":"1s"},
      {"labels":null,"lastScrape":null}],"droppedTargets":[{"discoveredLabels":{}}]}})",
                     &err);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(t.Status, "success");
  // The first target carries fields the decoder does not know and the second only nulls; both must
  // come through, and `droppedTargets` must not add a third.
  ASSERT_EQ(t.Data.ActiveTargets.size(), 2u);
  const target& a = t.Data.ActiveTargets[0];
  EXPECT_EQ(a.DiscoveredLabels.Address, "a:1");
  EXPECT_EQ(a.DiscoveredLabels.MetricsPath, "/m");
  EXPECT_EQ(a.DiscoveredLabels.Scheme, "http");
  EXPECT_EQ(a.DiscoveredLabels.Job, "j");
  EXPECT_EQ(a.Labels, (std::map<std::string, std::string>{{"instance", "a:1"}, {"job", "j"}}));
  EXPECT_EQ(a.ScrapeURL, "http://a:1/m");
  EXPECT_EQ(a.LastError, "e");
  EXPECT_EQ(Nanos(a.LastScrape), 1700000000LL * 1000000000);
  EXPECT_EQ(a.Health, "up");
  const target& b = t.Data.ActiveTargets[1];
  EXPECT_TRUE(b.Labels.empty());
  EXPECT_EQ(b.Health, "");
}

TEST(DecodeTargets, Errors) {
  struct Case {
    std::string body, prefix;
  } cases[] = {
      {R"({"status":"success","data":{"activeTargets":[{"lastScrape":"now"}]}})",
       "parsing time \"now\": not an RFC 3339 time"},
      {R"({"status":1})", "cannot decode status: "},
      {R"({"status":"success","data":{"activeTargets":[{"labels":{"a":1}}]}})",
       "cannot decode labels: "},
      {R"({"status":"success","data":{"activeTargets":{}}})", "cannot decode activeTargets: "},
      {"<html>", "cannot decode targets: "},
      {"", "cannot decode targets: "},
      {R"({"status":"success"} {})", "cannot decode targets: "},
  };
  // Only the start of the message is compared, because the rest is simdjson's own wording.
  for (const Case& c : cases) {
    verdict::Error err;
    Decode(c.body, &err);
    EXPECT_EQ(err.text().substr(0, c.prefix.size()), c.prefix) << c.body << " -> " << err.text();
  }
}

}  // namespace
}  // namespace skyprobe::mode
