/*
 * Small string helpers: two work byte by byte on their argument, and the third wraps RE2 so that a
 * bad pattern comes back as an error value.
 */
#include "skyprobe/helper/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace skyprobe::helper {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::pair<std::unique_ptr<re2::RE2>, verdict::Error> CompileRegex(std::string_view pattern) {
  // Success with a null pointer: callers must test the pointer before matching.
  if (pattern.empty()) return {nullptr, verdict::Error{}};
  re2::RE2::Options options;
  // RE2 would otherwise log the failure itself, besides the error returned here.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return {nullptr, verdict::Error("error parsing regexp: " + re->error())};
  return {std::move(re), verdict::Error{}};
}

}  // namespace skyprobe::helper
