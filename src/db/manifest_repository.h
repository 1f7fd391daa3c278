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

class ManifestRepository {
 public:
  explicit ManifestRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  Row create(const std::string& job_id, const std::string& document_id, const engine::Manifest& manifest);
  std::optional<Row> get(const std::string& manifest_id);
  // The newest (created_at, then insertion order), among those with `status` when given.
  std::optional<Row> get_by_document(const std::string& document_id,
                                     const std::optional<std::string>& status = std::nullopt);
  void update_status(const std::string& manifest_id, const std::string& status);
  std::vector<Row> list_by_job(const std::string& job_id);
  // Rebuilds the Manifest from manifest_json; ValueError when required keys are missing.
  static engine::Manifest to_manifest(const Row& row);

 private:
  DeferredCommitConnection& conn_;
};

class OutputRepository {
 public:
  explicit OutputRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  Row create(const std::string& job_id, const std::string& document_id, const std::string& manifest_id,
             const engine::RedactionResult& result,
             const std::optional<engine::ValidationResult>& validation = std::nullopt);
  std::optional<Row> get(const std::string& output_id);
  std::vector<Row> list_by_job(const std::string& job_id);
  std::vector<Row> list_by_document(const std::string& document_id);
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
