// Tests' own cgroup v2 subtree: a directory with a name unique to the run, made below this
// process's cgroup and removed again (with every check cgroup below it) however the test ends.
// Where the machine offers no writable cgroup v2 subtree, `why()` says what is missing.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel-worker/supervisor/cgroup.h"
#include "tessel-worker/supervisor/spawner.h"

namespace tessel {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TestCgroups {
 public:
  explicit TestCgroups(CgroupLimits limits = {}, std::vector<std::string> controllers = {}) {
    std::string mount = cgroup2MountFrom(ReadText("/proc/self/mountinfo"));
    std::string own = cgroup2PathFrom(ReadText("/proc/self/cgroup"));
    if (mount.empty() || own.empty()) {
      why_ = "no cgroup v2 hierarchy is mounted";
      return;
    }
    std::random_device rd;
    root_ = (own == "/" ? mount : mount + own) + "/tessel-test-" + std::to_string(::getpid()) +
            "-" + std::to_string(rd());
    if (::mkdir(root_.c_str(), 0755) != 0) {
      why_ = "cannot create a cgroup below " + mount + own + ": " + std::strerror(errno);
      root_.clear();
      return;
    }
    for (const auto& c : controllers) {
      std::ofstream(root_ + "/cgroup.subtree_control") << "+" << c;
    }
    cgroups_ = std::make_shared<CheckCgroups>(root_, true, limits, controllers);
    auto probe = cgroups_->acquire();
    int err = 0;
    if (!probe) {
      why_ = "cannot create a check cgroup below " + root_;
    } else if (!cloneIntoCgroupWorks(probe->dirFd(), &err)) {
      why_ = std::string("clone3 into a cgroup fails: ") + std::strerror(err);
    }
    cgroups_->release(std::move(probe));
    if (!why_.empty()) cgroups_.reset();
  }

  // Whatever the test left: processes killed, check cgroups and the root removed.
  ~TestCgroups() {
    cgroups_.reset();
    if (root_.empty()) return;
    if (DIR* d = ::opendir(root_.c_str())) {
      std::vector<std::string> left;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("check-", 0) == 0) left.push_back(root_ + "/" + name);
      }
      ::closedir(d);
      for (const auto& dir : left) {
        std::ofstream(dir + "/cgroup.kill") << "1";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::rmdir(dir.c_str()) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    ::rmdir(root_.c_str());
  }

  const std::shared_ptr<CheckCgroups>& cgroups() const { return cgroups_; }
  const std::string& root() const { return root_; }
  // Empty when the subtree can be used; else why not.
  const std::string& why() const { return why_; }

 private:
  std::string root_;
  std::string why_;
  std::shared_ptr<CheckCgroups> cgroups_;
};

}  // namespace tessel
