// The worker process: its entry (Worker), and the usage and version texts.
#pragma once

#include <string>
#include <vector>

#include "configuration_parser.h"

namespace tessel {

// Prints the usage text on standard output and exits with code 3.
[[noreturn]] void printUsage();

// The usage text as printed by printUsage.
std::string usageText();

// Prints "<name> - version <version> (Build: <build>)" on standard output.
void printVersion(const configurationStruct& config);

// The whole life of the process; returns the exit code for main.
int Worker(const std::string& build, const std::vector<std::string>& args);

}  // namespace tessel
