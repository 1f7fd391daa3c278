// JobService, the Matter views: one Matter, the list, its documents and pages,
// and the list of what was left out.
#include "services/job_service.h"

#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "export/csv.h"
#include "ingestion/conversion.h"
#include "services/documents_folder.h"
#include "services/matter_store.h"
#include "services/matter_subject.h"
#include "services/review_states.h"
#include "services/work_progress.h"

namespace velloran::services {

namespace fs = std::filesystem;
namespace {

// A row with no recorded list reads as an empty array, so callers can loop over it or test empty()
// without a separate null case.
Json parsed_excluded(const db::MatterRecord& row) { return row.excluded_files().value_or(Json::array()); }

std::string kind_text(const std::string& kind) {
  if (kind == "unsupported") return "No converter handles this format.";
  if (kind == "failed") return "A converter tried and failed.";
  if (kind == "unreadable") return "The file could not be read.";
  if (kind == "unreachable") return "The file or its folder could not be reached.";
  if (kind == "truncated") return "";
  return kind;
}

}  // namespace

std::optional<MatterView> JobService::get_job(const std::string& job_id) {
  auto row = store_.jobs().get(job_id);
  if (!row) return std::nullopt;
  MatterView out;
  // Parsed before the next line moves the row away; in the other order this would read a
  // moved-from record.
  out.excluded_files = parsed_excluded(*row);
  out.matter = std::move(*row);
  {
    // The summary is copied out while the lock is held. The row was read beforehand, so no
    // database call runs under the lock.
    std::lock_guard<std::mutex> lock(registry_mu_);
    if (auto it = summaries_.find(job_id); it != summaries_.end()) out.conversion_summary = it->second;
  }
  return out;
}

std::optional<WorkStep> JobService::current_work(const std::string& job_id) const { return work_progress_.get(job_id); }

std::vector<db::MatterRecord> JobService::list_jobs(const std::optional<std::string>& status, bool archived,
                                                    int64_t limit, int64_t offset) {
  return store_.jobs().list_jobs(status, archived, limit, offset);
}

JobService::ReviewProgress JobService::review_progress(const std::string& job_id) {
  ReviewProgress out;
  const fs::path file = store_.workspace_root() / job_id / "matter.db";
  std::error_code ec;
  // The error_code overload makes a failed check count as "no file" instead of throwing, which
  // matters because this line is outside the try.
  if (!fs::is_regular_file(file, ec)) return out;
  try {
    std::shared_ptr<db::Database> conn = db::Database::open_read_only(file.string());
    // Each IN test is 1 or 0, so the sum counts done pages; over no rows SUM is NULL, which
    // COALESCE turns into 0. With 10 pages in included documents, 3 "completed" and 1
    // "confirmed_clear", this gives pages 10 and done 4.
    const std::optional<db::Row> r = conn->query_one(
        "SELECT COUNT(*) AS pages, COALESCE(SUM(p.review_status IN ('completed', 'confirmed_clear')), 0) AS done "
        "FROM pages p JOIN documents d ON d.document_id = p.document_id WHERE d.excluded_at IS NULL");
    // Filled by position, so the order must follow the struct (done first), not the SELECT.
    if (r) out = {r->integer("done"), r->integer("pages")};
    conn->close();
  } catch (const std::exception& e) {
    // A failed open or query leaves the zeros in place, so one unreadable database does not break
    // a list of many Matters.
    log::warning("job.review_progress_unread", {{"job_id", job_id}, {"error", e.what()}});
  }
  return out;
}

int64_t JobService::count_jobs(const std::optional<std::string>& status, bool archived) {
  return store_.jobs().count_jobs(status, archived);
}

void JobService::archive_job(const std::string& job_id, bool archived) {
  // Called only for its refusal of an unknown Matter; the row it returns is not used.
  store_.require_job(job_id);
  store_.jobs().archive(job_id, archived);
}

std::vector<DocumentSummary> JobService::documents(const std::string& job_id, const db::ListWindow& window) {
  return review_states::settled_documents(store_.matter(job_id), job_id, window);
}

int64_t JobService::document_count(const std::string& job_id) {
  return store_.matter(job_id).documents.count_by_job(job_id);
}

std::optional<engine::DataSubject> JobService::subject(const std::string& job_id) {
  return stored_subject(store_.require_job(job_id));
}

void JobService::set_subject(const std::string& job_id, const engine::DataSubject& subject) {
  store_.require_job(job_id);
  // An empty subject is stored as no value, so passing one clears the record. The log line says
  // only whether a subject was recorded, not who it is.
  store_.jobs().set_subject(job_id, subject.empty() ? std::nullopt : std::optional<Json>(subject.to_json()));
  log::info("job.subject_set", {{"job_id", job_id}, {"recorded", !subject.empty()}});
}

std::optional<db::DocumentRecord> JobService::get_document(const std::string& document_id, const std::string& job_id) {
  return store_.matter(job_id).documents.get(document_id);
}

std::vector<JobService::PageListing> JobService::get_document_pages(const std::string& document_id,
                                                                    const std::string& job_id) {
  MatterRepos& m = store_.matter(job_id);
  std::set<std::string> edited;
  // Without an "applied" manifest the set stays empty, and every page is reported as not edited
  // since redaction.
  if (auto manifest = m.manifests.get_by_document(document_id, std::string("applied"))) {
    // The decisions were frozen when the manifest was built: anything after it is an edit.
    const std::string& watermark = manifest->created_at;
    // Edits come from two sources, review actions and changes to candidates. The set joins them,
    // so a page found in both appears once.
    edited = m.reviews.pages_acted_on_after(document_id, watermark);
    for (const auto& p : m.candidates.pages_touched_after(document_id, watermark)) edited.insert(p);
  }
  // Fetched once for the whole document rather than page by page; a page missing from the map has
  // 0 unconfirmed boxes.
  const std::map<std::string, int64_t> unconfirmed = m.candidates.unconfirmed_by_page(job_id, document_id);
  std::vector<PageListing> out;
  for (db::PageRecord& page : m.pages.list_by_document(document_id)) {
    // Copied first because the braces below are evaluated left to right: the page is moved before
    // its id is looked up in the edited set.
    const std::string id = page.page_id;
    const auto u = unconfirmed.find(id);
    out.push_back({std::move(page), edited.count(id) > 0, u == unconfirmed.end() ? 0 : u->second});
  }
  return out;
}

JobService::ExcludedList JobService::export_excluded_files_csv(const std::string& job_id) {
  std::optional<db::MatterRecord> row = store_.require_job(job_id);
  Json records = parsed_excluded(*row);
  // Leaves before the Documents folder is claimed, so a Matter with nothing left out does no
  // folder work.
  if (records.empty()) return {};
  auto folder = claim_matter_documents_folder(store_.documents_root(), job_id, row->matter_name);
  if (!folder) throw Error("Could not open this Matter's folder in Documents to write the list.");
  exporting::CsvText csv;
  csv.add_row({"File name", "Format", "Why it is not in the Matter"});
  size_t count = 0;
  std::optional<Json> truncation;
  for (const Json& r : records) {
    std::string kind = r.value("kind", "");
    if (kind == "truncated") {
      // This record describes the list, not a file, so it is kept aside and not counted.
      truncation = r;
      continue;
    }
    std::string name = r["filename"].is_string() ? r["filename"].get<std::string>() : "";
    std::string format = r["format"].is_string() ? r["format"].get<std::string>() : "";
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes of non-ASCII text can be. "docx" becomes "DOCX".
    for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string why = r["detail"].is_string() ? r["detail"].get<std::string>() : kind_text(kind);
    csv.add_row({name, format, why});
    ++count;
  }
  if (truncation) {
    std::string detail =
        (*truncation)["detail"].is_string() ? (*truncation)["detail"].get<std::string>() : "The list is partial.";
    // The blank row and the empty first two cells keep the note from being read as one more file.
    csv.add_blank_row();
    csv.add_row({"", "", detail});
  }
  fs::path file = *folder / "not-imported.csv";
  try {
    csv.write_atomically(file);
  } catch (const std::exception&) {
    throw Error("Could not open this Matter's folder in Documents to write the list.");
  }
  log::info("job.excluded_files_exported", {{"job_id", job_id}, {"count", count}});
  // With 500 named files and a recorded total of 1200, the result has count 500, truncated true
  // and total 1200. If no whole-number total was recorded, the total falls back to the count.
  const Json& recorded_total = truncation ? (*truncation)["total"] : Json();
  return {true, file.string(), static_cast<int64_t>(count), truncation.has_value(),
          recorded_total.is_number_integer() ? recorded_total.get<int64_t>() : static_cast<int64_t>(count)};
}

}  // namespace velloran::services
