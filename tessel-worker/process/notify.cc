#include "tessel-worker/process/notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "tessel-worker/base/error.h"
#include "tessel-worker/config/logger.h"

namespace tessel {
namespace {

// A state the manager does not get leaves it waiting (and, for READY=1, ends in its start
// timeout): worth a Warn line. The environment is kept for the next notification.
void send(const std::string& state, const char* name) {
  int rc = ::sd_notify(0, state.c_str());
  if (rc < 0) LOG_WARN("could not notify the service manager (%s): %s", name, errnoText(-rc));
}

}  // namespace

void notifyReady() { send("READY=1", "READY=1"); }

void notifyReloading() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t usec =
      static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec), "RELOADING=1");
}

void notifyStopping() { send("STOPPING=1", "STOPPING=1"); }

void notifyWatchdog() {
  // Missed keep-alives show in the manager's own log when it acts on them.
  int rc = ::sd_notify(0, "WATCHDOG=1");
  if (rc < 0) LOG_DEBUG("could not notify the service manager (WATCHDOG=1): %s", errnoText(-rc));
}

std::chrono::microseconds watchdogTimeout() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0) return {};
  return std::chrono::microseconds(usec);
}

}  // namespace tessel
