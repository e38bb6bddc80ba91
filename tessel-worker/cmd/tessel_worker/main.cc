#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessel-worker/process/tessel_worker.h"
#include "tessel-worker/process/tessel_worker_linux.h"
#include "tessel_build.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  tessel::blockProcessSignals();
  std::vector<std::string> args(argv, argv + argc);
  int code = tessel::Worker(TESSEL_BUILD, args);
  // Threads of the pool may still run; end without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
