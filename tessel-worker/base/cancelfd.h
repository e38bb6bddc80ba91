// A descriptor that tells waits on other threads to give up: readable once cancelled, until
// cleared. It is what a connect to a job server takes as its cancel descriptor, and what a poll
// adds beside the descriptors it waits for.
//
// Thread safety: cancel and clear may be called from any thread; get() is constant.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tessel-worker/base/uniquefd.h"

namespace tessel {

// Whether `fd` (a CancelFd's descriptor, or -1 for none) is cancelled now.
inline bool isCancelled(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

class CancelFd {
 public:
  CancelFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // The descriptor to wait on; -1 when none could be made (nothing is then cancelled).
  int get() const { return fd_.get(); }
  void cancel() const {
    uint64_t one = 1;
    if (fd_.valid()) (void)!::write(fd_.get(), &one, sizeof one);
  }
  // Makes it unreadable again, for the next round of waits.
  void clear() const {
    uint64_t v;
    if (fd_.valid()) (void)!::read(fd_.get(), &v, sizeof v);
  }

 private:
  UniqueFd fd_;
};

}  // namespace tessel
