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
  if (!store_.jobs().get(job_id)) return std::nullopt;
  const fs::path workspace = store_.job_workspace(job_id);
  std::error_code ec;
  for (const fs::path& p : {retained_pack_path(workspace, job_id), legacy_pack_path(workspace, job_id)}) {
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

Json ExportService::preview(const std::string& job_id) {
  std::optional<db::Row> job = store_.require_job(job_id);
  MatterRepos& m = store_.matter(job_id);
  const std::vector<DocumentSummary> documents = review_states::settled_documents(m, job_id);

  Json ready = Json::array(), not_ready = Json::array(), failed = Json::array(), excluded = Json::array(),
       warnings = Json::array();
  int64_t disclosed = 0, pro_pii = 0, redactions = 0;
  for (const DocumentSummary& d : documents) {
    const std::string& id = d.document_id;
    const Json& filename = d.row["filename"];
    if (d.excluded) {
      excluded.push_back(Json{{"document_id", id}, {"filename", filename}, {"reason", d.row["exclusion_reason"]}});
      continue;
    }
    ++disclosed;
    pro_pii += d.row["detected_pro_pii_at"].is_string();
    const std::string status(db::status_name(d.status));
    const std::optional<std::string> reason = not_ready_reason(d, m.manifests.get_by_document(id).has_value());
    if (reason) {
      not_ready.push_back(Json{{"document_id", id}, {"filename", filename}, {"status", status}, {"reason", *reason}});
    } else {
      const std::optional<db::Row> newest = newest_output_on_disk(m, id);
      if (newest) redactions += newest->integer("total_redactions");
      const Json& page_count = d.row["page_count"];
      ready.push_back(Json{{"document_id", id},
                           {"filename", filename},
                           {"output_id", newest ? Json(newest->text("output_id")) : Json(nullptr)},
                           {"page_count", page_count.is_number() ? page_count : Json(0)}});
    }
    if (d.status == db::DocumentStatus::kFailed) {
      failed.push_back(Json{{"document_id", id}, {"filename", filename}, {"error_message", d.row["error_message"]}});
    }
    Json w = Json::array();
    for (const ingestion::ConversionWarning& warning : ingestion::stored_warnings(d.row["conversion_warnings_json"])) {
      w.push_back(warning.to_json());
    }
    if (!w.empty()) warnings.push_back(Json{{"document_id", id}, {"filename", filename}, {"warnings", w}});
  }
  const std::string status = job->text("status");
  const bool exportable = !ready.empty() && not_ready.empty() && (status == "review" || status == "completed");
  return Json{{"matter_id", job_id},
              {"matter_name", (*job)["matter_name"]},
              {"source_mode", (*job)["source_mode"]},
              {"matter_status", status},
              {"ready_document_count", ready.size()},
              {"ready_documents", ready},
              {"not_ready_documents", not_ready},
              {"failed_documents", failed},
              {"excluded_documents", excluded},
              {"total_documents", documents.size()},
              {"total_redactions", redactions},
              {"conversion_warnings", warnings},
              {"exportable", exportable},
              {"coverage_acknowledgement_required", true},
              {"pro_pii_scanned_count", pro_pii},
              {"disclosed_document_count", disclosed}};
}

Json ExportService::export_status(const std::string& job_id) {
  store_.require_job(job_id);
  const fs::path exports = store_.job_workspace(job_id) / "exports";
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  if (fs::is_directory(exports, ec)) {
    for (const auto& entry : fs::directory_iterator(exports, ec)) {
      const std::string name = entry.path().filename().string();
      const std::string suffix = "_disclosure.zip";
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
  if (!newest) {
    return Json{{"exported", false},     {"path", nullptr},           {"created_at", nullptr},
                {"size_bytes", nullptr}, {"delivered_path", nullptr}, {"delivered_present", false}};
  }
  const auto system_time = std::chrono::file_clock::to_sys(newest_time);
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(system_time.time_since_epoch()).count();
  const std::optional<Json> delivery = read_delivery_record(exports);
  Json delivered_path = delivery ? (*delivery)["path"] : Json(nullptr);
  const bool delivered_present = delivery && fs::exists(delivered_path.get<std::string>(), ec);
  return Json{{"exported", true},
              {"path", newest->string()},
              {"created_at", format_iso_seconds(seconds)},
              {"size_bytes", fs::file_size(*newest)},
              {"delivered_path", delivered_path},
              {"delivered_present", delivered_present}};
}

}  // namespace velloran::services
