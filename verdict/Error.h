// An error value of the plugin result toolkit: empty means "no error", otherwise it carries a
// text. Copies share one identity, so an error created once (such as the shared empty-list or
// reversed-range error) compares equal to its copies and to nothing else; two errors made
// separately with the same text are different errors. Immutable, safe to share between threads.
#pragma once

#include <memory>
#include <string>

namespace verdict {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }

  // The error's text; empty for "no error".
  const std::string& text() const {
    static const std::string kNone;
    return text_ ? *text_ : kNone;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace verdict
