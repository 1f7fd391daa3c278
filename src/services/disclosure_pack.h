// The disclosure pack: one zip holding a Matter's redacted PDFs, their
// pack-safe manifests, the hash-chained decisions log, an optional cover
// letter, the README and `disclosure.json` (every file with its SHA-256),
// validated against the shipped schema before anything is zipped.
//
// Invariants:
// - Unredacted sources never enter the pack, and no member carries a path
//   of the operator's machine (manifests keep only the source's file name).
// - Refusals before the export root is touched leave the workspace as it was;
//   the retained zip, delivery record and revision row change only when a
//   build gets that far.
// - One build per Matter at a time: the export root is shared, so a second
//   build of the same Matter is refused while one runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "services/document_catalogue.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class MatterClaims;

// The builder's one refusal: the message tells the operator what to change.
class DisclosurePackError : public Error {
 public:
  using Error::Error;
};

struct DisclosurePackOptions {
  std::optional<std::string> cover_letter_path;
  std::optional<std::string> readme_note;
  std::optional<std::string> operator_name;
  std::optional<std::string> dest_dir;
};

struct BuiltPack {
  std::filesystem::path zip_path;  // the delivered copy when delivered, else the workspace copy
  std::string bundle_sha256;
  Json pack_dict;  // the content of disclosure.json
  std::vector<std::string> warnings;
};

// "<first 8 of the id>_disclosure".
std::string pack_stem(const std::string& job_id);
std::filesystem::path retained_pack_path(const std::filesystem::path& workspace, const std::string& job_id);
std::filesystem::path legacy_pack_path(const std::filesystem::path& workspace, const std::string& job_id);
// The last build's delivery record; none when unreadable or without a text `path`. Never throws.
std::optional<Json> read_delivery_record(const std::filesystem::path& exports_folder);

// A delivery copies the pack into the operator's folder as
// "…_disclosure.zip.partial" and renames it once complete; the exports
// folder's "delivering" marker names that file meanwhile. These remove what a
// delivery cut short (a kill, a full disk) left behind: the named file, only
// when it is such a regular file, and the marker. Never throw. The first
// answers whether a leftover was removed; the second sweeps every Matter
// under the workspace root (at start-up) and answers how many.
bool remove_interrupted_delivery(const std::filesystem::path& exports_folder);
int remove_interrupted_deliveries(const std::filesystem::path& workspace_root);

// Why an included document is not ready to be disclosed, or none when it is:
// `document` as the catalogue lists it, settled.
std::optional<std::string> not_ready_reason(const DocumentSummary& document, bool has_manifest);

BuiltPack build_disclosure_pack(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims,
                                const std::string& job_id, const DisclosurePackOptions& options);

}  // namespace velloran::services
