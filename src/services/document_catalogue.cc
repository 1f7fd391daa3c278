#include "services/document_catalogue.h"

#include <filesystem>
#include <map>
#include <set>

#include "common/paths.h"
#include "common/text.h"
#include "services/documents_folder.h"
#include "services/repos.h"

namespace velloran::services {

namespace fs = std::filesystem;
namespace {

// Whether stored paths name files on disk, listing each folder once.
class DiskCheck {
 public:
  bool on_disk(const std::string& path) {
    if (path.empty()) return false;
    std::string folder = dirname_any_platform(path);
    std::string name = fold(basename_any_platform(path));
    auto it = listings_.find(folder);
    if (it == listings_.end()) {
      std::set<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator d(folder.empty() ? "." : folder, ec), end; !ec && d != end; d.increment(ec)) {
        names.insert(fold(d->path().filename().string()));
      }
      it = listings_.emplace(folder, std::move(names)).first;
    }
    return it->second.count(name) > 0;
  }

 private:
  // Names compare as the host's file system compares them.
  static std::string fold(const std::string& name) { return kHostIsWindows ? to_lower_ascii(name) : name; }
  std::map<std::string, std::set<std::string>> listings_;
};

std::string inferred_failure_phase(const std::optional<std::string>& error) {
  if (error && (starts_with(*error, "Cannot read PDF") || starts_with(*error, "Unexpected error"))) return "detection";
  return "redaction";
}

}  // namespace

std::string DocumentSummary::failure_phase() const {
  if (status != db::DocumentStatus::kFailed) return "";
  if (auto stored = row.failure_phase) return *stored;
  return inferred_failure_phase.value_or("");
}

std::vector<DocumentSummary> list_documents(MatterRepos& m, const std::string& job_id, const db::ListWindow& window) {
  std::vector<db::DocumentListing> docs = m.documents.list_with_tallies(job_id, window);
  std::vector<DocumentSummary> out;
  if (docs.empty()) return out;
  auto outputs = m.outputs.file_paths_by_job(job_id);
  DiskCheck disk;
  out.reserve(docs.size());
  for (db::DocumentListing& listed : docs) {
    db::DocumentRecord& row = listed.row;
    DocumentSummary d;
    d.document_id = row.document_id;
    const std::string& id = d.document_id;
    d.status = db::stored_document_status(row.status);
    d.excluded = row.excluded_at.has_value();
    d.pages = listed.pages;
    d.done_page_numbers = std::move(listed.done_page_numbers);
    d.candidate_count = listed.candidates;
    d.hidden_text_pages = listed.hidden_text_pages;
    const auto paths = outputs.find(id);
    if (paths != outputs.end()) {
      for (const auto& p : paths->second) d.has_output = d.has_output || disk.on_disk(p);
      d.output_missing = !paths->second.empty() && !d.has_output;
    }
    const std::string source = row.source_path;
    d.source_detached = is_detached_source(source);
    d.source_missing = !source.empty() && !d.source_detached && !disk.on_disk(source);
    if (d.status == db::DocumentStatus::kFailed && !row.failure_phase) {
      d.inferred_failure_phase = inferred_failure_phase(row.error_message);
    }
    d.row = std::move(row);
    out.push_back(std::move(d));
  }
  return out;
}

int64_t unfinished_documents(MatterRepos& m, const std::string& job_id) {
  int64_t n = 0;
  for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
    const std::string status = d.status;
    n += !d.excluded_at && status != "redacted" && status != "failed";
  }
  return n;
}

}  // namespace velloran::services
