#include "tessel-worker/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "tessel-worker/config/logger.h"

namespace tessel {

std::pair<int, Error> openFileOrCreate(const std::string& path) {
  struct stat st;
  bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) createDirectoryAndFile(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = pathError("open", path, errno);
    LOG_ERROR("could not open file %s: %s", path, err.text());
    if (missing) return {-1, Error("open file " + path + " failed: " + err.text(), err.sysErrno())};
    return {-1, Error()};
  }
  return {fd, Error()};
}

void createDirectoryAndFile(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    // mkdir -p, one level at a time, so the modes are those of mkdir(2) with the umask.
    for (size_t pos = 1; pos != std::string::npos;) {
      pos = dir.find('/', pos);
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        LOG_PANIC("%s", pathError("mkdir", part, errno).text());
      }
      if (pos != std::string::npos) ++pos;
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

std::string readKeyFile(const std::string& path) {
  std::string key;
  bool ok = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) key.append(buf, static_cast<size_t>(n));
    ok = n == 0;
    ::close(fd);
  }
  if (!ok) {
    std::time_t now = std::time(nullptr);
    std::tm tm;
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s could not open keyfile\n", stamp);
    std::fflush(stderr);
    logPanicExit("could not open keyfile");
  }
  if (key.size() > 1 && key.back() == '\n') key.pop_back();
  return key;
}

}  // namespace tessel
