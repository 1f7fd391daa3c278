// The desktop entry's command line.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velloran::app {

inline constexpr int kDefaultPort = 8100;

struct CommandLine {
  bool dev = false;
  int port = kDefaultPort;
  bool no_window = false;
  std::optional<std::string> ingest_handoff_bundle;  // as given; `~` not yet expanded
};

struct ParsedCommandLine {
  std::optional<CommandLine> options;  // set when the program should go on
  int exit_code = 0;                   // otherwise: how to end (0 after --help, 2 on an error)
};

// Parses `args` (args[0] is the program name; the URL-scheme argument has
// already been taken out). Help goes to `out`, errors to `err`.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velloran::app
