// Fuzzes the command-line scanner and the configuration file reader of the worker.
// Input: NUL-separated arguments, then (after the first 0x01 byte) a configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/config/logger.h"

namespace {

// Lowercasing the copy first makes the match case-blind, so "--CONFIG=x" and "-V" are caught as
// well.
bool mentionsConfigOrExit(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Includes could name devices that never end; --version/-v exit the process.
  return s.find("config") != std::string::npos || s == "--version" || s == "-v";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once per process, so later inputs reuse the one /dev/null descriptor
  // instead of opening another.
  static bool init = [] {
    tessel::setLogDestinationForTest(::open("/dev/null", O_WRONLY | O_CLOEXEC),
                                     tessel::Severity::Trace);
    return true;
  }();
  (void)init;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string argPart = in, filePart;
  // Only the first 0x01 splits; later ones stay in the file part. Without one, the whole input is
  // arguments and the file becomes a single empty line.
  if (auto sep = in.find('\x01'); sep != std::string::npos) {
    argPart = in.substr(0, sep);
    filePart = in.substr(sep + 1);
  }
  // The process id keeps fuzzers running side by side from overwriting each other's file.
  static const std::string path = "/tmp/tessel-config-fuzz-" + std::to_string(::getpid()) + ".cfg";
  std::string file;
  size_t start = 0;
  // With <=, text after the last newline, even if empty, still counts as a line: "a\nb" is written
  // as "a\nb\n".
  while (start <= filePart.size()) {
    size_t end = filePart.find('\n', start);
    std::string line =
        filePart.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!mentionsConfigOrExit(line)) file += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, file.data(), file.size());
    ::close(fd);
  }
  std::vector<std::string> args = {"tessel_worker", "--config=" + path};
  start = 0;
  // Splits like the loop above, so "a\0" yields "a" and an empty argument.
  while (start <= argPart.size()) {
    size_t end = argPart.find('\0', start);
    std::string a =
        argPart.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!mentionsConfigOrExit(a)) args.push_back(a);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A refused configuration is an ordinary outcome here, so the error is dropped.
  auto [config, err] = tessel::initConfiguration(
      "tessel_worker", "fuzz", [] {}, tessel::checkForReasonableConfig, args);
  (void)err;
  return config ? 0 : 1;
}
