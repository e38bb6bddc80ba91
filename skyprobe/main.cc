#include <malloc.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "skyprobe/commandLine.h"
#include "verdict/Exit.h"

int main(int argc, char** argv) {
  // A large answer is turned into many megabytes of labels and performance data, built and
  // dropped within milliseconds. Kept in the heap and never handed back, that memory is
  // reused instead of being mapped and faulted in again and again. Nothing is reserved up
  // front, so a tight address space limit still works.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // One heap for all threads, so that the thread judging half of a large answer builds its
  // text in that prepared heap too, not in a fresh arena of its own.
  ::mallopt(M_ARENA_MAX, 1);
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
