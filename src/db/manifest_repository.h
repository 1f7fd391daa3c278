// Redaction plans (`manifests`) and redacted files (`outputs`), Matter
// database. The newest manifest of a document is its current one; an output
// never changes after creation except for its validation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/deferred.h"
#include "engine_types/types.h"

namespace velloran::db {

// One redaction plan as stored. The plan itself stays the text it was
// written as (`manifest_json`), so what the API and the pack show of it is
// what was frozen; `plan()` decodes it.
struct ManifestRecord {
  std::string manifest_id;
  std::string job_id;
  std::string document_id;
  std::string manifest_json;
  std::string original_sha256;
  int64_t total_redactions = 0;
  int64_t pages_with_redactions = 0;
  std::string status;  // "draft", "approved", "applied" or "superseded"
  std::string created_at;
  std::string updated_at;

  // The plan; ValueError when required keys are missing.
  engine::Manifest plan() const;
  // The plan as the JSON it was stored as; none when the text cannot be read.
  std::optional<Json> stored_plan() const;
};

// One redacted file as stored. `validation_json` is the validation record's
// text, as written; `validation()` decodes it.
struct OutputRecord {
  std::string output_id;
  std::string job_id;
  std::string document_id;
  std::string manifest_id;
  std::string file_path;
  std::string output_sha256;
  std::optional<int64_t> file_size_bytes;
  int64_t pages_rasterised = 0;
  int64_t pages_copied = 0;
  int64_t total_redactions = 0;
  std::string validation_status;  // "pending", "passed", "failed" or "skipped"
  std::optional<std::string> validation_json;
  std::string created_at;

  // The stored validation record; null when there is none or it cannot be read.
  Json validation() const;
};

class ManifestRepository {
 public:
  explicit ManifestRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  ManifestRecord create(const std::string& job_id, const std::string& document_id, const engine::Manifest& manifest);
  std::optional<ManifestRecord> get(const std::string& manifest_id);
  // The newest (created_at, then insertion order), among those with `status` when given.
  std::optional<ManifestRecord> get_by_document(const std::string& document_id,
                                                const std::optional<std::string>& status = std::nullopt);
  void update_status(const std::string& manifest_id, const std::string& status);
  std::vector<ManifestRecord> list_by_job(const std::string& job_id);

 private:
  DeferredCommitConnection& conn_;
};

class OutputRepository {
 public:
  explicit OutputRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  OutputRecord create(const std::string& job_id, const std::string& document_id, const std::string& manifest_id,
                      const engine::RedactionResult& result,
                      const std::optional<engine::ValidationResult>& validation = std::nullopt);
  std::optional<OutputRecord> get(const std::string& output_id);
  std::vector<OutputRecord> list_by_job(const std::string& job_id);
  std::vector<OutputRecord> list_by_document(const std::string& document_id);
  void update_validation(const std::string& output_id, const engine::ValidationResult& validation);
  // Every output row of the document (files untouched): a document has one current output.
  void delete_by_document(const std::string& document_id);
  // The stored output file paths per document of the Matter.
  std::map<std::string, std::vector<std::string>> file_paths_by_job(const std::string& job_id);

 private:
  DeferredCommitConnection& conn_;
};

// The Matter's disclosure pack revision: one row, revision 1, written by the
// first build and updated in place by every later one (its id kept).
class PackRevisionRepository {
 public:
  explicit PackRevisionRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  struct Built {
    std::string produced_at;
    std::string bundle_dir;
    std::string bundle_sha256;
    std::string manifest_json;
  };
  Row record(const std::string& job_id, const Built& built);
  std::optional<Row> get(const std::string& job_id);

 private:
  DeferredCommitConnection& conn_;
};

}  // namespace velloran::db
