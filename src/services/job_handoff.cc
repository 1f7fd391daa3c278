// Matters made from handoff bundles: the quick half (validate, name, write
// the row), the slow half (extract, convert, write the documents) and the
// bundle identity kept on the Matter.
#include <filesystem>

#include "common/hash.h"
#include "common/keep_awake.h"
#include "common/log.h"
#include "common/text.h"
#include "services/creation_progress.h"
#include "services/job_service.h"

#include "engine_types/data_subject.h"
#include "services/matter_claims.h"
#include "services/matter_store.h"

namespace velloran::services {

namespace fs = std::filesystem;

namespace {

// Text made of spaces alone counts as missing, and anything else comes back trimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || trim(*text).empty()) return std::nullopt;
  return std::string(trim(*text));
}

}  // namespace

// Validation comes before the row is inserted, so a bundle it rejects by throwing leaves no Matter
// behind. The validation is returned with the row so that the caller need not repeat it.
std::pair<db::MatterRecord, ingestion::BundleValidation> JobService::create_matter_handoff_stub(
    const NewHandoffMatter& request) {
  ingestion::BundleValidation validation = ingestion::validate_bundle(request.bundle_path, store_.workspace_root());
  const ingestion::HandoffManifest& manifest = validation.manifest;
  // The first name that is not blank wins: the operator's, then the subject's, then the case id. A
  // request name of two spaces with no subject name therefore gives the case id.
  std::optional<std::string> name = non_blank(request.matter_name);
  if (!name) name = non_blank(manifest.subject.name);
  if (!name) name = manifest.case_id;

  db::NewJob job;
  job.job_type = "redaction";
  job.source_mode = "handoff_bundle";
  job.source_path = request.bundle_path;
  job.review_mode = "all_pages";
  job.matter_name = name;
  job.matter_description = request.matter_description;
  const std::string job_id = insert_indexing_matter(job, validation.record_count);
  log::info("matter.from_handoff.started", {{"job_id", job_id}, {"records", validation.record_count}});
  return {reread(job_id), std::move(validation)};
}

// Nothing may escape a noexcept function without ending the process, hence the nested handlers:
// the inner ones log and unregister the creation, the outermost catches whatever is left.
void JobService::finish_matter_from_handoff(const std::string& job_id, const std::string& bundle_path) noexcept {
  try {
    KeepAwake awake("creating a Matter");
    try {
      auto& jobs = store_.jobs();
      MatterClaims& claims = claims_;
      // Polled during ingestion and once more after it. Later steps do not look at it, so a stop
      // asked for while the documents are being written does not interrupt them.
      const auto stopped = [&claims, &job_id] { return claims.stop_requested(job_id, MatterWork::kCreation); };
      const fs::path workspace = store_.job_workspace(job_id);
      fs::create_directories(workspace);
      const std::optional<db::MatterRecord> row = jobs.get(job_id);
      // If the row cannot be read the progress starts with a total of 0 instead of failing the
      // creation.
      CreationProgress progress(jobs, job_id, row ? row->progress_total : 0);

      ingestion::HandoffIngestion result;
      // Ingestion has its own handler because its failures are put on the Matter as a failed
      // status with the reason. It returns early, so it has to unregister the creation itself.
      try {
        result = ingestion::ingest_handoff_bundle(
            bundle_path, workspace, [&progress] { progress.tick(); }, stopped);
      } catch (const std::exception& e) {
        jobs.update_status(job_id, db::MatterStatus::kFailed, std::string(e.what()));
        store_.commit(job_id);
        log::error("matter.from_handoff.background_failed", {{"job_id", job_id}, {"error", e.what()}});
        unregister_creation(job_id);
        return;
      }
      // Ingestion is given the stop test and may come back early with a partial result, so this
      // check must precede any use of that result.
      if (stopped()) {
        discard_stopped(job_id);
        return;
      }
      progress.finish();

      const ingestion::HandoffManifest& manifest = result.manifest;
      // The identity keeps the manifest's addresses as they came; the data subject built below
      // takes a filtered copy.
      db::HandoffIdentity identity{manifest.canonical_matter_id, manifest.handoff_version, result.bundle_sha256,
                                   manifest.subject.email_addresses};
      engine::DataSubject subject;
      subject.name = manifest.subject.name;
      for (const std::string& e : manifest.subject.email_addresses) {
        // An entry needs an "@" and no space to count as an address here, so a display name such
        // as "Front desk" is left out of the subject but remains in the identity.
        if (e.find('@') != std::string::npos && e.find(' ') == std::string::npos) subject.email_addresses.push_back(e);
      }
      // A subject with nothing in it is left unset, not stored as an empty object.
      if (!subject.empty()) identity.subject = subject.to_json();
      if (manifest.requester) {
        identity.requester_emails = manifest.requester->email_addresses;
        identity.requester_name = manifest.requester->name;
        identity.requester_relationship = manifest.requester->relationship;
      }
      jobs.set_handoff_identity(job_id, identity);
      // Committed before the documents are written, so the bundle's identity stays on the Matter
      // even if the next step fails.
      store_.commit(job_id);

      MatterRepos& m = store_.matter(job_id);
      int64_t pages = 0;
      {
        // Document and page rows share one transaction, so a failure partway leaves none of this
        // bundle's documents half written.
        auto tx = m.transaction();
        for (const ingestion::IngestedRecord& r : result.ingested) {
          db::NewDocument d;
          d.filename = r.record.original_filename;
          d.source_path = r.converted_pdf.string();
          std::error_code ec;
          // An empty hash doubles as the sign that the converted file is missing; the size then
          // becomes 0 without the file being asked for.
          d.source_hash = fs::is_regular_file(r.converted_pdf, ec) ? sha256_file_hex(r.converted_pdf) : "";
          d.file_size_bytes = d.source_hash.empty() ? 0 : static_cast<int64_t>(fs::file_size(r.converted_pdf, ec));
          d.page_count = r.pages_written;
          d.source_type = "handoff";
          d.source_id = r.record.record_id;
          const std::string id = m.documents.create_from_params(job_id, d).document_id;
          if (!r.warnings.empty()) {
            Json warnings = Json::array();
            for (const auto& w : r.warnings) warnings.push_back(w.to_json());
            m.documents.set_conversion_warnings(id, warnings);
          }
          // A document gets at least one page row even when no pages were written, while the total
          // below adds the real number. A record with 0 pages thus has one row and adds 0.
          for (int64_t p = 1; p <= std::max(r.pages_written, 1); ++p) m.pages.create(id, p, 0, 0);
          pages += r.pages_written;
        }
        // Records that could not be converted still get a row, with the reason and no pages, so
        // they show up in the Matter instead of vanishing.
        for (const ingestion::FailedRecord& f : result.failed) {
          db::NewDocument d;
          d.filename = f.record.original_filename;
          d.source_type = "handoff";
          d.source_id = f.record.record_id;
          const std::string id = m.documents.create_from_params(job_id, d).document_id;
          m.documents.update_status(id, db::DocumentStatus::kFailed, f.reason);
        }
        tx.commit();
      }
      {
        // One commit: a reader never sees the Matter created without its counts.
        auto tx = store_.registry().conn->transaction();
        // The registry is updated after the Matter's own transaction has committed, so a Matter
        // marked as created already has its document rows. Failed records count as documents too:
        // 7 ingested and 2 failed give 9.
        jobs.update_counts(job_id,
                           {.document_count = static_cast<int64_t>(result.ingested.size() + result.failed.size()),
                            .page_count = pages});
        jobs.update_progress(job_id, 0, 0);
        jobs.update_status(job_id, db::MatterStatus::kCreated);
        tx.commit();
      }
      store_.commit(job_id);
      log::info("matter.from_handoff", {{"job_id", job_id},
                                        {"case_id", manifest.case_id},
                                        {"ingested", result.ingested.size()},
                                        {"failed", result.failed.size()},
                                        {"pages", pages}});
      log::info("matter.from_handoff.background_completed", {{"job_id", job_id}});
    } catch (const std::exception& e) {
      // The Matter stays "indexing" until the next start-up fails it as interrupted.
      log::error("matter.from_handoff.background_failed", {{"job_id", job_id}, {"error", e.what()}});
    }
    // Reached after success and after a logged failure alike; the two early returns above deal
    // with their own ending.
    unregister_creation(job_id);
  } catch (...) {
    log::error("matter.from_handoff.background_failed", {{"job_id", job_id}});
  }
}

// Gives none both for an unknown Matter and for one that did not come from a bundle, so a caller
// cannot tell the two apart from the result.
std::optional<JobService::HandoffMetadata> JobService::get_handoff_metadata(const std::string& job_id) {
  const std::optional<db::MatterRecord> row = store_.jobs().get(job_id);
  if (!row || row->source_mode != "handoff_bundle") return std::nullopt;
  return HandoffMetadata{row->handoff_case_id,       row->handoff_version,    row->handoff_bundle_sha256,
                         row->subject_emails(),      row->requester_emails(), row->requester_name,
                         row->requester_relationship};
}

}  // namespace velloran::services
