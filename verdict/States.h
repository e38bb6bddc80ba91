// Plugin states and lists of them. The four constants exist once static initialisation is done
// (do not read them from other static initialisers) and never change, so any thread may read
// them. A `States` list belongs to its caller and is not synchronised.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "verdict/Error.h"

namespace verdict {

struct State {
  std::string name;  // first word of the status line
  int code;          // exit code and severity rank

  const std::string& String() const { return name; }

  friend bool operator==(const State&, const State&) = default;
};

extern const State OK;        // "OK", 0
extern const State Warning;   // "Warning", 1
extern const State Critical;  // "Critical", 2
extern const State Unknown;   // "Unknown", 3

// The one error returned whenever a `States` list is empty.
const Error& ErrNoStates();

// A list of states ordered by severity (ascending `code`), worst last.
class States : public std::vector<State> {
 public:
  using std::vector<State>::vector;

  int Len() const { return static_cast<int>(size()); }
  bool Less(int i, int j) const { return (*this)[i].code < (*this)[j].code; }
  void Swap(int i, int j) { std::swap((*this)[i], (*this)[j]); }

  // Sorts the list in place by ascending code; ErrNoStates() when it is empty.
  Error getSorted();
  // The state with the lowest code (pointing into this list), after sorting the list.
  std::pair<const State*, Error> GetBest();
  // The state with the highest code (pointing into this list), after sorting the list.
  std::pair<const State*, Error> GetWorst();
};

}  // namespace verdict
