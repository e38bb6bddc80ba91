// Error values of the worker: an empty Error means success. Errors carry the text that the
// worker logs or reports and, for failed system calls, the errno that caused them.
// Immutable after construction; safe to copy between threads.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tessel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int sysErrno = 0)
      : set_(true), text_(std::move(text)), sysErrno_(sysErrno) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }
  int sysErrno() const { return sysErrno_; }

 private:
  bool set_ = false;
  std::string text_;
  int sysErrno_ = 0;
};

// The system's description of an errno value as the worker prints it: lower-case first letter
// ("no such file or directory", "permission denied").
inline std::string errnoText(int err) {
  char buf[256];
  const char* s = ::strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// An Error for a failed operation on a path: "<op> <path>: <errno text>".
inline Error pathError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + errnoText(err), err);
}

}  // namespace tessel
