/*
 * Checks the text form of timestamps, the URL built for an instant query and the age check of
 * returned data, all with fixed instants so that results do not depend on when the tests run.
 * Timestamp text follows the process's time zone, so the tests that print one hold a ZoneGuard
 * while they do, and its destructor puts TZ back.
 */
#include "skyprobe/helper/prometheus.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace skyprobe::helper {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer that getenv gave.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one mean different things, so a variable that was not there is
    // removed rather than set to "".
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

system_clock::time_point At(int64_t ns) { return system_clock::time_point(nanoseconds(ns)); }

TEST(FormatRFC3339, FractionAndZone) {
  {
    ZoneGuard utc("UTC");
    EXPECT_EQ(FormatRFC3339(At(1700000000LL * 1000000000)), "2023-11-14T22:13:20Z");
    EXPECT_EQ(FormatRFC3339(At(1700000000LL * 1000000000 + 500000000)), "2023-11-14T22:13:20.5Z");
    EXPECT_EQ(FormatRFC3339(At(1700000000LL * 1000000000 + 1)), "2023-11-14T22:13:20.000000001Z");
    // 120000 ns is .000120000 as nine digits; dropping the trailing zeros leaves .00012.
    EXPECT_EQ(FormatRFC3339(At(1700000000LL * 1000000000 + 120000)), "2023-11-14T22:13:20.00012Z");
    // An instant before the epoch must round down: -1 ns is second -1 plus 999999999 ns, not
    // second 0 with a negative fraction.
    EXPECT_EQ(FormatRFC3339(At(-1)), "1969-12-31T23:59:59.999999999Z");
  }
  {
    ZoneGuard east("XYZ-05:30");  // POSIX sign: five and a half hours east of UTC
    // 22:13:20 plus 5:30 passes midnight, so the date moves on as well.
    EXPECT_EQ(FormatRFC3339(At(1700000000LL * 1000000000)), "2023-11-15T03:43:20+05:30");
  }
  {
    ZoneGuard west("XYZ+03");
    EXPECT_EQ(FormatRFC3339(At(1700000000LL * 1000000000)), "2023-11-14T19:13:20-03:00");
  }
}

TEST(NewAPIClientV1, QueryUrl) {
  ZoneGuard utc("UTC");
  struct Case {
    std::string address, url;
  } cases[] = {
      {"http://h:9090", "http://h:9090/api/v1/query?query=up&time=2023-11-14T22%3A13%3A20.25Z"},
      {"http://h:9090/", "http://h:9090/api/v1/query?query=up&time=2023-11-14T22%3A13%3A20.25Z"},
      {"http://h/prometheus///",
       "http://h/prometheus/api/v1/query?query=up&time=2023-11-14T22%3A13%3A20.25Z"},
      {"https://h/a/./b/../c?x=1&y=%2F#frag",
       "https://h/a/c/api/v1/query?query=up&time=2023-11-14T22%3A13%3A20.25Z&x=1&y=%2F"},
      // Every parameter goes out ordered by name; the address's own query and time give way.
      {"http://h/p?tenant=7&query=old&b=1&time=0&a=2",
       "http://h/p/api/v1/query?a=2&b=1&query=up&tenant=7&time=2023-11-14T22%3A13%3A20.25Z"},
      {"http://h/sc alar",
       "http://h/sc%20alar/api/v1/query?query=up&time=2023-11-14T22%3A13%3A20.25Z"},
  };
  for (const Case& c : cases) {
    auto [client, err] = NewAPIClientV1(c.address);
    ASSERT_FALSE(err) << c.address;
    // The last 250000000 ns print as .25, and the colons of the time are escaped as %3A.
    EXPECT_EQ(client->QueryUrl("up", At(1700000000250000000)).String(), c.url);
  }
  EXPECT_EQ(NewAPIClientV1("http://[x").second.text(), "parse \"http://[x\": missing ']' in host");
}

TEST(Freshness, ExcessInWholeSeconds) {
  auto now = At(1700000000LL * 1000000000);
  struct Case {
    // A negative age is a timestamp in the future, which counts as fresh.
    int64_t ageMs, limit;
    std::optional<int64_t> excess;
  } cases[] = {
      {301500, 300, 1},          {300999, 300, std::nullopt},
      {301000, 300, 1},          {300000, 300, std::nullopt},
      {10000000, 300, 9700},     {-5000000, 300, std::nullopt},
      {301500, 0, std::nullopt}, {1000, -5, 6},
  };
  // 301500 ms against 300 s is 1.5 s over and gives 1, while 300999 ms is under a whole second
  // over and gives nothing. Only 0 turns the check off: with limit -5, an age of 1 s gives 6.
  for (const Case& c : cases) {
    EXPECT_EQ(FreshnessExcess(now, now - milliseconds(c.ageMs), c.limit), c.excess)
        << c.ageMs << " " << c.limit;
  }
}

}  // namespace
}  // namespace skyprobe::helper
