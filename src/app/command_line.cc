/*
 * Declares the options with CLI11, parses the arguments into a local struct, and hands it back
 * only on success; otherwise just an exit code is returned.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>

namespace velloran::app {

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App parser("Velloran Desktop");
  CommandLine cl;
  std::string bundle;
  parser.add_flag("--dev", cl.dev,
                  "Development mode: serve the API only (no interface, no window) and open the "
                  "development front end in the default browser");
  parser.add_option("--port", cl.port, "API server port (default: 8100)")->check(CLI::Range(1, 65535));
  parser.add_flag("--no-window", cl.no_window, "Start API only, no native window (headless mode)");
  auto* bundle_opt =
      parser.add_option("--ingest-handoff-bundle", bundle, "Open and ingest this handoff bundle (.zip) on launch")
          ->option_text("PATH");

  // Skips the program name; an empty `args` yields an empty list rather than stepping past its
  // end.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last-first
  ParsedCommandLine parsed;
  try {
    parser.parse(rest);
  } catch (const CLI::ParseError& e) {
    parsed.exit_code = parser.exit(e, out, err);
    if (parsed.exit_code == 0) return parsed;  // --help
    // CLI11 has its own code for each kind of error; they all become 2 here.
    parsed.exit_code = 2;
    return parsed;
  }
  // Tests whether the option was given, so that its absence leaves the optional unset instead of
  // holding an empty string.
  if (*bundle_opt) cl.ingest_handoff_bundle = bundle;
  parsed.options = cl;
  return parsed;
}

}  // namespace velloran::app
