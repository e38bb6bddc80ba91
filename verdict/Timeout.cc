#include "verdict/Timeout.h"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "verdict/Exit.h"

namespace verdict {
namespace {

// The task only sleeps and writes the status block: a small stack, so that a tight address
// space limit (ulimit -v) does not keep it from starting.
constexpr size_t kStackSize = 256 << 10;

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

struct task {
  std::chrono::duration<double> d;
  std::string message;
};

void* run(void* arg) {
  std::unique_ptr<task> t(static_cast<task*>(arg));
  sleepFor(t->d);
  Exit(Unknown, t->message);
}

}  // namespace

Error StartTimeout(std::chrono::duration<double> d) {
  HoldExitAtProcessEnd();
  auto t = std::make_unique<task>(task{d, "Timeout reached after " + fixedSix(d.count()) + "s"});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run, t.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return Error(std::string("cannot start the run-time limit: ") + std::strerror(rc));
  }
  t.release();  // the task owns it now
  return {};
}

}  // namespace verdict
