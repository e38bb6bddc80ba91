// The plugin's exit operations: write the status block to standard output and end the process
// with the state's code. They may be called from any thread; the first call in the process wins
// and writes the whole block, and any later or concurrent call never writes and never returns
// (the winner ends the process).
#pragma once

#include <string_view>

#include "verdict/Error.h"
#include "verdict/States.h"

namespace verdict {

// Writes "<name> - <message>|<performance data>\n<longOutput>" (without "|<performance data>"
// when no entry is registered) and ends the process with s.code. A "|" inside the message or
// the long output is written as "¦" (U+00A6), so that the line still parses. A failed write is
// ignored; when memory runs out, the state name and a short reason are written instead.
[[noreturn]] void LongExit(const State& s, std::string_view message, std::string_view longOutput);

// LongExit with an empty long output.
[[noreturn]] void Exit(const State& s, std::string_view message);

// Returns when `err` is empty; otherwise ends the run as Unknown with the error's text.
void ExitOnError(const Error& err);

// Makes a normal process end (return from main, std::exit) count as the exit, so that an exit
// operation racing with it cannot write a second block. Registered once by StartTimeout.
void HoldExitAtProcessEnd();

}  // namespace verdict
