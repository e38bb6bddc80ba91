#include <exception>
#include <new>
#include <string>
#include <vector>

#include "skyprobe/commandLine.h"
#include "verdict/Exit.h"

int main(int argc, char** argv) {
  // Whatever escapes (memory running out above all) still ends as one Unknown status line.
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return skyprobe::Run(args);
  } catch (const std::bad_alloc&) {
    verdict::Exit(verdict::Unknown, "out of memory");
  } catch (const std::exception& e) {
    verdict::Exit(verdict::Unknown, e.what());
  } catch (...) {
    verdict::Exit(verdict::Unknown, "unexpected failure");
  }
}
