#include "skyprobe/commandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "skyprobe/helper/prometheus.h"
#include "skyprobe/helper/text.h"
#include "skyprobe/mode/alert.h"
#include "skyprobe/mode/health.h"
#include "skyprobe/mode/ping.h"
#include "skyprobe/mode/query.h"
#include "skyprobe/mode/targetsHealth.h"
#include "verdict/Exit.h"
#include "verdict/Timeout.h"

namespace skyprobe {
namespace {

// Serves both as the starting value of settings::address and, in quotes, as the default shown in
// the help.
constexpr const char* kDefaultAddress = "http://localhost:9100";

constexpr const char* kUsage =
    "Checks different prometheus stats as well the data itself\n"
    "   Copyright (c) 2026 the skyprobe authors\n"
    "   https://github.com/tessel-monitoring/skyprobe";

// The raw string needs its own delimiter: the examples contain a closing parenthesis followed by a
// quote, as in job="(.*?)", which would end a plain raw literal early. helpText indents just the
// first line, so the further lines carry their indent themselves.
constexpr const char* kQueryDescription =
    R"EX(Your Promqlquery has to return a vector / scalar / matrix result. The warning and critical values are applied to every value. A '|' of the query in the status line is written as '¦' (U+00A6), since a monitoring core cuts the line at its first '|'.
   Examples:
      Vector:
         skyprobe mode query -q 'up' -c @0:0
         --> OK - Query: 'up'|'{__name__="up", instance="localhost:9090", job="prometheus"}'=1;;@0:0;;
      Scalar:
         skyprobe mode query -q 'scalar(up{job="prometheus"})' -w 0.5:
         --> OK - Query: 'scalar(up{job="prometheus"})' returned: '1'|'scalar'=1;0.5:;;;
      Matrix:
         skyprobe mode query -q 'up{job="prometheus"}[2m]' -c 1:1
         --> OK - Query: 'up{job="prometheus"}[2m]'
      Search and Replace:
         skyprobe mode query -q 'up' --search '.*job="(.*?)".*' --replace '$1'
         --> OK - Query: 'up'|'prometheus'=1;;;;
         skyprobe mode query -q 'up{job="prometheus"}' -a 'prometheus up' --search '.*instance="(.*?)".*' --replace 'up on $1'
         --> OK - Alias: 'prometheus up'|'up on localhost:9090'=1;;;;)EX";

constexpr const char* kAlertDescription =
    R"EX(Asks the server for its alerting rules: a firing rule is Critical, a pending one Warning and an inactive one OK; a rule the server cannot evaluate (its health is not 'ok') never fires and is Warning, or Critical with --error-critical; the worst decides. With --severity-label, a firing alert whose label says 'warning' or 'critical' gives that state instead. The status line counts the rules by state, rules that cannot be evaluated apart; the long output lists each alert with its labels and each rule that cannot be evaluated with its last error, and the four counts are the performance data.
   Examples:
      skyprobe mode alert
      --> Critical - There are 1 firing, 0 pending and 4 inactive alerting rules|'firing'=1;;;0; 'pending'=0;;;0; 'inactive'=4;;;0; 'error'=0;;;0;
      skyprobe mode alert --name 'Node.*' --problems --severity-label severity
      --> Warning - There are 1 firing, 0 pending and 1 inactive alerting rules, 1 cannot be evaluated|'firing'=1;;;0; 'pending'=0;;;0; 'inactive'=1;;;0; 'error'=1;;;0;
          Alert: NodeDiskFull, State: firing, Labels: {alertname="NodeDiskFull", instance="db1:9100", severity="warning"}
          Alert: NodeLoad, Health: err, Last Error: found duplicate series for the match group {instance="db1:9100"} on the right hand-side of the operation)EX";

// Every flag writes into one of these; subcommands that declare the same flag share it.
struct settings {
  std::string address = kDefaultAddress;
  std::string query;
  std::string alias;
  std::string warning;
  std::string critical;
  std::string label = "instance";
  std::string search;
  std::string replace;
  // Integer flags are read as text and converted after parsing, so that a bad number is
  // reported at the level of its flag.
  std::string timeout = "10";
  std::string freshness = "300";
  // Connection flags of every subcommand.
  std::string bearer;
  std::string bearerFile;
  std::string user;
  std::vector<std::string> headers;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string serverName;
  bool insecure = false;
  std::string bodySizeLimit = "256MiB";
  // alert
  std::string name;
  bool problems = false;
  std::string severityLabel;
  bool errorCritical = false;
};

// Describes one flag for the parser and the help alike. One of text, list and flag must point to
// the target; setup tests flag, then list, and otherwise dereferences text, so an entry with none
// of them set would dereference null. The tables in Run fill the fields by position and depend on
// their order.
struct flagSpec {
  std::string name;
  std::string help;
  std::string shownDefault;  // empty: not shown
  std::string* text = nullptr;
  std::vector<std::string>* list = nullptr;  // a repeatable flag
  bool* flag = nullptr;                      // a flag without value
};

// One level of the command tree, with the data its help is printed from.
struct level {
  std::string path;  // e.g. "skyprobe mode query"
  // The first name is the one registered with the parser, the others become its aliases; the help
  // lists them together.
  std::vector<std::string> names;
  std::string usage;
  std::string description;
  std::vector<flagSpec> flags;
  // Points to levels that are locals of Run; nothing is owned here.
  std::vector<level*> commands;
  bool helpCommand = false;
  bool versionFlag = false;
  // setup fills both pointers. helpApp stays null on a level without helpCommand, so it may be
  // read on the top and mode levels only.
  CLI::App* app = nullptr;
  CLI::App* helpApp = nullptr;
};

// One-letter names get one dash, longer ones two: "q" shows as -q and "ca-file" as --ca-file.
std::string flagDisplay(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
  return s;
}

// Pads the left column to its widest entry plus two spaces. If the widest is "--help, -h" (10),
// then "-t value" (8) is followed by 10 - 8 + 2 = 4 spaces. Widths count bytes, so the columns
// line up for ASCII text on the left.
void appendTable(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (auto& r : rows) width = std::max(width, r.first.size());
  for (auto& [left, right] : rows) {
    out += "   " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
}

// `top` selects the usage line with global options, the version block and the heading of the
// options. For other levels the usage line depends on whether they have commands. An empty
// description or command list is left out together with its heading.
std::string helpText(const level& l, bool top) {
  std::string out = "NAME:\n   " + l.path + " - " + l.usage + "\n\nUSAGE:\n   " + l.path;
  if (top) {
    out += " [global options] command [command options] [arguments...]\n\nVERSION:\n   ";
    out += kVersion;
    out += "\n";
  } else if (!l.commands.empty()) {
    out += " command [command options] [arguments...]\n";
  } else {
    out += " [command options] [arguments...]\n";
  }
  if (!l.description.empty()) out += "\nDESCRIPTION:\n   " + l.description + "\n";
  if (!l.commands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const level* c : l.commands) rows.emplace_back(joinNames(c->names), c->usage);
    // setup creates the help command inside the parser and not as a level, so it is missing from
    // l.commands and needs its row here.
    if (l.helpCommand) {
      rows.emplace_back("help, h", "Shows a list of commands or help for one command");
    }
    out += "\nCOMMANDS:\n";
    appendTable(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const flagSpec& f : l.flags) {
    std::string help = f.help;
    if (!f.shownDefault.empty()) help += " (default: " + f.shownDefault + ")";
    // A null flag pointer means that the flag takes a value: "-w value" against plain
    // "--insecure".
    rows.emplace_back(flagDisplay(f.name) + (f.flag ? "" : " value"), help);
  }
  // Help and version are not in l.flags either, since setup and Run register them directly; these
  // rows must follow any change there.
  rows.emplace_back("--help, -h", "show help");
  if (l.versionFlag) rows.emplace_back("--version, -v", "print the version");
  out += top ? "\nGLOBAL OPTIONS:\n" : "\nOPTIONS:\n";
  appendTable(out, rows);
  return out;
}

// Flushing at once gets the text out before a following verdict::Exit, whatever that does with
// buffered output.
void print(const std::string& text, FILE* to = stdout) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Writes flags in the form the parser reads without guessing: one or two leading dashes
// become "--name", and a value that follows as the next argument is joined with "=", so that
// values starting with a dash (such as -5:5) stay values.
// `boolFlags` are the names of flags without a value.
std::vector<std::string> normalize(const std::vector<std::string>& args,
                                   const std::vector<std::string>& boolFlags) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-' || (a[1] == '-' && a.size() == 2)) {
      out.push_back(a);
      continue;
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      out.push_back(a);  // "---x" or "-=x": left for the parser to reject
      continue;
    }
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    std::string value;
    bool hasValue = false;
    if (eq != std::string::npos) {
      value = body.substr(eq + 1);
      hasValue = true;
    } else if (std::find(boolFlags.begin(), boolFlags.end(), name) == boolFlags.end() &&
               i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) {
      out.push_back("--" + name);
    } else if (value.empty()) {
      // The parser reads "--name=" as a missing value; an empty argument is a value.
      out.push_back("--" + name);
      out.push_back("");
    } else {
      out.push_back("--" + name + "=" + value);
    }
  }
  return out;
}

// The flag as the user wrote it, for messages ("--name=v" back to "-name").
std::string userFlag(const std::string& normalized) {
  // The value is cut off and so kept out of the message: "--foo=bar" is reported as "-foo".
  std::string name = normalized.substr(0, normalized.find('='));
  while (!name.empty() && name.front() == '-') name.erase(0, 1);
  return "-" + name;
}

// Ends the process, so callers need no return after it. The help of the level goes to stdout ahead
// of the message.
[[noreturn]] void usageError(const level& l, bool top, const std::string& message) {
  print("Incorrect Usage.\n\n" + helpText(l, top));
  verdict::Exit(verdict::Unknown, message);
}

// A decimal integer with an optional sign that fits 64 bits.
bool parseInteger(const std::string& text, int64_t* out) {
  const char* begin = text.data();
  // std::from_chars accepts a minus sign but no plus, so a leading plus is stepped over.
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), *out);
  // The whole text has to be consumed: "10s" stops at the "s" and is refused, and a number beyond
  // 64 bits sets ec. *out may have been written even so (10 in the first case), so callers must go
  // by the result.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A byte count, bare or with a unit of 1024s as Prometheus writes sizes (B, KB or KiB, MB or
// MiB, GB or GiB). "parse error" or "value out of range" in `why` when it is none.
bool parseSize(const std::string& text, size_t* out, std::string* why) {
  *why = "parse error";
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) return false;
  size_t n = std::stoull(text.substr(0, digits));
  std::string unit = helper::Lower(text.substr(digits));
  int shift;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else if (unit == "kb" || unit == "kib") {
    shift = 10;
  } else if (unit == "mb" || unit == "mib") {
    shift = 20;
  } else if (unit == "gb" || unit == "gib") {
    shift = 30;
  } else {
    return false;
  }
  // A count that does not fit would wrap around, down to 0 (no limit at all).
  if (n > (SIZE_MAX >> shift)) {
    *why = "value out of range";
    return false;
  }
  *out = n << shift;
  return true;
}

// Hands the exit code back instead of ending the process, so that Run can return it directly.
int noHelpTopic(const std::string& name) {
  print("No help topic for '" + name + "'\n", stderr);
  return 3;
}

// A mode under `mode`: its names, help texts, the flags it has after --address and the
// connection flags, and what it runs with the settings once its flags are parsed.
struct modeEntry {
  std::vector<std::string> names;
  std::string usage;
  std::string description;
  std::vector<flagSpec> flags;
  verdict::Error (*run)(const settings& s, const helper::Connection& conn);
};

// The modes in the order of their help, their flags writing into `into`. Adding a mode is one
// entry here.
std::vector<modeEntry> modeTable(settings& into) {
  const flagSpec warning{"w", "Warning value. Use nagios-plugin syntax here.", "", &into.warning};
  const flagSpec critical{"c", "Critical value. Use nagios-plugin syntax here.", "",
                          &into.critical};
  return {
      {{"ping", "p"},
       "Returns the build informations",
       "This check requires that the prometheus server itself is listetd as target. Following "
       "query will be used: '" +
           std::string(mode::kPingQuery) + "'",
       {},
       [](const settings& s, const helper::Connection& conn) {
         return mode::Ping(s.address, conn);
       }},
      {{"query", "q"},
       "Checks collected data",
       kQueryDescription,
       {{"q", "Query to be executed", "", &into.query},
        {"a", "Alias, will replace the query within the output, if set", "", &into.alias},
        warning,
        critical,
        {"search",
         "If this variable is set, the given Regex will be used to search the result. The match "
         "will be replaced with the content of the 'replace' flag. This is applied on the "
         "performance data labels.",
         "", &into.search},
        {"replace", "See search flag. If the 'search' flag is empty this flag will be ignored.", "",
         &into.replace}},
       [](const settings& s, const helper::Connection& conn) {
         return mode::Query(s.address, s.query, s.warning, s.critical, s.alias, s.search, s.replace,
                            conn);
       }},
      {{"targets_health"},
       "Returns the health of the targets",
       "The warning and critical thresholds are appied on the health_rate. The health_rate is "
       "calculted: sum(healthy) / sum(targets).",
       {warning,
        critical,
        {"l",
         "Prometheus-Label, which will be used for the performance data label. By default job "
         "and instance should be available.",
         "\"instance\"", &into.label}},
       [](const settings& s, const helper::Connection& conn) {
         return mode::TargetsHealth(s.address, s.label, s.warning, s.critical, conn);
       }},
      {{"alert", "a"},
       "Returns the state of the alerting rules",
       kAlertDescription,
       {{"name",
         "Regex selecting the alerting rules by name (anchored at both ends, as in PromQL). By "
         "default all rules are checked.",
         "", &into.name},
        {"problems", "List only pending and firing alerts in the long output.", "", nullptr,
         nullptr, &into.problems},
        {"severity-label",
         "Label whose value 'warning' or 'critical' sets the state of a firing alert.", "",
         &into.severityLabel},
        {"error-critical",
         "A rule that the server cannot evaluate makes the state Critical instead of Warning.", "",
         nullptr, nullptr, &into.errorCritical}},
       [](const settings& s, const helper::Connection& conn) {
         return mode::Alert(s.address, s.name, s.problems, s.severityLabel, s.errorCritical, conn);
       }},
      {{"health"},
       "Returns whether the server is healthy and ready",
       "Asks the server's /-/healthy and /-/ready endpoints: OK when both answer 200, Warning "
       "when it is healthy but not ready (still starting), Critical when it is not healthy or "
       "does not answer (connection refused, reset or timed out). Unknown when the check cannot "
       "tell: the server turns the request down (HTTP 4xx: wrong credentials or path), or the "
       "address, a name lookup, a proxy or the TLS settings fail. The time the answers took is "
       "the performance data.",
       {},
       [](const settings& s, const helper::Connection& conn) {
         return mode::Health(s.address, conn);
       }},
  };
}

// How to reach a secured server: every mode has these flags, after its address.
std::vector<flagSpec> connectionFlags(settings& s) {
  return {
      {"bearer-file", "File holding a bearer token for the Authorization header.", "",
       &s.bearerFile},
      {"bearer",
       "Bearer token for the Authorization header. It shows in the process list: prefer "
       "--bearer-file.",
       "", &s.bearer},
      {"user",
       "USER:PASSWORD for basic authentication (user and password in the address work the "
       "same). It shows in the process list.",
       "", &s.user},
      {"header",
       "Extra request header 'Name: value', for example 'X-Scope-OrgID: team-a'. Repeatable. "
       "A Connection header is not sent: the plugin's own 'Connection: close' stays.",
       "", nullptr, &s.headers},
      {"ca-file", "CA certificates (PEM) to trust in place of the system's.", "", &s.caFile},
      {"cert-file", "Client certificate (PEM) to present; needs --key-file.", "", &s.certFile},
      {"key-file", "Private key (PEM) of the client certificate.", "", &s.keyFile},
      {"server-name",
       "Name the server's certificate must carry (also sent as SNI), in place of the address's "
       "host.",
       "", &s.serverName},
      {"insecure",
       "Do not verify the server's certificate. Anyone between the plugin and the server can "
       "then pose as the server, read the credentials sent and change the answers.",
       "", nullptr, nullptr, &s.insecure},
      {"body-size-limit",
       "Largest answer accepted, in bytes or with a unit (KiB, MiB, GiB); 0 for no limit.",
       "\"256MiB\"", &s.bodySizeLimit},
  };
}

// The command tree over the settings, and the parser made from it.
class commandTree {
 public:
  commandTree() : entries_(modeTable(s_)) {
    top_ = {kName, {kName}, kUsage, "", {}, {}, true, true};
    top_.flags = {
        {"t", "Seconds till check returns unknown, 0 to disable", "10", &s_.timeout},
        {"f",
         "If the checked data is older then this in seconds, unknown will be returned. Set to 0 "
         "to disable.",
         "300", &s_.freshness},
    };
    mode_ = {std::string(kName) + " mode", {"mode", "m"}, "check mode", "", {}, {}, true, false};
    top_.commands = {&mode_};
    const flagSpec address{"address", "Prometheus address: Protocol + IP + Port.",
                           std::string("\"") + kDefaultAddress + "\"", &s_.address};
    std::vector<flagSpec> connection = connectionFlags(s_);
    modes_.reserve(entries_.size());  // the tree points into it
    for (const modeEntry& e : entries_) {
      level& l = modes_.emplace_back(level{mode_.path + " " + e.names[0],
                                           e.names,
                                           e.usage,
                                           e.description,
                                           {address},
                                           {},
                                           false,
                                           false});
      l.flags.insert(l.flags.end(), connection.begin(), connection.end());
      l.flags.insert(l.flags.end(), e.flags.begin(), e.flags.end());
      mode_.commands.push_back(&l);
    }
    setup(&app_, top_);
    app_.add_flag("--v,--version", versionWanted_, "print the version");
    CLI::App* sub = app_.add_subcommand(mode_.names[0], mode_.usage);
    for (size_t i = 1; i < mode_.names.size(); ++i) sub->alias(mode_.names[i]);
    setup(sub, mode_);
    for (level* c : mode_.commands) {
      CLI::App* leaf = sub->add_subcommand(c->names[0], c->usage);
      for (size_t i = 1; i < c->names.size(); ++i) leaf->alias(c->names[i]);
      setup(leaf, *c);
    }
  }
  commandTree(const commandTree&) = delete;
  commandTree& operator=(const commandTree&) = delete;

  // Parses the arguments. Returns the exit code when no mode is to run (help, version, a name
  // without help topic); a usage error ends the process as Unknown.
  std::optional<int> parse(const std::vector<std::string>& rawArgs);

  // Runs the parsed mode under the run-time limit; returns only when that mode returns no
  // error.
  int runMode();

 private:
  static void setup(CLI::App* a, level& l);
  // The deepest level that the parser entered, and whether it is the top.
  std::pair<const level*, bool> deepest() const;
  std::vector<const level*> levels() const;
  std::vector<std::string> boolFlags() const;
  std::optional<int> leftovers() const;

  settings s_;
  std::vector<modeEntry> entries_;
  level top_, mode_;
  std::vector<level> modes_;  // one per entry, in the same order
  CLI::App app_{kUsage, kName};
  bool versionWanted_ = false;
  int64_t timeout_ = 0;
};

void commandTree::setup(CLI::App* a, level& l) {
  l.app = a;
  a->set_help_flag("--h,--help", "show help");
  a->allow_extras();
  a->require_subcommand(0, 1);
  for (flagSpec& f : l.flags) {
    if (f.flag) {
      a->add_flag("--" + f.name, *f.flag, f.help);
    } else if (f.list) {
      a->add_option("--" + f.name, *f.list, f.help)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      a->add_option("--" + f.name, *f.text, f.help)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  if (l.helpCommand) {
    l.helpApp = a->add_subcommand("help", "Shows a list of commands or help for one command");
    l.helpApp->alias("h");
    l.helpApp->allow_extras();
    l.helpApp->prefix_command();  // every word after "help" is a topic
    l.helpApp->set_help_flag();
  }
}

std::pair<const level*, bool> commandTree::deepest() const {
  if (!mode_.app->parsed()) return {&top_, true};
  for (const level* c : mode_.commands) {
    if (c->app->parsed()) return {c, false};
  }
  return {&mode_, false};
}

std::vector<const level*> commandTree::levels() const {
  std::vector<const level*> all = {&top_, &mode_};
  for (const level& l : modes_) all.push_back(&l);
  return all;
}

std::vector<std::string> commandTree::boolFlags() const {
  std::vector<std::string> names = {"h", "help", "v", "version"};
  for (const level* l : levels()) {
    for (const flagSpec& f : l->flags) {
      if (f.flag && std::find(names.begin(), names.end(), f.name) == names.end()) {
        names.push_back(f.name);
      }
    }
  }
  return names;
}

// Leftover words: an unknown flag is a usage error at its level; an unknown name where a
// command is expected has no help topic; other words after a mode are ignored. Then the help
// command with its topic.
std::optional<int> commandTree::leftovers() const {
  for (const level* each : levels()) {
    if (!each->app->parsed() && each != &top_) continue;
    for (const std::string& extra : each->app->remaining(false)) {
      if (extra.size() > 1 && extra[0] == '-') {
        usageError(*each, each == &top_, "flag provided but not defined: " + userFlag(extra));
      }
    }
  }
  for (const level* each : {&top_, &mode_}) {
    if (!each->app->parsed() && each != &top_) continue;
    auto rest = each->app->remaining(false);
    if (!rest.empty()) return noHelpTopic(rest.front());
  }
  for (const level* each : {&top_, &mode_}) {
    if (!each->helpApp->parsed()) continue;
    auto topics = each->helpApp->remaining(false);
    if (topics.empty()) {
      print(helpText(*each, each == &top_));
      return 0;
    }
    for (const level* c : each->commands) {
      if (std::find(c->names.begin(), c->names.end(), topics.front()) != c->names.end()) {
        print(helpText(*c, false));
        return 0;
      }
    }
    return noHelpTopic(topics.front());
  }
  return std::nullopt;
}

std::optional<int> commandTree::parse(const std::vector<std::string>& rawArgs) {
  std::vector<std::string> args = normalize(rawArgs, boolFlags());
  std::reverse(args.begin(), args.end());
  try {
    app_.parse(args);
  } catch (const CLI::CallForHelp&) {
    auto [l, isTop] = deepest();
    print(helpText(*l, isTop));
    return 0;
  } catch (const CLI::ParseError& e) {
    auto [l, isTop] = deepest();
    usageError(*l, isTop, e.what());
  }
  if (versionWanted_) {
    print(std::string(kName) + " version " + kVersion + "\n");
    return 0;
  }
  if (auto code = leftovers()) return code;
  // A bad global number is a usage error even where no subcommand follows.
  int64_t freshness = 0;
  if (!parseInteger(s_.timeout, &timeout_)) {
    usageError(top_, true, "invalid value \"" + s_.timeout + "\" for flag -t: parse error");
  }
  if (!parseInteger(s_.freshness, &freshness)) {
    usageError(top_, true, "invalid value \"" + s_.freshness + "\" for flag -f: parse error");
  }
  auto [l, isTop] = deepest();
  if (l == &top_ || l == &mode_) {
    print(helpText(*l, isTop));
    return 0;
  }
  helper::freshness = freshness;
  return std::nullopt;
}

int commandTree::runMode() {
  const level* l = deepest().first;
  const modeEntry& entry = entries_[static_cast<size_t>(l - modes_.data())];
  helper::Connection conn;
  conn.bearer = s_.bearer;
  conn.bearerFile = s_.bearerFile;
  conn.user = s_.user;
  conn.headers = s_.headers;
  conn.tls = {s_.caFile, s_.certFile, s_.keyFile, s_.serverName, s_.insecure};
  std::string why;
  if (!parseSize(s_.bodySizeLimit, &conn.bodySizeLimit, &why)) {
    usageError(*l, false,
               "invalid value \"" + s_.bodySizeLimit + "\" for flag -body-size-limit: " + why);
  }
  // The limit bounds everything from here on, also reading the bearer file (a FIFO or a hung
  // mount would otherwise block the run without end).
  if (timeout_ != 0) {
    verdict::ExitOnError(
        verdict::StartTimeout(std::chrono::duration<double>(static_cast<double>(timeout_))));
  }
  verdict::ExitOnError(helper::CheckConnection(conn));
  verdict::ExitOnError(entry.run(s_, conn));
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  commandTree tree;
  if (auto code = tree.parse(args)) return *code;
  return tree.runMode();
}

}  // namespace skyprobe
