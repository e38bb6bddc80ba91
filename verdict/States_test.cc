/*
 * Checks the state constants, the ordering helpers and the best and worst lookup, including what
 * these do to the list they are called on. Both lookups sort in place and return a pointer into
 * the list, so the tests watch the list's order and the addresses as well as the values.
 */
#include "verdict/States.h"

#include <gtest/gtest.h>

namespace verdict {
namespace {

TEST(State, ConstantsHaveTheirNamesAndCodes) {
  const State* all[] = {&OK, &Warning, &Critical, &Unknown};
  const char* names[] = {"OK", "Warning", "Critical", "Unknown"};
  // The index doubles as the expected code, 0 for OK up to 3 for Unknown.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i]->String(), names[i]);
    EXPECT_EQ(all[i]->code, i);
  }
}

TEST(States, LessAndSwapFollowTheCode) {
  States s{Unknown, OK};
  EXPECT_EQ(s.Len(), 2);
  // Unknown is at 0 and OK at 1, so this asks whether 0 < 3.
  EXPECT_TRUE(s.Less(1, 0));
  EXPECT_FALSE(s.Less(0, 1));
  EXPECT_FALSE(s.Less(0, 0));
  s.Swap(0, 1);
  EXPECT_EQ(s, (States{OK, Unknown}));
  // Signed comparison: a negative code sorts first.
  States neg{OK, State{"low", -1}};
  EXPECT_TRUE(neg.Less(1, 0));
}

TEST(States, WorstAndBest) {
  struct Case {
    States in;
    State worst;
    State best;
  } cases[] = {
      {{OK, Critical, Unknown}, Unknown, OK},
      {{Warning, Critical}, Critical, Warning},
      {{Critical}, Critical, Critical},
      {{Critical, OK, Unknown, Warning}, Unknown, OK},
  };
  for (Case& c : cases) {
    // Taken before GetWorst sorts c.in, so that GetBest also starts from the unsorted list.
    States copy = c.in;
    auto [worst, err] = c.in.GetWorst();
    ASSERT_FALSE(err);
    ASSERT_NE(worst, nullptr);
    EXPECT_EQ(*worst, c.worst);
    auto [best, err2] = copy.GetBest();
    ASSERT_FALSE(err2);
    EXPECT_EQ(*best, c.best);
  }
}

TEST(States, GetBestSortsTheCallersListAndPointsIntoIt) {
  States s{Critical, OK, Warning};
  auto [best, err] = s.GetBest();
  ASSERT_FALSE(err);
  EXPECT_EQ(s, (States{OK, Warning, Critical}));
  EXPECT_EQ(best, &s[0]);
  // The list is in order by now, so this call moves nothing and best stays valid.
  auto [worst, err2] = s.GetWorst();
  ASSERT_FALSE(err2);
  EXPECT_EQ(worst, &s[2]);
}

TEST(States, EmptyListGivesTheSharedError) {
  States s;
  auto [worst, err] = s.GetWorst();
  EXPECT_EQ(worst, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "The given States do not contain a State");
  auto [best, err2] = s.GetBest();
  EXPECT_EQ(best, nullptr);
  EXPECT_EQ(err, err2);
  EXPECT_EQ(err, ErrNoStates());
  EXPECT_EQ(s.getSorted(), ErrNoStates());
  // Identity, not text: an error made separately with the same text is another error.
  EXPECT_FALSE(Error("The given States do not contain a State") == ErrNoStates());
}

}  // namespace
}  // namespace verdict
