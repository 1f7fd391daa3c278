/*
 * Turns the boxes accepted in review into redacted PDFs and keeps the records that go with them.
 * For one document, build_manifest stores the redacting boxes as an approved manifest;
 * apply_redaction then burns that manifest, has the output validated and records both results. For
 * a whole Matter, start_run takes the claim and marks it redacting, and run_in_background
 * completes the pages already seen, plans the reviewed documents and gives each to a shared worker
 * pool. run_in_background takes no claim of its own, so its caller must hold the one from
 * start_run until it returns. The reading methods at the end share the same planning rule, so the
 * summary announces the same documents a run would take.
 */
#include "services/redaction_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "db/box_status.h"
#include "db/converters.h"
#include "engine/adapter.h"
#include "engine_types/errors.h"
#include "services/documents_folder.h"
#include "services/export_service.h"
#include "services/matter_claims.h"
#include "services/matter_store.h"
#include "services/redaction_schedule.h"
#include "services/repos.h"
#include "services/review_service.h"
#include "services/review_states.h"
#include "services/telemetry_service.h"
#include "services/work_progress.h"

namespace velloran::services {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Used for the page pictures of output_page_image, not for the burn, whose resolution comes in as
// a parameter. The cached file's name does not hold this value, so after a change the pictures
// already cached are still served at the old resolution.
constexpr int kOutputRenderDpi = 150;
constexpr int64_t kDefaultRenderDpi = 300;  // what a page without a stored resolution was drawn at

// Uses the error_code form, so a path that cannot be examined counts as absent instead of
// throwing. An empty path, a folder and a missing file all give false.
bool file_present(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Boxes are stored in the pixels of their page's render; the burn paints on
// its own raster. A page rendered at another resolution has its boxes scaled
// to the burn's, outward (floor of the start, ceiling of the end), so a box
// never covers less than the operator drew.
void burn_space(engine::Manifest& manifest, const std::vector<db::PageRecord>& pages, int dpi) {
  // A null, zero or negative stored resolution becomes 300, and so does a page with no row here,
  // so the division below has a positive divisor.
  std::map<int64_t, int64_t> page_dpi;
  for (const db::PageRecord& p : pages) {
    const int64_t rendered = p.render_dpi.value_or(0);
    page_dpi[p.page_number] = rendered > 0 ? rendered : kDefaultRenderDpi;
  }
  for (auto& [page, entries] : manifest.entries_by_page) {
    auto it = page_dpi.find(page);
    const int64_t from = it == page_dpi.end() ? kDefaultRenderDpi : it->second;
    // At equal resolutions the stored pixels are used as they are, with no trip through floating
    // point.
    if (from == dpi) continue;
    // From 300 to 150 dpi f is 0.5: a box from x 101 to x2 151 scales to 50.5 and 75.5, so it is
    // stored as x 50 and width 26, ending at 76. Plain rounding of both edges could leave a strip
    // of it unpainted.
    const double f = static_cast<double>(dpi) / static_cast<double>(from);
    for (engine::ManifestEntry& e : entries) {
      const auto x0 = static_cast<int64_t>(std::floor(static_cast<double>(e.bbox.x) * f));
      const auto y0 = static_cast<int64_t>(std::floor(static_cast<double>(e.bbox.y) * f));
      const auto x1 = static_cast<int64_t>(std::ceil(static_cast<double>(e.bbox.x2()) * f));
      const auto y1 = static_cast<int64_t>(std::ceil(static_cast<double>(e.bbox.y2()) * f));
      e.bbox = {x0, y0, x1 - x0, y1 - y0, e.bbox.page_number};
    }
  }
}

}  // namespace

// The limit is in bytes, not characters, and includes the three dots. If a three-byte character
// fills bytes 496 to 498 of a 600-byte text, the cut steps back from 497 to 496, dropping that
// character whole, and the result is 499 bytes long.
std::string cut_to_500(const std::string& text) {
  if (text.size() <= 500) return text;
  // Cut on a character boundary so the stored message stays valid UTF-8.
  size_t end = 497;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// Keeps what follows the last "::" of the type name, so a::b::RedactionError reads
// "RedactionError: ...". The 500-byte limit covers the message alone, so the whole text can be
// longer by the type name and separator.
std::string redaction_failure_text(const std::exception& e) {
  std::string type = exception_type_name(e);
  if (auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
  return type + ": " + cut_to_500(e.what());
}

// At most one output for each document: where several rows have a file on disk, the one later in
// the list replaces the earlier. Excluded documents and rows whose file is gone are left out, so
// the result can be smaller than the list of stored outputs.
std::map<std::string, db::OutputRecord> delivered_outputs(MatterRepos& m, const std::string& job_id) {
  std::set<std::string> excluded;
  for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
    if (d.excluded_at.has_value()) excluded.insert(d.document_id);
  }
  std::map<std::string, db::OutputRecord> delivered;
  for (db::OutputRecord& o : m.outputs.list_by_job(job_id)) {
    if (excluded.count(o.document_id) || !file_present(o.file_path)) continue;
    delivered.insert_or_assign(o.document_id, std::move(o));
  }
  return delivered;
}

// A newer row whose file has gone does not hide an older one that still has its file. The result
// is empty when no row has one.
std::optional<db::OutputRecord> newest_output_on_disk(MatterRepos& m, const std::string& document_id) {
  std::optional<db::OutputRecord> newest;
  for (db::OutputRecord& o : m.outputs.list_by_document(document_id)) {
    if (file_present(o.file_path)) newest = std::move(o);  // oldest first: the last wins
  }
  return newest;
}

// Counts a manifest's entries by category name. A missing manifest gives an empty tally, and so
// does one whose plan raises ValueError, so one bad row lowers the Matter's count instead of
// stopping refresh_redaction_count.
std::map<std::string, int64_t> manifest_categories(const std::optional<db::ManifestRecord>& manifest) {
  std::map<std::string, int64_t> tally;
  if (!manifest) return tally;
  try {
    for (const auto& [page, entries] : manifest->plan().entries_by_page) {
      for (const engine::ManifestEntry& e : entries) ++tally[std::string(engine::to_string(e.category))];
    }
  } catch (const ValueError& e) {
    log::warning("redaction.manifest_unreadable", {{"error", e.what()}});
  }
  return tally;
}

// ---- manifests and outputs ----------------------------------------------

db::ManifestRecord RedactionService::build_manifest(const std::string& job_id, const std::string& document_id) {
  return build_manifest(store_.context(job_id), document_id);
}

// Groups the boxes by page first, then walks the stored pages, so the adapter is also given the
// pages without boxes, each with an empty list. Boxes that are pending or rejected do not get in
// unless is_redacting_status accepts their status.
db::ManifestRecord RedactionService::build_manifest(const MatterContext& matter, const std::string& document_id) {
  const std::string& job_id = matter.job_id;
  MatterRepos& m = matter.repos;
  const db::DocumentRecord doc = m.require_document(document_id);

  std::map<int64_t, std::vector<engine::Candidate>> boxes_by_page;
  for (const db::CandidateRecord& row : m.candidates.list_by_document(document_id)) {
    if (!db::is_redacting_status(row.status)) continue;
    engine::Candidate c = row.to_candidate();
    // The reviewer's status has already decided, so this overrides whatever the stored candidate
    // carried.
    c.should_redact = true;
    boxes_by_page[row.bbox_page].push_back(std::move(c));
  }
  std::vector<engine::PageCandidates> pages;
  for (const db::PageRecord& p : m.pages.list_by_document(document_id)) {
    engine::PageCandidates page;
    page.page_number = p.page_number;
    page.page_width_px = p.render_width_px.value_or(0);
    page.page_height_px = p.render_height_px.value_or(0);
    if (auto it = boxes_by_page.find(page.page_number); it != boxes_by_page.end()) page.candidates = it->second;
    pages.push_back(std::move(page));
  }

  const engine::Manifest manifest = adapter_.build_manifest(doc.source_path, pages);
  db::ManifestRecord row;
  {
    // The row and its approval are committed together, because apply_redaction looks for a
    // manifest with status "approved". The engine's part is done before the transaction opens, so
    // a failure there leaves no manifest row behind.
    auto tx = m.transaction();
    row = m.manifests.create(job_id, document_id, manifest);
    m.manifests.update_status(row.manifest_id, "approved");
    tx.commit();
  }
  // Read again because the row returned by create dates from before the status update.
  row = *m.manifests.get(row.manifest_id);
  telemetry_.emit("redaction.manifest_built",
                  Json{{"document_id", document_id},
                       {"manifest_id", row.manifest_id},
                       {"total_redactions", row.total_redactions},
                       {"pages_with_redactions", row.pages_with_redactions}},
                  {job_id, document_id, std::nullopt, std::nullopt});
  return row;
}

// Names the file and creates the folder, but does not write the PDF. Stems are compared in lower
// case and without extension: Report.pdf and report.docx clash, so the first becomes Report_ plus
// the first eight characters of its document id plus _redacted.pdf. Excluded documents count in
// the comparison too. The name depends on the Matter's present documents, so adding a namesake
// changes it for the next burn.
fs::path RedactionService::output_path_for(const MatterContext& matter, const db::DocumentRecord& document) {
  const std::string& job_id = matter.job_id;
  MatterRepos& m = matter.repos;
  const fs::path folder = matter.workspace / "outputs";
  fs::create_directories(folder);
  const std::string document_id = document.document_id;
  auto stem_of = [](const db::DocumentRecord& d) {
    return to_lower_ascii(fs::path(basename_any_platform(d.filename)).stem().string());
  };
  const std::string own = stem_of(document);
  // Two sources of one stem (same name in two subfolders) must not write one
  // output file: the later would silently replace the earlier's redacted copy.
  bool shared = false;
  for (const db::DocumentRecord& other : m.documents.list_by_job(job_id)) {
    shared = shared || (other.document_id != document_id && stem_of(other) == own);
  }
  // Taken again from the filename, since the stem used for comparing is in lower case and the
  // output should keep the original spelling.
  std::string stem = fs::path(basename_any_platform(document.filename)).stem().string();
  if (stem.empty()) stem = "document";
  if (shared) stem += "_" + document_id.substr(0, 8);
  return folder / bounded_filename(folder.string(), stem + "_redacted.pdf");
}

// Returns the page numbers the burn must treat as holding hidden text. Stored measurements are
// used first; if even one page lacks one, the whole document is measured once and the gaps are
// filled. Doubt counts against a page: one that is still unmeasured at the end goes into the set.
std::set<int> RedactionService::hidden_text_pages(MatterRepos& m, const db::DocumentRecord& doc,
                                                  const std::vector<db::PageRecord>& pages, int dpi) {
  const std::string source = doc.source_path;
  std::vector<std::optional<engine::HiddenText>> known;
  bool unmeasured = false;
  for (const db::PageRecord& p : pages) {
    known.push_back(p.hidden_text());
    unmeasured = unmeasured || !known.back();
  }
  engine::EngineAdapter& engine = adapter_;
  if (unmeasured) {
    // Pages no detection run has measured are measured now, and kept.
    try {
      std::vector<engine::HiddenText> measured = engine.document_hidden_text(source, dpi);
      auto tx = m.transaction();  // one commit for the document's pages
      for (size_t i = 0; i < pages.size(); ++i) {
        // Page numbers start at 1 and the measurements at 0, so page 3 reads index 2. A page
        // number of 0 wraps to a huge index and is skipped by the bound check, as is a page beyond
        // what the engine measured. Pages measured earlier keep their stored value.
        const size_t index = static_cast<size_t>(pages[i].page_number - 1);
        if (known[i] || index >= measured.size()) continue;
        m.pages.update_hidden_text(pages[i].page_id, measured[index]);
        known[i] = std::move(measured[index]);
      }
      tx.commit();
    } catch (const std::exception& e) {
      // Not fatal: the pages left without a measurement are added to the set below. Those already
      // copied into known still serve this burn, even if the commit failed and nothing was stored.
      log::warning("redaction.hidden_text_unread", {{"document_id", doc.document_id}, {"error", e.what()}});
    }
  }
  std::set<int> out;
  for (size_t i = 0; i < pages.size(); ++i) {
    const int page = static_cast<int>(pages[i].page_number);
    // A page whose drawing could not be read is not known to be clean.
    if (!known[i]) {
      out.insert(page);
      continue;
    }
    if (!known[i]->any()) continue;
    // A scan's own searchable layer stays when it says what the image shows.
    if (known[i]->scan_layer && engine.scan_layer_agrees(source, page, dpi)) {
      log::info("redaction.scan_layer_kept", {{"document_id", doc.document_id}, {"page", page}});
      continue;
    }
    out.insert(page);
  }
  return out;
}

db::OutputRecord RedactionService::apply_redaction(const std::string& job_id, const std::string& document_id, int dpi) {
  return apply_redaction(store_.context(job_id), document_id, dpi);
}

// Needs an approved manifest, so build_manifest has to come first. Success marks that manifest
// "applied", so it serves one successful burn; after a failure it stays approved. Errors are
// thrown to the caller, which in a run is the worker's task that marks the document failed.
db::OutputRecord RedactionService::apply_redaction(const MatterContext& matter, const std::string& document_id,
                                                   int dpi) {
  const auto started = Clock::now();
  const std::string& job_id = matter.job_id;
  MatterRepos& m = matter.repos;
  const db::DocumentRecord doc = m.require_document(document_id);
  auto manifest_row = m.manifests.get_by_document(document_id, std::string("approved"));
  if (!manifest_row) throw ValueError("No approved manifest found for document " + document_id);
  const fs::path output = output_path_for(matter, doc);
  engine::Manifest manifest = manifest_row->plan();
  const std::vector<db::PageRecord> pages = m.pages.list_by_document(document_id);
  // Changes this local copy of the plan, not the stored manifest. It must come before the burn and
  // the validation, which both read the boxes at the resolution of the burn.
  burn_space(manifest, pages, dpi);
  const std::set<int> hidden = hidden_text_pages(m, doc, pages, dpi);

  engine::EngineAdapter& engine = adapter_;
  // Pages done within this document, beside the Matter's documents-done
  // counter; the entry goes when the document is done, however it ends.
  WorkProgress& progress = work_progress_;
  // Shown before the engine reports anything, with the document's stored page count as the total;
  // the callback below replaces both figures as pages are finished.
  WorkStep step{"redacting", document_id, doc.filename, "", 0, 0, 0, static_cast<int>(doc.page_count)};
  progress.set_part(job_id, step);
  struct Done {
    WorkProgress& progress;
    const std::string& job_id;
    const std::string& document_id;
    ~Done() { progress.clear_part(job_id, document_id); }
  } done{progress, job_id, document_id};
  const engine::RedactionResult result = engine.apply_redaction(
      manifest, output, dpi,
      [&](int pages_done, int pages) {
        step.pages_done = pages_done;
        step.pages = pages;
        progress.set_part(job_id, step);
      },
      hidden);
  // The engine can report failure by its result as well as by throwing. Turning the first into an
  // exception gives both one path and keeps the database rows below unwritten.
  if (!result.success) throw engine::RedactionError(result.error_message.value_or("Unknown redaction error"));
  // A validation that raises ends this document; a negative verdict is recorded.
  const engine::ValidationResult validation = engine.validate_output(doc.source_path, output, manifest);

  db::OutputRecord row;
  {
    // The old output rows go, the new one comes and both statuses change in one commit, so no
    // reader finds a redacted document without its output row. The delete must come before the
    // create, or it would remove the new row as well.
    auto tx = m.transaction();
    m.outputs.delete_by_document(document_id);
    row = m.outputs.create(job_id, document_id, manifest_row->manifest_id, result, validation);
    m.manifests.update_status(manifest_row->manifest_id, "applied");
    m.documents.update_status(document_id, db::DocumentStatus::kRedacted);
    tx.commit();
  }
  // Taken after the commit, so the duration includes validation and storage, and the events below
  // do not announce a row that was rolled back.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const telemetry::EventIds ids{job_id, document_id, std::nullopt, std::nullopt};
  telemetry_.emit("redaction.applied",
                  Json{{"document_id", document_id},
                       {"output_id", row.output_id},
                       {"output_sha256", result.output_sha256},
                       {"pages_rasterised", result.pages_rasterised},
                       {"pages_copied", result.pages_copied},
                       {"total_redactions", result.total_redactions},
                       {"duration_ms", ms}},
                  ids);
  telemetry_.emit(
      "redaction.validation_complete",
      Json{{"document_id", document_id}, {"output_id", row.output_id}, {"validation_status", row.validation_status}},
      ids);
  return row;
}

// ---- the run -------------------------------------------------------------

namespace {

// What pressing Redact would do: every included reviewed document, each
// with why it is redacted again.
RedactionPlan plan_of(const std::vector<DocumentSummary>& documents) {
  RedactionPlan plan;
  for (const DocumentSummary& d : documents) {
    // Only status reviewed gets in, so a redacted or failed document is not burned again until
    // something sets it back to reviewed.
    if (d.status != db::DocumentStatus::kReviewed || d.excluded) continue;
    plan.document_ids.push_back(d.document_id);
    (d.output_missing ? plan.output_missing
     : d.has_output   ? plan.edited
                      : plan.never_redacted)
        .push_back(d.document_id);
  }
  return plan;
}

}  // namespace

RedactionPlan RedactionService::plan_job_redaction(const std::string& job_id) {
  return plan_of(review_states::settled_documents(store_.matter(job_id), job_id));
}

// Database errors here are logged and not passed on: thrown from a worker's task, they would come
// out of its future in build_and_apply_job and fail the whole run for one document.
void RedactionService::mark_document_failed(MatterRepos& m, const std::string& document_id, const std::exception& e) {
  const std::string message = redaction_failure_text(e);
  log::warning("redaction.document_failed", {{"document_id", document_id}, {"error", message}});
  try {
    m.documents.update_status(document_id, db::DocumentStatus::kFailed, message, std::string("redaction"));
    m.conn->commit();
  } catch (const std::exception& mark) {
    log::error("redaction.mark_failed_failed", {{"document_id", document_id}, {"error", mark.what()}});
  }
}

// Creates the pool at first use, under the lock because two runs may ask at once, and then shares
// it between all Matters of this service. Two cores give two workers and sixteen give four, so
// several Matters burning together still share at most four.
WorkerPool& RedactionService::burners() {
  std::lock_guard<std::mutex> lock(burners_lock_);
  if (!burners_) {
    const unsigned cores = usable_cores();
    burners_ = std::make_unique<WorkerPool>(std::min(cores, 4u));
  }
  return *burners_;
}

// Redacts what is planned at the start; a document reviewed while the run goes on waits for the
// next one. Progress of 0 and the total are committed before the first task is submitted, so no
// worker's count can be overwritten by the zero.
db::MatterRecord RedactionService::build_and_apply_job(const std::string& job_id, int dpi) {
  store_.require_job(job_id);
  store_.jobs().update_status(job_id, db::MatterStatus::kRedacting);
  const RedactionPlan plan = plan_job_redaction(job_id);
  const auto total = static_cast<int64_t>(plan.document_ids.size());
  store_.jobs().update_progress(job_id, 0, total);
  store_.commit(job_id);

  std::mutex progress_lock;
  int64_t done = 0, failed = 0;  // guarded by progress_lock
  std::vector<std::future<void>> burning;
  for (const std::string& id : plan.document_ids) {
    burning.push_back(burners().submit([this, &progress_lock, &done, &failed, job_id, dpi, total, document_id = id] {
      bool ok = true;
      try {
        const MatterContext matter = store_.context(job_id);  // this worker thread's
        // Built in the same task as the burn, so the output follows the decisions stored at this
        // moment, and apply_redaction finds an approved manifest.
        build_manifest(matter, document_id);
        apply_redaction(matter, document_id, dpi);
      } catch (const std::exception& e) {
        ok = false;
        mark_document_failed(store_.matter(job_id), document_id, e);
      }
      // One lock covers both the counter and its write. Otherwise a worker holding 4 could write
      // after the one holding 5, and the progress would go backwards.
      std::lock_guard<std::mutex> lock(progress_lock);
      failed += !ok;
      try {
        // Failed documents count as done too: ten documents with two failures end at 10 of 10 with
        // failed at 2. An error in this write costs a progress step, not the document.
        store_.jobs().update_progress(job_id, ++done, total);
        store_.commit(job_id);
      } catch (const std::exception& e) {
        log::warning("redaction.progress_not_written", {{"job_id", job_id}, {"error", e.what()}});
      }
    }));
  }
  // Waits for the tasks before counting, since the redaction count is drawn from the output files
  // they leave on disk.
  for (auto& f : burning) f.get();
  refresh_redaction_count(job_id);
  // A run over part of the Matter does not finish it: while an included
  // document is neither redacted nor failed, the Matter is still in review.
  const int64_t remaining = unfinished_documents(store_.matter(job_id), job_id);
  store_.jobs().update_status(job_id, remaining == 0 ? db::MatterStatus::kCompleted : db::MatterStatus::kReview);
  store_.commit(job_id);
  log::info("redaction.job_completed",
            {{"job_id", job_id}, {"documents", total}, {"failed", failed}, {"remaining", remaining}});
  return *store_.jobs().get(job_id);
}

// Draws the schedule from the database at each call and writes it under the Matter's workspace. It
// is not tied to a run, so calling it during review gives the decisions as they stand then.
std::pair<fs::path, fs::path> RedactionService::write_schedule(const std::string& job_id) {
  const MatterContext matter = store_.context(job_id);
  const exporting::Schedule schedule = redaction_schedule(matter.repos, matter.job);
  auto files = exporting::write_redaction_schedule(schedule, matter.workspace / "schedule");
  log::info("redaction.schedule_written", {{"job_id", job_id}, {"redactions", schedule.rows.size()}});
  return files;
}

// Counts what the delivered files hold, not what is accepted now. With manifests of 12 and 5
// entries and the second output's file gone, the count is 12. Excluding a document or losing a
// file changes the stored figure at the next call, not by itself.
int64_t RedactionService::refresh_redaction_count(const std::string& job_id) {
  MatterRepos& m = store_.matter(job_id);
  int64_t count = 0;
  for (const auto& [document_id, output] : delivered_outputs(m, job_id)) {
    for (const auto& [category, n] : manifest_categories(m.manifests.get(output.manifest_id))) count += n;
  }
  store_.jobs().update_counts(job_id, db::JobCounts{.redaction_count = count});
  store_.commit(job_id);
  return count;
}

// Completes the pages that were opened and have no pending box, then marks a document reviewed
// once none of its pages is left open. With three pages viewed and a pending box on page 2, pages
// 1 and 3 are completed and the document keeps its status. Excluded documents and those without a
// redacting box are passed over, so a document with nothing to redact is not moved to reviewed
// here.
void RedactionService::complete_shown_pages(const std::string& job_id) {
  MatterRepos& m = store_.matter(job_id);
  std::map<std::string, std::map<int64_t, int64_t>> redacting;  // document → page → boxes
  std::map<std::string, std::set<int64_t>> pending;             // document → pages with a pending box
  for (const db::StatusTally& t : m.candidates.status_tally_by_job(job_id)) {
    if (db::is_redacting_status(t.status)) redacting[t.document_id][t.page_number] += t.boxes;
    if (t.status == "pending") pending[t.document_id].insert(t.page_number);
  }
  // Page and document changes are committed together, so a failure halfway leaves no document with
  // just part of its pages completed.
  auto tx = m.transaction();
  for (const db::DocumentRecord& doc : m.documents.list_by_job(job_id)) {
    const std::string document_id = doc.document_id;
    if (doc.excluded_at.has_value() || !redacting.count(document_id)) continue;
    bool all_done = true;
    for (const db::PageRecord& p : m.pages.list_by_document(document_id)) {
      if (db::is_done(p.review_status)) continue;
      if (p.first_viewed_at.has_value() && !pending[document_id].count(p.page_number)) {
        m.pages.update_review_status(p.page_id, db::PageStatus::kCompleted);
      } else {
        all_done = false;
      }
    }
    // A redacted document is left alone, since setting it to reviewed would have plan_of burn it
    // again without an edit. A failed one is not exempt: with its pages done it becomes reviewed
    // again, which is how a new press retries it.
    if (all_done && doc.status != "redacted" && doc.status != "reviewed") {
      m.documents.update_status(document_id, db::DocumentStatus::kReviewed);
    }
  }
  tx.commit();
}

// Does not wait: a claim already held for this Matter's redaction becomes MatterBusyError at once.
// The claim is returned in a shared pointer so the caller can carry it along with the background
// work.
std::shared_ptr<MatterClaims::Claim> RedactionService::claim_run(const std::string& job_id) {
  MatterClaims::Claim claim = claims_.try_claim(job_id, MatterWork::kRedaction);
  if (!claim) {
    throw MatterBusyError(
        "Redaction is already running for this Matter. Wait for it to finish, then press Redact "
        "again if anything is left to redact.");
  }
  return std::make_shared<MatterClaims::Claim>(std::move(claim));
}

// Refuses in order: unknown Matter, one still being created, one already redacting, one being
// detected. The status changes after the last check, so a refused press leaves it as it was. It is
// committed before returning, so the Matter shows as redacting even before the background work
// begins.
std::shared_ptr<MatterClaims::Claim> RedactionService::start_run(const std::string& job_id) {
  store_.require_job(job_id);
  claims_.ensure_not_being_created(job_id);
  std::shared_ptr<MatterClaims::Claim> claim = claim_run(job_id);
  // Burning pages while detection is still adding boxes to them would
  // deliver documents whose newest proposals nobody has seen. Read after
  // the claim: a detection press checks the claim before it marks the
  // Matter detecting (DetectionService::press), so one of the two refuses.
  if (store_.jobs().get(job_id)->status == "detecting") {
    throw MatterBusyError(
        "Detection is running for this Matter. Wait for it to finish and review what it found, then press "
        "Redact.");
  }
  store_.jobs().update_status(job_id, db::MatterStatus::kRedacting);
  store_.commit(job_id);
  return claim;
}

// Answers from the claim, not from the stored status. The two can differ, as build_and_apply_job
// sets the status without taking a claim.
bool RedactionService::is_running(const std::string& job_id) { return claims_.held(job_id, MatterWork::kRedaction); }

// Being noexcept, it would end the process if an exception got out, so errors are logged and
// stored as the Matter's failure. These are errors of the run itself; one document's failure is
// dealt with in its worker's task.
void RedactionService::run_in_background(const std::string& job_id, int dpi) noexcept {
  try {
    // Must come first: it moves documents to reviewed, and the plan made by the next call takes no
    // others.
    complete_shown_pages(job_id);
    build_and_apply_job(job_id, dpi);
    log::info("redaction.background_completed", {{"job_id", job_id}});
  } catch (const std::exception& e) {
    log::error("redaction.background_failed", {{"job_id", job_id}, {"error", e.what()}});
    try {
      // The Matter may have been removed while the run was going, and then there is nothing to
      // mark.
      if (store_.jobs().get(job_id)) {
        store_.jobs().update_status(job_id, db::MatterStatus::kFailed, std::string(e.what()));
        store_.commit(job_id);
      }
    } catch (const std::exception& mark) {
      log::error("redaction.background_mark_failed", {{"job_id", job_id}, {"error", mark.what()}});
    }
  }
}

// ---- reading ---------------------------------------------------------------

std::optional<db::OutputRecord> RedactionService::get_output(const std::string& output_id, const std::string& job_id) {
  // An unknown Matter gives the same empty answer as an unknown output, so callers have one case
  // to handle.
  if (!store_.jobs().get(job_id)) return std::nullopt;
  return store_.matter(job_id).outputs.get(output_id);
}

// Gives the rows as stored: unlike delivered_outputs, it keeps those of excluded documents and
// those whose file is gone.
std::vector<db::OutputRecord> RedactionService::list_job_outputs(const std::string& job_id) {
  return store_.matter(job_id).outputs.list_by_job(job_id);
}

std::vector<db::ManifestRecord> RedactionService::list_job_manifests(const std::string& job_id) {
  return store_.matter(job_id).manifests.list_by_job(job_id);
}

// Builds manifests for the documents a run would take, but burns nothing. The first failure ends
// the loop with an exception, while the manifests already built stay committed and approved.
std::vector<db::ManifestRecord> RedactionService::build_job_manifests(const std::string& job_id) {
  std::vector<db::ManifestRecord> out;
  for (const DocumentSummary& d : review_states::settled_documents(store_.matter(job_id), job_id)) {
    if (d.status != db::DocumentStatus::kReviewed || d.excluded) continue;
    out.push_back(build_manifest(job_id, d.document_id));
  }
  return out;
}

// Gathers the tallies once for the whole Matter and joins them by document id, instead of asking
// the database again for each document. Excluded documents are listed by id and enter none of the
// totals.
RedactionSummary RedactionService::redaction_summary(const std::string& job_id) {
  const MatterContext matter = store_.context(job_id);
  MatterRepos& m = matter.repos;
  const std::vector<DocumentSummary> documents = review_states::settled_documents(m, job_id);
  std::map<std::string, std::map<std::string, int64_t>> by_status;  // document → status → boxes
  std::map<std::string, std::set<int64_t>> redacted_pages;
  for (const db::StatusTally& t : m.candidates.status_tally_by_job(job_id)) {
    // A resized box is an accepted one with new edges: 3 accepted and 2 resized give 5. The page
    // numbers go into a set, so a page holding both kinds counts once.
    const std::string status = t.status == "resized" ? "accepted" : t.status;
    by_status[t.document_id][status] += t.boxes;
    if (status == "accepted") redacted_pages[t.document_id].insert(t.page_number);
  }
  RedactionSummary out;
  out.job_id = job_id;
  out.job_status = matter.job.status;
  // What pressing Redact now would do: exactly the plan's documents. Every
  // other included document that is not redacted or failed stays behind.
  out.next_run = plan_of(documents);
  const std::set<std::string> planned(out.next_run.document_ids.begin(), out.next_run.document_ids.end());
  // Pages whose text layer holds what nobody can see on them: each leaves
  // as an image of what is seen, so the dialog names them.
  const auto hidden = m.pages.hidden_text_pages_by_job(job_id);
  const std::map<std::string, int64_t> unconfirmed = m.candidates.unconfirmed_by_document(job_id);
  const std::map<std::string, std::vector<std::string>> categories = m.candidates.categories_by_document(job_id);
  for (const DocumentSummary& d : documents) {
    const std::string& id = d.document_id;
    if (d.excluded) {
      out.excluded_document_ids.push_back(id);
      continue;
    }
    // A status without boxes is absent from the map; indexing it yields 0, as does a document that
    // has no boxes at all.
    auto& counts = by_status[id];
    RedactionSummary::Document row;
    row.document_id = id;
    row.filename = d.row.filename;
    row.page_count = d.row.page_count;
    row.status = std::string(db::status_name(d.status));
    row.failure_phase = d.failure_phase();
    row.has_output = d.has_output;
    row.output_missing = d.output_missing;
    row.accepted = counts["accepted"];
    row.rejected = counts["rejected"];
    row.pending = counts["pending"];
    row.dismissed = counts["dismissed"];
    const auto u = unconfirmed.find(id);
    row.unconfirmed = u == unconfirmed.end() ? 0 : u->second;
    if (const auto c = categories.find(id); c != categories.end()) row.categories = c->second;
    row.pages_with_redactions = static_cast<int64_t>(redacted_pages[id].size());
    row.hidden_text_pages = d.hidden_text_pages;
    // Planned documents add their boxes and pages to the next run's figures. Of the others, those
    // still in review count as left behind, while redacted and failed ones count in neither.
    if (planned.count(id)) {
      out.next_run_redactions += row.accepted;
      out.next_run_pages += row.pages_with_redactions;
    } else if (d.status != db::DocumentStatus::kRedacted && d.status != db::DocumentStatus::kFailed) {
      ++out.documents_left_unredacted;
    }
    if (auto h = hidden.find(id); h != hidden.end()) {
      for (int64_t page : h->second) out.hidden_text_pages.push_back({id, row.filename, page});
    }
    out.total_pages += row.page_count;
    out.documents_with_redactions += row.accepted > 0;
    out.pages_with_redactions += row.pages_with_redactions;
    out.total_accepted += row.accepted;
    out.total_rejected += row.rejected;
    out.total_pending += row.pending;
    out.total_unconfirmed += row.unconfirmed;
    // Moved last, because the totals above are still read from the row.
    out.documents.push_back(std::move(row));
  }
  return out;
}

// Prefers the Matter's documents folder and falls back to the workspace's outputs when that one
// does not exist. The readiness and the missing files are worked out separately, so a failure in
// one still leaves the other and the path usable. A field left unset means it could not be found
// out; an empty list means there is nothing to report.
OutputsFolder RedactionService::outputs_folder(const std::string& job_id) {
  std::optional<db::MatterRecord> job = store_.require_job(job_id);
  const fs::path documents = matter_documents_folder(store_.documents_root(), job_id, job->matter_name);
  const fs::path outputs = store_.workspace_root() / job_id / "outputs";
  std::error_code ec;
  OutputsFolder out;
  out.path = documents;
  out.exists = fs::is_directory(documents, ec);
  if (!out.exists && fs::is_directory(outputs, ec)) {
    out.path = outputs;
    out.exists = true;
  }

  try {
    const ExportPreview preview = export_.preview(job_id);
    // Set after the preview has succeeded, so an exception from it leaves the field unset and not
    // falsely empty.
    out.stale.emplace();
    for (const ExportPreview::NotReady& d : preview.not_ready_documents) {
      out.stale->push_back(d.filename.empty() ? d.document_id : d.filename);
    }
    out.ready_count = static_cast<int64_t>(preview.ready_documents.size());
  } catch (const std::exception& e) {
    log::warning("outputs_folder.readiness_unavailable", {{"job_id", job_id}, {"error", e.what()}});
  }

  if (!out.exists) {
    out.missing.emplace();  // nothing to look in: none is counted missing
    return out;
  }
  try {
    std::set<std::string> present;
    // Compares names directly inside the folder and does not look into subfolders.
    for (const auto& entry : fs::directory_iterator(out.path)) present.insert(entry.path().filename().string());
    MatterRepos& m = store_.matter(job_id);
    std::set<std::string> included;
    for (const db::DocumentRecord& d : m.documents.list_by_job(job_id)) {
      if (!d.excluded_at) included.insert(d.document_id);
    }
    std::set<std::string> missing;
    for (const db::OutputRecord& o : m.outputs.list_by_job(job_id)) {
      const std::string name = basename_any_platform(o.file_path);
      // Outputs of excluded documents are not expected here. The set keeps a name shared by
      // several rows from being reported twice.
      if (included.count(o.document_id) && !present.count(name)) missing.insert(name);
    }
    out.missing.emplace(missing.begin(), missing.end());
  } catch (const std::exception& e) {
    log::warning("outputs_folder.mirror_check_failed", {{"job_id", job_id}, {"error", e.what()}});
  }
  return out;
}

// Returns the path of a PNG of one output page, drawn at the first request and reused afterwards.
// Unknown outputs, lost files and page numbers out of range raise ValueError, which names the file
// without its folder.
fs::path RedactionService::output_page_image(const std::string& job_id, const std::string& output_id, int page_no) {
  auto output = get_output(output_id, job_id);
  if (!output) throw ValueError("Output " + output_id + " not found");
  const std::string& file = output->file_path;
  if (!file_present(file)) throw ValueError("Output file not found: " + basename_any_platform(file));
  // Each output page was either rasterised or copied, so the sum is the page count: 3 rasterised
  // and 7 copied allow pages 1 to 10, while 0 and 11 are refused.
  const int64_t pages = output->pages_rasterised + output->pages_copied;
  if (page_no < 1 || page_no > pages) {
    throw ValueError("Page " + std::to_string(page_no) + " not found in output " + output_id);
  }
  const fs::path folder = store_.job_workspace(job_id) / "renders";
  const fs::path cached = folder / ("output_" + output_id + "_" + std::to_string(page_no) + ".png");
  std::error_code ec;
  // Comes after the check on the output file, so a cached picture is not served once the file
  // itself is gone.
  if (fs::is_regular_file(cached, ec)) return cached;
  const engine::PageImage image = adapter_.render_page(file, page_no, kOutputRenderDpi);
  fs::create_directories(folder);
  // Written atomically because another request for the same page may be testing for this file, and
  // would otherwise return a half-written picture.
  write_file_atomically(cached, image.png_bytes);
  log::info("output.page_rendered", {{"output_id", output_id}, {"page_number", page_no}});
  return cached;
}

}  // namespace velloran::services
