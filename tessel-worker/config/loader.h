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
// both reduced by the umask. A directory that cannot be created is a Panic. The file is not
// created through a symbolic link.
void createDirectoryAndFile(const std::string& path);

// Creates `dir` and its missing parents (mode 0755 reduced by the umask), one level at a time.
Error createDirectories(const std::string& dir);

// Opens the log file for appending, creating it when missing (mode 0644 reduced by the umask);
// never through a symbolic link, and only a regular file (a link planted at the path must not
// make the worker append to another file).
std::pair<int, Error> openLogForAppend(const std::string& path);

// The raw key from a key file: its whole content less one trailing line feed (only when the
// file is longer than one byte). An unreadable file ends the process through the last words.
std::string readKeyFile(const std::string& path);

// The same, with an error in place of the end of the process (a reload must not end it).
std::pair<std::string, Error> loadKeyFile(const std::string& path);

}  // namespace tessel
