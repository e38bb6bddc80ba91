/*
 * Checks entry texts first on objects built directly, which never enter the registry, and then
 * through the process-wide registry with single entries, batches and threads. The registry has no
 * reset, so a test that prints it takes a snapshot and compares what follows that prefix; entries
 * it adds stay for the tests after it. Batch texts are held against those of single entries. In
 * the threaded tests a printer thread keeps its first complaint in a string, which the main thread
 * reads after joining it.
 */
#include "verdict/PerformanceData.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  // Both calls store an empty reference, so the optional has a value while the reference has none;
  // appendTo tests both before it reads the input.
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
  EXPECT_EQ(odd.toString(), "'it''s a \"label\" = x;y'=1;;;;");
  // Two leading quotes become four behind the opening one, five in all; the last becomes two
  // before the closing one, three in all.
  performanceData quotes("''x'", "1");
  EXPECT_EQ(quotes.toString(), "'''''x'''=1;;;;");

  performanceData bounds("x", "0");
  bounds.Min(-INFINITY).Max(std::nan(""));
  EXPECT_EQ(bounds.toString(), "'x'=0;;;-Inf;NaN");
}

TEST(NewPerformanceData, ValueText) {
  struct Case {
    double v;
    std::string text;
  } cases[] = {
      {2.5, "2.5"},        {100, "100"},
      {1e6, "1000000"},    {1e21, "1" + std::string(21, '0')},
      {1e-7, "0.0000001"}, {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},  {-INFINITY, "-Inf"},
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
  // Newest entry when the snapshot is taken, so its text ends that snapshot and can be cut off
  // below.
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

TEST(performanceDataBatch, EntriesAsSingleOnes) {
  struct Case {
    std::string label;
    double value;
    ThresholdRef warn, crit;
  } cases[] = {
      {"up", 1, nullptr, nullptr},
      {"it's 'quoted'", 2.5, T("0.9:"), T("@10:20")},
      {"{job=\"a|b\"}", std::nan(""), nullptr, T("~:3")},
      {"", INFINITY, T("5"), nullptr},
      {"x", -1e21, nullptr, nullptr},
      {std::string(3 << 20, 'l') + "'", 1e-7, nullptr, nullptr},  // larger than a piece
  };
  performanceDataBatch batch;
  std::string want;
  for (const Case& c : cases) {
    // Add asks Open for twice the label's length: 2 * 3145729 = 6291458 bytes in the last case,
    // more than the usual 1048576 of a piece, so that entry gets a new, larger one.
    batch.Add(c.label, c.value, c.warn, c.crit);
    // Built outside the registry, so the expected text comes from appendTo while the batch writes
    // its own.
    performanceData single(c.label, FormatNumber(c.value));
    single.Warn(c.warn).Crit(c.crit);
    want += single.toString() + " ";
  }
  const std::string before = PrintPerformanceData();
  batch.Commit();
  EXPECT_TRUE(PrintPerformanceData() == before + want);
}

// Batches take their place among single entries at the time of their commit; nothing shows
// before it. The pieces for writing are the same text.
TEST(performanceDataBatch, CommitOrderAmongSingleEntries) {
  const std::string before = PrintPerformanceData();
  performanceDataBatch batch;
  NewPerformanceData("a", 1);
  // Made before d but placed behind it, since a batch gets its place from the number of entries
  // registered at its commit.
  batch.Add("b", 2, nullptr, nullptr);
  batch.Add("c", 3, nullptr, nullptr);
  performanceData& d = NewPerformanceData("d", 4);
  EXPECT_EQ(PrintPerformanceData(), before + "'a'=1;;;; 'd'=4;;;; ");
  batch.Commit();
  batch.Commit();  // nothing new to register
  batch.Add("e", 5, T("1"), nullptr);
  // Shows in d's old place although a batch was committed since: single entries are turned into
  // text at each print, batch text is fixed once added.
  d.Unit("s");
  batch.Commit();
  NewPerformanceData("f", 6);
  const std::string all = PrintPerformanceData();
  // Both filled batches carry the same entry count, as no single entry was made between their
  // commits, so commit order alone keeps b and c before e.
  EXPECT_EQ(all, before + "'a'=1;;;; 'd'=4s;;;; 'b'=2;;;; 'c'=3;;;; 'e'=5;1;;; 'f'=6;;;; ");
  std::string scratch, joined;
  for (std::string_view piece : PerformanceDataPieces(&scratch)) {
    // With two batches in a row no scratch text lies between them, and such an empty range must be
    // left out.
    EXPECT_FALSE(piece.empty());
    joined += piece;
  }
  EXPECT_EQ(joined, all);
}

// One entry of the threaded test, "'tT'=I" followed by the attributes set so far: none, the
// unit, or unit and warn. Returns "'tT'=I" and how many of the attributes are there, or a
// negative count for anything else.
std::pair<std::string, int> splitEntry(const std::string& entry) {
  // In "'t2'=17s;;;;" the mark is at 3 and the digits end at 7, giving "'t2'=17" and the rest
  // "s;;;;", a count of 1.
  size_t digits = entry.find("'=");
  if (entry.rfind("'t", 0) != 0 || digits == std::string::npos) return {entry, -1};
  size_t end = entry.find_first_not_of("0123456789", digits + 2);
  if (end == std::string::npos || end == digits + 2) return {entry, -1};
  const std::string rest = entry.substr(end);
  const int done = rest == ";;;;" ? 0 : rest == "s;;;;" ? 1 : rest == "s;5;;;" ? 2 : -1;
  return {entry.substr(0, end), done};
}

// Creation, setters and printing from several threads: nothing is lost, torn or reordered.
TEST(RegistryThreaded, ConcurrentCreationAndPrinting) {
  const std::string base = PrintPerformanceData();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  auto entries = [&](const std::string& text) {
    std::vector<std::string> out;
    // Starts behind the earlier entries, whose labels may hold spaces; the labels made in this
    // test have none, so a space ends an entry.
    for (size_t pos = base.size(), end; pos < text.size(); pos = end + 1) {
      end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
    }
    return out;
  };
  // Each print must extend the one before: the same entries in the same places, each with at
  // least the attributes it had, and whole entries only.
  std::vector<std::string> previous;
  // Replaces previous on success, so each print is measured against the last good one.
  auto extends = [&](const std::string& text) -> ::testing::AssertionResult {
    if (text.compare(0, base.size(), base) != 0 ||
        (text.size() > base.size() && text.back() != ' '))
      return ::testing::AssertionFailure() << "not whole entries after the earlier ones: " << text;
    std::vector<std::string> seen = entries(text);
    if (seen.size() < previous.size()) return ::testing::AssertionFailure() << "entries lost";
    for (size_t i = 0; i < seen.size(); ++i) {
      auto [bare, done] = splitEntry(seen[i]);
      if (done < 0) return ::testing::AssertionFailure() << "malformed entry " << seen[i];
      if (i < previous.size()) {
        auto [oldBare, oldDone] = splitEntry(previous[i]);
        if (bare != oldBare || done < oldDone)
          return ::testing::AssertionFailure() << previous[i] << " became " << seen[i];
      }
    }
    previous = std::move(seen);
    return ::testing::AssertionSuccess();
  };

  std::atomic<bool> done{false};
  // Written by the printer alone and read after its join, which also hands previous over to the
  // main thread; reading either sooner would be a data race.
  std::string firstBad;
  std::thread printer([&] {
    while (!done.load() && firstBad.empty()) {
      auto ok = extends(PrintPerformanceData());
      if (!ok) firstBad = ok.message();
    }
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        performanceData& e = NewPerformanceData("t" + std::to_string(t), i);
        std::this_thread::yield();  // give the printer a chance to see the entry half made
        // Two separate locks, so a print may fall before, between or after them. Unit has to come
        // first, as splitEntry rejects a warn without a unit.
        e.Unit("s").Warn(NewThreshold("5").first);
      }
    });
  }
  for (auto& m : makers) m.join();
  done = true;
  printer.join();
  EXPECT_EQ(firstBad, "");

  const std::string all = PrintPerformanceData();
  EXPECT_TRUE(extends(all));
  // Every thread's entries appear once each, complete, in that thread's order.
  std::vector<int> next(kThreads, 0);
  for (const std::string& entry : entries(all)) {
    // The character after "'t"; one digit is enough for the four threads.
    int t = entry[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << entry;
    // Threads interleave freely, but each one creates its values in rising order, so next[t] is
    // the value its next entry must have.
    EXPECT_EQ(entry, "'t" + std::to_string(t) + "'=" + std::to_string(next[t]) + "s;5;;;");
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// A print while another thread commits batches shows each batch whole or not at all.
TEST(RegistryThreaded, BatchesCommittedWhilePrinting) {
  const std::string base = PrintPerformanceData();
  constexpr int kBatches = 200, kPerBatch = 50;
  std::atomic<bool> done{false};
  std::string firstBad;
  std::thread printer([&] {
    while (!done.load() && firstBad.empty()) {
      std::string scratch, joined;
      for (std::string_view piece : PerformanceDataPieces(&scratch)) joined += piece;
      if (joined.compare(0, base.size(), base) != 0) {
        firstBad = "earlier entries changed";
        break;
      }
      // One space ends each entry and none occurs inside, so this counts entries: 150 is three
      // whole batches, 130 would mean a torn one.
      size_t entries =
          std::count(joined.begin() + static_cast<long>(base.size()), joined.end(), ' ');
      if (entries % kPerBatch != 0) firstBad = "a batch seen in part: " + std::to_string(entries);
    }
  });
  std::string want;
  for (int b = 0; b < kBatches; ++b) {
    performanceDataBatch batch;
    for (int i = 0; i < kPerBatch; ++i) {
      batch.Add("b" + std::to_string(b), i, nullptr, nullptr);
      want += "'b" + std::to_string(b) + "'=" + std::to_string(i) + ";;;; ";
    }
    batch.Commit();
  }
  done = true;
  printer.join();
  EXPECT_EQ(firstBad, "");
  EXPECT_TRUE(PrintPerformanceData() == base + want);
}

}  // namespace
}  // namespace verdict
