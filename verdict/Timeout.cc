#include "verdict/Timeout.h"

#include <charconv>
#include <string>
#include <thread>

#include "verdict/Exit.h"

namespace verdict {
namespace {

void sleepFor(std::chrono::duration<double> d) {
  using namespace std::chrono;
  if (!(d.count() > 0)) return;
  // Beyond the clock's range (about 292 years) the limit can never be reached.
  if (d.count() >= 1e9) {
    for (;;) std::this_thread::sleep_for(hours(24));
  }
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(d);
  while (steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

// printf's "%f": fixed notation, six decimals, independent of the locale.
std::string fixedSix(double v) {
  char buf[400];  // the largest double has 309 integer digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, end);
}

}  // namespace

void StartTimeout(std::chrono::duration<double> d) {
  HoldExitAtProcessEnd();
  std::string message = "Timeout reached after " + fixedSix(d.count()) + "s";
  std::thread([d, message = std::move(message)] {
    sleepFor(d);
    Exit(Unknown, message);
  }).detach();
}

}  // namespace verdict
