// Verification of a delivered disclosure pack by anyone who holds it, without
// the Matter it came from: what a requester, a regulator or a court can run
// to see that the pack is whole and is what its manifest says.
//
// Only what the pack itself carries is trusted, and each claim is checked
// against the bytes: the zip's records, the manifest against the shipped
// schema, every listed file's SHA-256, no member beyond the listed ones and
// those every pack carries, the decisions log's hash chain line by line and
// against the manifest's seal, and the redacted PDFs' rasterised pages free
// of any text layer. A fault never stops the checks that do not depend on
// it, so one run reports everything that is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace velloran::exporting {

// One fault: the member it concerns ("" for the pack as a whole, else its
// path inside the pack's root folder, or the whole name when it lies
// outside it) and why, in plain words.
struct PackProblem {
  std::string file;
  std::string reason;
};

// One check and what it found when it passed ("12 listed files are present
// and match their SHA-256 digests"). A check that could not be made (its
// input was missing) is listed as not passed with the reason.
struct PackCheck {
  std::string name;  // "zip", "schema", "files", "members", "decisions_log", "text_layers"
  bool passed = false;
  std::string detail;
};

struct ExcludedDocument {
  std::string document_id;
  std::string reason;
  std::string note;  // "" when none
};

// What the manifest says of the pack, for the reader.
struct PackSummary {
  std::string matter_name;
  std::string matter_id;
  std::string produced_at;
  std::string produced_by;  // "velloran 1.2.3"
  int64_t documents = 0;
  int64_t pages = 0;
  int64_t pages_rasterised = 0;
  int64_t pages_copied = 0;
  int64_t redactions = 0;
  std::map<std::string, int64_t> redactions_by_category;
  std::vector<ExcludedDocument> excluded;
  std::string coverage_statement;
};

struct PackVerification {
  std::string pack;  // the file name as given
  std::string root;  // the root folder, "" when none could be found
  std::vector<PackCheck> checks;
  std::vector<PackProblem> problems;
  PackSummary summary;

  bool verified() const { return problems.empty(); }
  Json to_json() const;
};

// Verifies the pack at `zip_path` against the manifest schema in
// `schema_file`. Never throws for anything wrong with the pack: every fault
// is a problem. Throws Error only when the schema itself cannot be read.
PackVerification verify_pack(const std::filesystem::path& zip_path, const std::filesystem::path& schema_file);

// The report as a person reads it: the checks, the problems with their
// files, the summary, and the verdict on the last line.
std::string verification_text(const PackVerification& v);

}  // namespace velloran::exporting
