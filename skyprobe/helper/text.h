// Small text operations that the modes, the HTTP client and the command line share. Pure
// functions, any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "verdict/Error.h"

namespace re2 {
class RE2;
}

namespace skyprobe::helper {

// ASCII letters in lower case; other bytes unchanged.
std::string Lower(std::string_view s);

// Without leading blanks (space, tab) and trailing blanks or carriage return.
std::string_view TrimBlanks(std::string_view s);

// `pattern` compiled (Perl-like syntax, leftmost-first); none for an empty pattern. A bad one
// is the error "error parsing regexp: <reason>".
std::pair<std::unique_ptr<re2::RE2>, verdict::Error> CompileRegex(std::string_view pattern);

}  // namespace skyprobe::helper
