/*
 * Runs a pack verification from the command line: arguments are read, the file is looked up, and
 * the verifier's result is printed as text or JSON. Results and requested help go to `out`,
 * complaints to `err`. The exit status separates a pack that fails from a check that could not be
 * carried out.
 */
#include "app/verify_command.h"

#include <filesystem>
#include <optional>

#include "common/errors.h"
#include "common/log.h"
#include "common/resources.h"
#include "export/pack_verifier.h"

namespace velloran::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: velloran verify PACK.zip [--json]\n"
    "Checks a disclosure pack without the Matter it came from: the zip, its manifest against the schema,\n"
    "every file's SHA-256, no unlisted member, the decisions log's hash chain and seal, and no text layer on\n"
    "a rasterised page. Exit status: 0 when the pack verifies, 1 when it does not, 2 on a usage error.\n";

}  // namespace

int run_verify_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool as_json = false;
  std::optional<std::string> pack;
  for (const std::string& a : args) {
    if (a == "--json") {
      as_json = true;
    } else if (a == "-h" || a == "--help") {
      out << kUsage;
      // Arguments are read in order, so help ends the scan with status 0 even after a pack name,
      // while an unknown option before it has already returned 2.
      return kPackVerified;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      err << "velloran verify: unknown option " << a << "\n" << kUsage;
      return kVerifyUsage;
    } else if (pack) {
      err << "velloran verify: one pack at a time\n" << kUsage;
      return kVerifyUsage;
    } else {
      // A lone "-" lands here too and is looked up as a file of that name, not as standard input.
      pack = a;
    }
  }
  if (!pack) {
    err << kUsage;
    return kVerifyUsage;
  }
  std::error_code ec;
  // With the error code a failed lookup does not throw; it counts as no such file.
  if (!fs::is_regular_file(*pack, ec)) {
    err << "velloran verify: no such file: " << *pack << "\n";
    return kVerifyUsage;
  }
  // The report is the command's whole output; the modules' event lines
  // would only repeat it.
  log::set_sink([](log::Level, const std::string&) {});
  try {
    const exporting::PackVerification v = exporting::verify_pack(*pack, contracts_dir() / "disclosure.schema.v1.json");
    out << (as_json ? v.to_json().dump(2) + "\n" : exporting::verification_text(v));
    return v.verified() ? kPackVerified : kPackNotVerified;
  } catch (const std::exception& e) {
    // An exception means no verdict was reached, so the status is 2 and not the 1 of a failed
    // pack.
    err << "velloran verify: " << e.what() << "\n";
    return kVerifyUsage;
  }
}

}  // namespace velloran::app
