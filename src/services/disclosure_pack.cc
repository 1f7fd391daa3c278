#include "services/disclosure_pack.h"

#include <set>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "services/copy_report.h"
#include "services/matter_claims.h"
#include "services/matter_store.h"
#include "services/matter_subject.h"
#include "services/redaction_schedule.h"
#include "services/redaction_service.h"
#include "services/repos.h"
#include "services/review_states.h"

namespace velloran::services {

std::optional<std::string> not_ready_reason(const DocumentSummary& document, bool has_manifest) {
  const db::DocumentStatus status = document.status;
  if (status == db::DocumentStatus::kRedacted && document.has_output && has_manifest) return std::nullopt;
  if (status == db::DocumentStatus::kFailed) {
    const std::string message = document.row.error_message.value_or("");
    return !message.empty() ? message : "document failed during processing";
  }
  if (!has_manifest) return "no manifest built — finish redaction first";
  if (!document.has_output) return "no redacted output on disk";
  if (status != db::DocumentStatus::kRedacted) return "edited since last redaction — re-run Redact";
  return "not ready";
}

namespace {

// "a, b, c" of the first five names (file names, else ids).
std::string first_names(const std::vector<const DocumentSummary*>& documents) {
  std::string out;
  for (size_t i = 0; i < documents.size() && i < 5; ++i) {
    const db::DocumentRecord& d = documents[i]->row;
    out += (i ? ", " : "") + (d.filename.empty() ? d.document_id : d.filename);
  }
  return out;
}

// The Matter read for its pack, or DisclosurePackError for what the
// operator must change first.
exporting::PackMatter read_matter(const MatterContext& matter_context, engine::EngineAdapter& adapter) {
  const std::string& job_id = matter_context.job_id;
  MatterRepos& m = matter_context.repos;
  exporting::PackMatter matter;
  matter.job_id = job_id;
  matter.job = matter_context.job;
  matter.workspace = matter_context.workspace;
  const std::string status = matter.job.status;
  if (status != "review" && status != "completed") {
    throw DisclosurePackError("Matter must be in review or completed status to export (currently: " + status + ")");
  }
  const std::vector<DocumentSummary> documents = review_states::settled_documents(m, job_id);
  if (documents.empty()) throw DisclosurePackError("Matter has no documents to export");
  std::set<std::string> disclosed_ids;
  for (const DocumentSummary& d : documents) {
    if (!d.excluded) disclosed_ids.insert(d.document_id);
  }
  if (disclosed_ids.empty()) {
    throw DisclosurePackError(
        "Every document in this Matter is excluded, so there is nothing to disclose. Include a document again to "
        "produce a pack.");
  }
  // Excluded as copies of a document that is not disclosed.
  std::vector<const DocumentSummary*> orphaned;
  for (const DocumentSummary& d : documents) {
    if (!d.excluded || d.row.exclusion_reason != "duplicate") continue;
    const std::optional<std::string>& kept = d.row.exclusion_duplicate_of;
    if (!kept || !disclosed_ids.count(*kept)) orphaned.push_back(&d);
  }
  if (!orphaned.empty()) {
    throw DisclosurePackError("Cannot export: " + std::to_string(orphaned.size()) + " excluded document(s) — " +
                              first_names(orphaned) +
                              " — name a kept copy that is not in this disclosure. Include the kept copy again, or "
                              "include these and exclude them for another reason.");
  }
  std::vector<const DocumentSummary*> not_ready;
  for (const DocumentSummary& d : documents) {
    if (d.excluded) continue;
    const bool has_manifest = m.manifests.get_by_document(d.document_id).has_value();
    if (not_ready_reason(d, has_manifest)) not_ready.push_back(&d);
  }
  if (!not_ready.empty()) {
    const std::string more = not_ready.size() > 5 ? " (+" + std::to_string(not_ready.size() - 5) + " more)" : "";
    throw DisclosurePackError("Cannot export: " + std::to_string(not_ready.size()) +
                              " document(s) not yet redacted (or failed) — " + first_names(not_ready) + more +
                              ". Every document must be redacted before the pack can be produced.");
  }

  for (const DocumentSummary& d : documents) {
    exporting::PackDocument doc{d.row, std::nullopt, std::nullopt};
    if (d.excluded) {
      matter.excluded.push_back(std::move(doc));
      continue;
    }
    doc.output = newest_output_on_disk(m, d.document_id);
    if (doc.output) {
      // The manifest burnt into this output; the newest one only when that row is gone.
      doc.manifest = m.manifests.get(doc.output->manifest_id);
      if (!doc.manifest) doc.manifest = m.manifests.get_by_document(d.document_id);
    }
    matter.disclosed.push_back(std::move(doc));
  }
  matter.reviews = &m.reviews;
  matter.review_acts = m.reviews.count_by_action_type(job_id);
  matter.documents_with_detector_boxes = m.candidates.documents_with_detector_boxes(job_id);
  matter.schedule = redaction_schedule(m, matter.job);
  if (stored_subject(matter.job)) matter.subject_items_kept = m.candidates.count_kept_with_tag(job_id, kSubjectsAnswer);
  matter.copies = copy_report(m, adapter, job_id, exporting::documents_in_pack(matter.disclosed));
  return matter;
}

}  // namespace

BuiltPack build_disclosure_pack(MatterStore& store, engine::EngineAdapter& adapter, MatterClaims& claims,
                                const std::string& job_id, const DisclosurePackOptions& options) {
  // One build of a Matter at a time: each empties and refills its export root.
  MatterClaims::Claim claim = claims.try_claim(job_id, MatterWork::kPackBuild);
  if (!claim) {
    throw MatterBusyError(
        "A disclosure pack for this Matter is already being built. Wait for it to finish, then try again.");
  }
  const MatterContext context = store.context(job_id);
  const exporting::PackMatter matter = read_matter(context, adapter);
  BuiltPack built = exporting::assemble_pack(matter, options);

  // The revision records the zip now in the workspace before any delivery:
  // a delivery that fails leaves the row and the retained zip agreeing (the
  // delivered copy, when it is written, holds the same bytes).
  MatterRepos& m = context.repos;
  m.pack_revisions.record(job_id,
                          {format_iso_seconds(now_epoch_seconds()), "exports/" + exporting::pack_stem(job_id) + ".zip",
                           built.bundle_sha256, json_compact_ascii(built.pack_dict)});
  m.conn->commit();
  store.jobs().set_current_revision(job_id, 1);
  store.commit();

  if (options.dest_dir && !trim(*options.dest_dir).empty()) exporting::deliver_pack(built, matter, options);

  log::info("disclosure_pack.built", {{"job_id", job_id},
                                      {"documents", built.pack_dict["documents"].size()},
                                      {"bundle_sha256", built.bundle_sha256},
                                      {"warnings", built.warnings.size()}});
  return built;
}

}  // namespace velloran::services
