// Between the pack routes and the pack builder: build a pack, find the last
// one built, and answer the export dialog's preview (what is ready to go,
// what is not and why) without writing a file or reading the schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "parsers/conversion_warning.h"
#include "services/disclosure_pack.h"

namespace velloran::engine {
class EngineAdapter;
}

namespace velloran::services {

class MatterStore;
class MatterClaims;

// The export dialog's view of a Matter: what a pack would hold, and what stops it.
struct ExportPreview {
  struct Ready {
    std::string document_id, filename;
    std::optional<std::string> output_id;  // its newest output on disk
    int64_t page_count = 0;
  };
  struct NotReady {
    std::string document_id, filename, status, reason;
  };
  struct Failed {
    std::string document_id, filename;
    std::optional<std::string> error_message;
  };
  struct Excluded {
    std::string document_id, filename;
    std::optional<std::string> reason;
  };
  struct Warned {
    std::string document_id, filename;
    std::vector<ingestion::ConversionWarning> warnings;
  };
  std::string matter_id;
  std::optional<std::string> matter_name;
  std::string source_mode, matter_status;
  std::vector<Ready> ready_documents;
  std::vector<NotReady> not_ready_documents;
  std::vector<Failed> failed_documents;
  std::vector<Excluded> excluded_documents;
  int64_t total_documents = 0;
  int64_t total_redactions = 0;  // in the ready documents' newest outputs
  std::vector<Warned> conversion_warnings;
  bool exportable = false;
  int64_t pro_pii_scanned_count = 0;
  int64_t disclosed_document_count = 0;  // every included document
};

// Whether a pack was built, read from the exports folder itself.
struct ExportStatus {
  bool exported = false;
  std::optional<std::string> path;        // the newest pack in the workspace
  std::optional<std::string> created_at;  // its time, to the second
  std::optional<uintmax_t> size_bytes;
  std::optional<std::string> delivered_path;  // where its delivery record says it was saved
  bool delivered_present = false;             // and whether it is there now
};

class ExportService {
 public:
  ExportService(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims)
      : store_(store), adapter_(adapter), claims_(claims) {}

  BuiltPack build_pack(const std::string& job_id, const DisclosurePackOptions& options);
  // The retained zip, else the older-named one, else none.
  std::optional<std::filesystem::path> pack_path(const std::string& job_id);
  // DisclosurePackError "Matter {job_id} not found" for an unknown Matter.
  ExportPreview preview(const std::string& job_id);
  // Whether a pack was built, from the exports folder itself. ValueError
  // "Matter not found: {job_id}" for an unknown Matter.
  ExportStatus export_status(const std::string& job_id);

 private:
  MatterStore& store_;
  engine::EngineAdapter& adapter_;
  MatterClaims& claims_;
};

}  // namespace velloran::services
