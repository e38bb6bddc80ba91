/*
 * Holds the shared state constants and finds the best or worst state by sorting the caller's list
 * by code and taking its first or last element.
 */
#include "verdict/States.h"

#include <algorithm>

namespace verdict {

const State OK{"OK", 0};
const State Warning{"Warning", 1};
const State Critical{"Critical", 2};
const State Unknown{"Unknown", 3};

const Error& ErrNoStates() {
  // Never destroyed: a run-time limit task may still report it while the process ends.
  static const Error* const err = new Error("The given States do not contain a State");
  return *err;
}

Error States::getSorted() {
  if (empty()) return ErrNoStates();
  auto byCode = [](const State& a, const State& b) { return a.code < b.code; };
  // std::sort may reorder states of equal code; a list already in order is left untouched.
  if (!std::is_sorted(begin(), end(), byCode)) std::sort(begin(), end(), byCode);
  return Error();
}

std::pair<const State*, Error> States::GetBest() {
  if (Error err = getSorted()) return {nullptr, err};
  return {&front(), Error()};
}

std::pair<const State*, Error> States::GetWorst() {
  if (Error err = getSorted()) return {nullptr, err};
  return {&back(), Error()};
}

}  // namespace verdict
