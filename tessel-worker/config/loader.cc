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
  bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) createDirectoryAndFile(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    Error err = pathError("open", path, errno);
    LOG_ERROR("could not open file %s: %s", path, err.text());
    if (missing) return {-1, Error("open file " + path + " failed: " + err.text(), err.sysErrno())};
    return {-1, Error()};
  }
  return {fd, Error()};
}

Error createDirectories(const std::string& dir) {
  // mkdir -p, one level at a time, so the modes are those of mkdir(2) with the umask.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return pathError("mkdir", part, errno);
    }
    if (pos != std::string::npos) ++pos;
  }
  return Error();
}

void createDirectoryAndFile(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = createDirectories(path.substr(0, slash))) LOG_PANIC("%s", err.text());
  }
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd >= 0) ::close(fd);
}

std::pair<int, Error> openLogForAppend(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not hold the open; it is refused below.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0644);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return {-1, Error("open " + path + ": is a symbolic link", err)};
    return {-1, pathError("open", path, err)};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, Error("open " + path + ": not a regular file")};
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  return {fd, Error()};
}

std::pair<std::string, Error> loadKeyFile(const std::string& path) {
  std::string key;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {"", pathError("open keyfile", path, errno)};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {"", Error("open keyfile " + path + ": not a regular file")};
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) key.append(buf, static_cast<size_t>(n));
  int err = errno;
  ::close(fd);
  if (n != 0) return {"", pathError("read keyfile", path, err)};
  if (key.size() > 1 && key.back() == '\n') key.pop_back();
  return {key, Error()};
}

std::string readKeyFile(const std::string& path) {
  auto [key, err] = loadKeyFile(path);
  if (err) {
    std::time_t now = std::time(nullptr);
    std::tm tm;
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s could not open keyfile\n", stamp);
    std::fflush(stderr);
    logPanicExit("could not open keyfile");
  }
  return key;
}

}  // namespace tessel
