/*
 * Hands pack building to build_disclosure_pack and answers the questions around it from what is on
 * record and on disk. The preview makes one pass over the settled documents, setting the excluded
 * ones aside and sorting the rest into ready and not ready. The two lookups read the file system
 * instead: one tries two known paths, the other scans the exports folder for the newest matching
 * zip. The class keeps no results between calls, so an answer holds for the moment it was asked.
 */
#include "services/export_service.h"

#include <chrono>
#include <system_error>

#include "common/clock.h"
#include "common/errors.h"
#include "ingestion/conversion.h"
#include "services/matter_claims.h"
#include "services/matter_store.h"
#include "services/redaction_service.h"
#include "services/repos.h"
#include "services/review_states.h"

namespace velloran::services {

namespace fs = std::filesystem;

BuiltPack ExportService::build_pack(const std::string& job_id, const DisclosurePackOptions& options) {
  return build_disclosure_pack(store_, adapter_, claims_, job_id, options);
}

std::optional<fs::path> ExportService::pack_path(const std::string& job_id) {
  // An unknown Matter gives none here, where the preview and the status throw for it.
  if (!store_.jobs().get(job_id)) return std::nullopt;
  const fs::path workspace = store_.job_workspace(job_id);
  std::error_code ec;
  for (const fs::path& p :
       {exporting::retained_pack_path(workspace, job_id), exporting::legacy_pack_path(workspace, job_id)}) {
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

ExportPreview ExportService::preview(const std::string& job_id) {
  std::optional<db::MatterRecord> job = store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  const std::vector<DocumentSummary> documents = review_states::settled_documents(m, job_id);

  ExportPreview out;
  out.matter_id = job_id;
  out.matter_name = job->matter_name;
  out.source_mode = job->source_mode;
  out.matter_status = job->status;
  out.total_documents = static_cast<int64_t>(documents.size());
  for (const DocumentSummary& d : documents) {
    const std::string& id = d.document_id;
    const std::string filename = d.row.filename;
    // An excluded document leaves the loop here, so it cannot block the export or appear among the
    // failures and warnings. With five documents and two excluded, the total is 5 and the
    // disclosed count 3.
    if (d.excluded) {
      out.excluded_documents.push_back({id, filename, d.row.exclusion_reason});
      continue;
    }
    ++out.disclosed_document_count;
    out.pro_pii_scanned_count += d.row.detected_pro_pii_at.has_value();
    const std::string status(db::status_name(d.status));
    const std::optional<std::string> reason = not_ready_reason(d, m.manifests.get_by_document(id).has_value());
    if (reason) {
      out.not_ready_documents.push_back({id, filename, status, *reason});
    } else {
      // A ready document with no output on disk is still listed, without an output id, and adds
      // nothing to the redaction total.
      const std::optional<db::OutputRecord> newest = newest_output_on_disk(m, id);
      if (newest) out.total_redactions += newest->total_redactions;
      out.ready_documents.push_back(
          {id, filename, newest ? std::optional<std::string>(newest->output_id) : std::nullopt, d.row.page_count});
    }
    // This list overlaps the ready and not-ready ones: a failed document has already been put in
    // one of them above.
    if (d.status == db::DocumentStatus::kFailed) {
      out.failed_documents.push_back({id, filename, d.row.error_message});
    }
    std::vector<ingestion::ConversionWarning> warnings =
        ingestion::stored_warnings(d.row.warnings().value_or(Json::array()));
    if (!warnings.empty()) out.conversion_warnings.push_back({id, filename, std::move(warnings)});
  }
  // One document that is not ready holds back the whole pack, and a Matter whose documents are all
  // excluded has nothing ready, so it is not exportable either.
  out.exportable = !out.ready_documents.empty() && out.not_ready_documents.empty() &&
                   (out.matter_status == "review" || out.matter_status == "completed");
  return out;
}

ExportStatus ExportService::export_status(const std::string& job_id) {
  store_.require_job(job_id);
  const fs::path exports = store_.job_workspace(job_id) / "exports";
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  if (fs::is_directory(exports, ec)) {
    for (const auto& entry : fs::directory_iterator(exports, ec)) {
      const std::string name = entry.path().filename().string();
      const std::string suffix = "_disclosure.zip";
      // The length test must come first: for a name shorter than the 15-character suffix the
      // unsigned subtraction would wrap round.
      if (!entry.is_regular_file() || name.size() < suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      const auto t = entry.last_write_time();
      if (!newest || t > newest_time) {
        newest = entry.path();
        newest_time = t;
      }
    }
  }
  ExportStatus out;
  if (!newest) return out;
  // The file clock may count from another epoch, so the time is moved to the system clock before
  // its seconds are taken.
  const auto system_time = std::chrono::file_clock::to_sys(newest_time);
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(system_time.time_since_epoch()).count();
  out.exported = true;
  out.path = newest->string();
  out.created_at = format_iso_seconds(seconds);
  out.size_bytes = fs::file_size(*newest);
  // The record is read only when it names a path (read_delivery_record).
  if (const std::optional<Json> delivery = exporting::read_delivery_record(exports)) {
    out.delivered_path = delivery->at("path").get<std::string>();
    out.delivered_present = fs::exists(*out.delivered_path, ec);
  }
  return out;
}

}  // namespace velloran::services
