// Validation of a JSON document against a JSON Schema (draft 7) read from
// the given file at every call, so the contract shipped beside the program
// is the one enforced (the disclosure pack's manifest, a handoff bundle's).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace velloran {

// "location: message" per error, sorted by location ("<root>" for the whole
// document, else the path parts joined by "."). Empty when valid. Throws
// Error when the schema file cannot be read or parsed.
std::vector<std::string> schema_errors(const std::filesystem::path& schema_file, const Json& document);

}  // namespace velloran
