// Handoff bundles: the zip a separate intake tool produces for one case (a
// manifest `handoff.json`, the originals, a scope file, a decisions log).
//
// A bundle is validated and previewed without side effects, and ingested by
// extracting each record's original into a Matter's workspace and converting
// it to PDF through the conversion registry. The bundle file is only ever
// read: nothing is written beside it or into it. A member name that could
// lead outside the folder it is unpacked into (absolute, a drive letter, a
// ".." part, backslashes counted as separators) is never extracted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "ingestion/conversion.h"

namespace velloran::ingestion {

// A bundle refused by validation: its message and one text per fault (just
// the message when there is no list).
class ValidationError : public Error {
 public:
  explicit ValidationError(const std::string& message, std::vector<std::string> errors = {})
      : Error(message), errors_(errors.empty() ? std::vector<std::string>{message} : std::move(errors)) {}
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<std::string> errors_;
};

// Ingestion that could not go on (the originals could not be extracted).
class IngestionError : public Error {
 public:
  using Error::Error;
};

struct HandoffPerson {
  std::string name;
  std::string relationship;  // the requester's; "" for the subject
  std::vector<std::string> email_addresses;
};

struct HandoffRecord {
  std::string record_id;
  std::string original_filename;
  std::string file_format;
  std::string source_type;
  std::string path_in_bundle;
};

// The typed manifest, read from a handoff.json that passed the schema.
struct HandoffManifest {
  std::string handoff_version;
  std::string case_id;
  // The case id the Matter keeps: the manifest's own `canonical_matter_id`
  // when it gives one, else its `case_id`; either with surrounding blanks
  // removed and inner runs of blanks made one space, so one case read from
  // two bundles is one id.
  std::string canonical_matter_id;
  HandoffPerson subject;
  std::optional<HandoffPerson> requester;
  std::string scope_file;
  std::vector<HandoffRecord> records;

  // ValueError when a field has the wrong type or two records share an id
  // (their converted files would take the same name).
  static HandoffManifest from_json(const Json& manifest);
};

struct BundleValidation {
  HandoffManifest manifest;
  std::string prefix;         // "" or "<dir>/": where handoff.json and the records sit
  std::string bundle_sha256;  // of the whole file, lower-case hex
  int64_t record_count = 0;
  std::vector<std::string> warnings;
};

// Checks the bundle in the documented order; ValidationError with the
// message of the first check that fails. Reads the file only. With
// `unpack_into`, also that its records would fit on that folder's disk.
BundleValidation validate_bundle(const std::filesystem::path& zip_path,
                                 const std::optional<std::filesystem::path>& unpack_into = std::nullopt);

struct IngestedRecord {
  HandoffRecord record;
  std::filesystem::path extracted_path;
  std::filesystem::path converted_pdf;
  int pages_written = 0;
  std::vector<ConversionWarning> warnings;
};

struct FailedRecord {
  HandoffRecord record;
  std::string reason;
};

struct HandoffIngestion {
  std::filesystem::path bundle_path;
  std::string bundle_sha256;
  HandoffManifest manifest;
  std::filesystem::path extracted_dir, converted_dir;
  std::vector<IngestedRecord> ingested;
  std::vector<FailedRecord> failed;
};

// Validates again (the bundle may have changed since its preview), extracts
// every record's original into `workspace`/extracted/ and converts each, in
// manifest order, into `workspace`/converted/ as
// "<record_id>__<stem of original_filename>.pdf". `on_record` hears each
// record once whatever happened to it; `should_stop` is asked before each.
// A record that cannot be converted fails alone. ValidationError, or
// IngestionError ("Extraction failed: …").
HandoffIngestion ingest_handoff_bundle(const std::filesystem::path& zip_path, const std::filesystem::path& workspace,
                                       const std::function<void()>& on_record,
                                       const std::function<bool()>& should_stop);

}  // namespace velloran::ingestion
