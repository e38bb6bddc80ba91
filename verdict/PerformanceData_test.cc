#include "verdict/PerformanceData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace verdict {
namespace {

ThresholdRef T(const char* text) { return NewThreshold(text).first; }

TEST(performanceData, EntryText) {
  performanceData up("up", "1");
  EXPECT_EQ(up.toString(), "'up'=1;;;;");

  performanceData duration("duration", "0.25");
  duration.Unit("s").Min(0);
  EXPECT_EQ(duration.toString(), "'duration'=0.25s;;;0;");

  performanceData rate("health_rate", "1");
  rate.Warn(T("0.9:")).Crit(T("0.5:")).Min(0).Max(1);
  EXPECT_EQ(rate.toString(), "'health_rate'=1;0.9:;0.5:;0;1");

  performanceData empty("x", "5");
  empty.Warn(nullptr).Crit(ThresholdRef());
  EXPECT_EQ(empty.toString(), "'x'=5;;;;");

  performanceData inside("x", "5");
  inside.Warn(T(" @10:20 "));
  EXPECT_EQ(inside.toString(), "'x'=5;@10:20;;;");

  performanceData onlyMax("x", "5");
  onlyMax.Crit(T("~:3")).Max(1e21);
  EXPECT_EQ(onlyMax.toString(), "'x'=5;;~:3;;1" + std::string(21, '0'));

  // The last call wins.
  performanceData twice("x", "5");
  twice.Unit("B").Unit("%").Min(1).Min(2).Warn(T("1")).Warn(nullptr);
  EXPECT_EQ(twice.toString(), "'x'=5%;;;2;");

  // Labels are printed as they are, nothing escaped.
  performanceData odd("it's a \"label\" = x;y", "1");
  EXPECT_EQ(odd.toString(), "'it's a \"label\" = x;y'=1;;;;");

  performanceData bounds("x", "0");
  bounds.Min(-INFINITY).Max(std::nan(""));
  EXPECT_EQ(bounds.toString(), "'x'=0;;;-Inf;NaN");
}

TEST(NewPerformanceData, ValueText) {
  struct Case {
    double v;
    std::string text;
  } cases[] = {
      {2.5, "2.5"},         {100, "100"},          {1e6, "1000000"},
      {1e21, "1" + std::string(21, '0')},          {1e-7, "0.0000001"},
      {std::nan(""), "NaN"}, {INFINITY, "+Inf"},  {-INFINITY, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewPerformanceData("v", c.v).toString(), "'v'=" + c.text + ";;;;");
  }
}

TEST(PrintPerformanceData, RegistrationOrderWithTrailingSpace) {
  const std::string before = PrintPerformanceData();
  NewPerformanceData("a", 1);
  NewPerformanceDataString("b", "2").Unit("ms");
  NewPerformanceData("label with spaces", 3).Warn(T("@10:20")).Min(0).Max(100);
  EXPECT_EQ(PrintPerformanceData(),
            before + "'a'=1;;;; 'b'=2ms;;;; 'label with spaces'=3;@10:20;;0;100 ");
}

TEST(PrintPerformanceData, HandlesStayValidWhileTheRegistryGrows) {
  performanceData& first = NewPerformanceDataString("first", "1");
  const std::string before = PrintPerformanceData();
  std::string added;
  for (int i = 0; i < 5000; ++i) {
    NewPerformanceData("n", i);
    added += "'n'=" + std::to_string(i) + ";;;; ";
  }
  first.Unit("B").Max(9);
  EXPECT_EQ(first.toString(), "'first'=1B;;;;9");
  const std::string all = PrintPerformanceData();
  // The entry's new attributes show in its old place, before the later entries.
  const std::string oldText = "'first'=1;;;; ";
  ASSERT_EQ(before.substr(before.size() - oldText.size()), oldText);
  EXPECT_EQ(all, before.substr(0, before.size() - oldText.size()) + "'first'=1B;;;;9 " + added);
}

// Creation, setters and printing from several threads: every print is a prefix of the final
// registration order of whole entries, and nothing is lost.
TEST(RegistryThreaded, ConcurrentCreationAndPrinting) {
  const std::string base = PrintPerformanceData();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<bool> done{false};
  std::vector<std::string> prints;
  std::thread printer([&] {
    while (!done.load() && prints.size() < 500) prints.push_back(PrintPerformanceData());
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        NewPerformanceData("t" + std::to_string(t), i).Unit("s").Warn(NewThreshold("5").first);
      }
    });
  }
  for (auto& m : makers) m.join();
  done = true;
  printer.join();

  const std::string all = PrintPerformanceData();
  ASSERT_EQ(all.compare(0, base.size(), base), 0);
  // Every thread's entries appear once each, in that thread's order.
  std::vector<int> next(kThreads, 0);
  size_t pos = base.size();
  while (pos < all.size()) {
    size_t end = all.find(' ', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string entry = all.substr(pos, end - pos);
    int t = entry[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << entry;
    EXPECT_EQ(entry, "'t" + std::to_string(t) + "'=" + std::to_string(next[t]) + "s;5;;;");
    ++next[t];
    pos = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
  // A print taken while entries were being made is the start of the final text, up to the
  // attributes of the entry that was being filled in at that moment.
  for (const std::string& p : prints) {
    ASSERT_GE(p.size(), base.size());
    ASSERT_TRUE(p.empty() || p.back() == ' ');
    size_t cut = p.size() > base.size() ? p.rfind("'t") : p.size();
    ASSERT_EQ(all.compare(0, cut, p, 0, cut), 0) << p.substr(cut);
  }
}

}  // namespace
}  // namespace verdict
