// The disclosure pack: one zip holding a Matter's redacted PDFs, their
// pack-safe manifests, the hash-chained decisions log, an optional cover
// letter, the redaction schedule, the README and `disclosure.json` (every
// file with its SHA-256), validated against the shipped schema before
// anything is zipped; where the pack lives in the workspace, and how it
// reaches the operator's folder.
//
// This layer writes files only. What goes in is read from the Matter by the
// caller (`PackMatter`), which also decides whether the Matter may be
// disclosed, records the build and serialises builds of one Matter.
//
// Invariants:
// - Unredacted sources never enter the pack, and no member carries a path
//   of the operator's machine (manifests keep only the source's file name).
// - The retained zip is replaced only once its files are written and
//   `disclosure.json` validates; a refusal before that leaves the previous
//   zip where it was (and a partly filled export root, emptied next time).
// - A delivery never leaves a half-written file in the operator's folder:
//   it is written under a temporary name, named by a marker meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "db/document_repository.h"
#include "db/job_repository.h"
#include "db/manifest_repository.h"
#include "db/sqlite.h"
#include "export/redaction_schedule.h"

namespace velloran::db {
class ReviewActionRepository;
}

namespace velloran::exporting {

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

// How the Matter's copies and threads fare in the pack.
struct CopyGroupNote {
  std::string kind;  // "exact", "near", "thread"
  int64_t members = 0;
  std::vector<std::string> disclosed;  // file names of the members in the pack, in group order
  int64_t excluded_as_copies = 0;
  int64_t excluded_otherwise = 0;
  int64_t contained = 0;           // messages quoted whole by a later one of the thread
  bool redactions_carried = true;  // every disclosed member redacts where another does, on the same words
};

struct WeakerCopy {
  std::string copy;        // file name
  std::string original;    // the member whose redactions it lacks
  int64_t unredacted = 0;  // carried by their words but not redacted on the copy
  int64_t not_found = 0;   // whose words the copy does not show where they should be
};

struct CopyReport {
  std::vector<CopyGroupNote> groups;
  std::vector<WeakerCopy> weaker;
};

// One document of the Matter as stored: its file name, source id,
// exclusion and detection stamps are what the pack reads of it.
struct PackDocument {
  db::DocumentRecord row;
  // Disclosed documents: the newest output on disk, and the manifest burnt
  // into it (else the document's newest); either missing skips the
  // document with a warning.
  std::optional<db::OutputRecord> output;
  std::optional<db::ManifestRecord> manifest;
};

// Everything the pack is made of, read from the Matter as committed.
struct PackMatter {
  std::string job_id;
  db::MatterRecord job;
  std::filesystem::path workspace;
  std::vector<PackDocument> disclosed;  // in the documents view's order
  std::vector<PackDocument> excluded;
  db::ReviewActionRepository* reviews = nullptr;  // the audit log, for the decisions log
  std::map<std::string, int64_t> review_acts;     // audit rows by action type
  std::set<std::string> documents_with_detector_boxes;
  Schedule schedule;
  std::optional<int64_t> subject_items_kept;  // when the Matter has a data subject
  CopyReport copies;                          // over the documents the pack carries
};

// "<first 8 of the id>_disclosure".
std::string pack_stem(const std::string& job_id);
std::filesystem::path retained_pack_path(const std::filesystem::path& workspace, const std::string& job_id);
std::filesystem::path legacy_pack_path(const std::filesystem::path& workspace, const std::string& job_id);
// The last build's delivery record; none when unreadable or without a text `path`. Never throws.
std::optional<Json> read_delivery_record(const std::filesystem::path& exports_folder);

// The documents a pack built from `matter` carries: the disclosed ones
// with an output and a manifest.
std::set<std::string> documents_in_pack(const std::vector<PackDocument>& disclosed);

// Empties and refills the export root, then replaces the retained zip
// (hashed as it is written) and removes the last delivery record.
// DisclosurePackError for what the operator must change; `warnings` of the
// result in the order raised.
BuiltPack assemble_pack(const PackMatter& matter, const DisclosurePackOptions& options);

// Copies the retained zip into `options.dest_dir` ("~" expanded) as the
// Matter's display name + "_disclosure.zip" and writes the delivery record;
// `built.zip_path` becomes the delivered copy. DisclosurePackError "Could
// not write the pack to {dest_dir}: {error}" on any file-system error.
void deliver_pack(BuiltPack& built, const PackMatter& matter, const DisclosurePackOptions& options);

// A delivery copies the pack into the operator's folder as
// "…_disclosure.zip.partial" and renames it once complete; the exports
// folder's "delivering" marker names that file meanwhile. These remove what a
// delivery cut short (a kill, a full disk) left behind: the named file, only
// when it is such a regular file, and the marker. Never throw. The first
// answers whether a leftover was removed; the second sweeps every Matter
// under the workspace root (at start-up) and answers how many.
bool remove_interrupted_delivery(const std::filesystem::path& exports_folder);
int remove_interrupted_deliveries(const std::filesystem::path& workspace_root);

}  // namespace velloran::exporting
