#include <string>
#include <vector>

#include "tessel_worker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tessel::Worker(TESSEL_BUILD, args);
}
