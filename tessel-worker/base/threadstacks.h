// The stacks of all threads of the process, for the stack dump (SIGUSR1) and the profiling
// pages. Each thread records its own stack: it is sent a real-time signal (SIGRTMIN + 1) whose
// handler takes a backtrace, one thread at a time, and the collector waits up to 500 ms for it.
//
// Thread safety: collectThreadStacks may be called from any thread; captures are serialised. The
// capture handler is installed once, by installStackCapture or the first collection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tessel {

// Installs the capture handler and loads backtrace()'s unwinder now, so that no signal handler
// loads it later. Later calls do nothing.
void installStackCapture();

// The stacks of all threads of the process, cut at `limit` bytes.
std::string collectThreadStacks(size_t limit);

// The kernel's id of the calling thread.
pid_t currentThreadId();

}  // namespace tessel
