// Test helper: captures the worker's log lines in memory for the lifetime of the object.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tessel-worker/config/logger.h"

namespace tessel {

class LogCapture {
 public:
  explicit LogCapture(Severity lowest = Severity::Trace) : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    setLogDestinationForTest(fd_, lowest);
  }
  ~LogCapture() {
    resetLogger();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const { return readWhole(fd_); }

  // The whole content of a file descriptor, read from its start.
  static std::string readWhole(int fd) {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  int fd_;
};

}  // namespace tessel
