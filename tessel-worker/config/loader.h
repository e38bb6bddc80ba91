// Files the worker loads or creates: the log file (with its directory) and the key file.
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <utility>

#include "tessel-worker/base/error.h"

namespace tessel {

// Opens `path` for reading, creating it (and its directories) first when it is missing.
// Returns the open descriptor (or -1) and an error when a file that had been missing still
// cannot be opened. An open failure is also logged.
std::pair<int, Error> openFileOrCreate(const std::string& path);

// Creates the missing directories of `path` (mode 0755) and an empty file there (mode 0666),
// both reduced by the umask. A directory that cannot be created is a Panic.
void createDirectoryAndFile(const std::string& path);

// The raw key from a key file: its whole content less one trailing line feed (only when the
// file is longer than one byte). An unreadable file ends the process through the last words.
std::string readKeyFile(const std::string& path);

}  // namespace tessel
