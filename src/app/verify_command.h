// `velloran verify PACK.zip [--json]` (also the program under the name
// "velloran-verify"): checks a delivered disclosure pack on its own and
// reports in plain words, or as one JSON object. Nothing is started and
// nothing written but a private scratch folder that is removed again.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velloran::app {

// The exit status of a verification: the pack verifies, it does not, or the
// command could not run (bad arguments, a file that is not there).
inline constexpr int kPackVerified = 0;
inline constexpr int kPackNotVerified = 1;
inline constexpr int kVerifyUsage = 2;

// `args` are the arguments after the command's name ("verify" or the program).
int run_verify_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velloran::app
