#include "tessel_worker.h"

#include <cstdio>
#include <cstdlib>

#include "logger.h"

namespace tessel {

std::string usageText() {
  struct Section {
    const char* title;
    std::vector<const char*> options;
  };
  static const Section sections[] = {
      {"Basic Settings:",
       {"--debug=<lvl>", "--logmode=<automatic|stdout|syslog|file>", "--logfile=<path>",
        "--debug-result", "--help|-h", "--config=<configfile>", "--server=<server>",
        "--dupserver=<server>"}},
      {"Encryption:", {"--encryption=<yes|no>", "--key=<string>", "--keyfile=<file>"}},
      {"Job Control:",
       {"--hosts", "--services", "--eventhandler", "--notifications", "--hostgroup=<name>",
        "--servicegroup=<name>", "--max-age=<sec>", "--job_timeout=<sec>"}},
      {"Worker Control:",
       {"--min-worker=<nr>", "--max-worker=<nr>", "--idle-timeout=<nr>", "--max-jobs=<nr>",
        "--spawn-rate=<nr>", "--backgrounding-threshold=<sec>", "--load_limit1=load1",
        "--load_limit5=load5", "--load_limit15=load15", "--mem_limit=<percent>",
        "--show_error_output"}},
      {"Worker Development:",
       {"--debug-profiler=<listen address>", "--cpuprofile=<file>", "--memprofile=<file>"}},
      {"Miscellaneous:", {"--workaround_rc_25"}},
  };
  std::string out = "Usage: worker [OPTION]...\n\n";
  out += "Tessel worker executes host- and servicechecks.\n\n";
  for (const auto& sec : sections) {
    out += sec.title;
    out += '\n';
    for (const char* opt : sec.options) {
      std::string line = std::string(7, ' ') + opt;
      // Every option line is filled to 52 columns except the very last one.
      if (std::string(opt) != "--workaround_rc_25" && line.size() < 52) line.resize(52, ' ');
      out += line + '\n';
    }
    out += '\n';
  }
  out += "see README for a detailed explanation of all options.\n\n";
  return out;
}

void printUsage() {
  std::string text = usageText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(3);
}

void printVersion(const configurationStruct& config) {
  std::printf("%s - version %s (Build: %s)\n", config.name.c_str(), kVersion,
              config.build.c_str());
  std::fflush(stdout);
}

int Worker(const std::string& build, const std::vector<std::string>& args) {
  auto [config, err] =
      initConfiguration("tessel_worker", build, [] { printUsage(); }, checkForReasonableConfig, args);
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.text().c_str());
    return 2;
  }
  createLogger(*config);
  return 0;
}

}  // namespace tessel
