#include "engine/redaction.h"

#include <map>

#include "common/clock.h"
#include "common/hash.h"
#include "common/log.h"
#include "engine/output_inspection.h"
#include "engine/pdf_render.h"
#include "engine/redactor.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace fs = std::filesystem;

// Categories without a case of their own, such as kCredential or kTabularBlock, share the plain
// "[REDACTED]", so a new category gets a usable label even before it is listed here.
std::string_view redaction_label(CandidateCategory category) {
  switch (category) {
    case CandidateCategory::kSignature:
      return "[SIGNATURE REDACTED]";
    case CandidateCategory::kPhone:
      return "[PHONE REDACTED]";
    case CandidateCategory::kEmail:
      return "[EMAIL REDACTED]";
    case CandidateCategory::kPersonName:
      return "[NAME REDACTED]";
    case CandidateCategory::kDob:
      return "[DATE OF BIRTH REDACTED]";
    case CandidateCategory::kAddress:
      return "[ADDRESS REDACTED]";
    case CandidateCategory::kNationalId:
      return "[ID REDACTED]";
    case CandidateCategory::kFinancialAccount:
      return "[ACCOUNT REDACTED]";
    case CandidateCategory::kIpAddress:
      return "[IP ADDRESS REDACTED]";
    case CandidateCategory::kUsername:
      return "[USERNAME REDACTED]";
    case CandidateCategory::kMedicalTerm:
      return "[MEDICAL REDACTED]";
    case CandidateCategory::kBiometric:
      return "[BIOMETRIC REDACTED]";
    case CandidateCategory::kSectionRedaction:
      return "[SECTION REDACTED]";
    default:
      return "[REDACTED]";
  }
}

std::string compute_sha256(const fs::path& path) { return sha256_file_hex(path); }

Manifest build_manifest(const fs::path& pdf, const std::vector<PageCandidates>& pages) {
  Manifest m;
  m.document_path = pdf;
  // This hash ties the manifest to the exact bytes the boxes were drawn on; validate_output
  // compares against it later.
  m.original_sha256 = compute_sha256(pdf);
  for (const PageCandidates& page : pages) {
    std::vector<ManifestEntry> entries;
    for (const Candidate& c : page.candidates) {
      // Pending candidates are left out even when should_redact is set, so this can yield fewer
      // entries than PageCandidates::redaction_count, which counts them.
      if (c.status != CandidateStatus::kAccepted && c.status != CandidateStatus::kResized) continue;
      entries.push_back({c.bbox, c.category, std::string(redaction_label(c.category)), c.tags, c.operator_reason});
    }
    if (!entries.empty()) m.entries_by_page[page.page_number] = std::move(entries);
  }
  m.created_at = now_iso();
  log::info("redaction.manifest_built", {{"file", pdf.filename().string()},
                                         {"total_redactions", m.total_redactions()},
                                         {"pages_with_redactions", m.pages_with_redactions()}});
  return m;
}

std::string manifest_json_text(const Manifest& manifest) { return json_dumps(manifest.to_json()); }

// Runs in three stages: check every box, count the source's pages, then hand plain box lists to
// redact_with_boxes and translate its result. That function reports most failures through its
// success flag, so a normal return from here does not mean the redaction succeeded.
RedactionResult apply_redaction(const Manifest& manifest, const fs::path& output_path, int dpi,
                                const PageProgress& on_page, const std::set<int>& hidden_text_pages) {
  const std::string file_name = manifest.document_path.filename().string();
  for (const auto& [page, entries] : manifest.entries_by_page) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const BBox& b = entries[i].bbox;
      // One box without area stops the whole run before the output is touched, rather than being
      // skipped and leaving its content visible. The entry number in the message counts from 0.
      if (b.width <= 0 || b.height <= 0) {
        throw RedactionError("Malformed bbox on page " + std::to_string(page) + ", entry " + std::to_string(i) +
                             ": width=" + std::to_string(b.width) + " height=" + std::to_string(b.height) +
                             " (x=" + std::to_string(b.x) + ", y=" + std::to_string(b.y) +
                             ", category=" + std::string(to_string(entries[i].category)) +
                             "). Reset or redraw this candidate and re-run redaction.");
      }
    }
  }
  int page_count = 0;
  try {
    page_count = count_pdf_pages(manifest.document_path);
  } catch (const std::exception&) {
    // The caught exception travels along as the cause, while the message itself names only the
    // file, not its full path.
    throw RedactionError("Cannot read source PDF: " + file_name, std::current_exception());
  }
  std::map<int, std::vector<BoundingBox>> boxes;
  for (const auto& [page, entries] : manifest.entries_by_page) {
    // Pages keep their numbering from 1, which is how redact_with_boxes looks them up while it
    // walks from 1 to page_count.
    auto& list = boxes[static_cast<int>(page)];
    for (const ManifestEntry& e : entries) list.push_back(BoundingBox::from_bbox(e.bbox));
  }
  RedactorResult r;
  try {
    r = redact_with_boxes(manifest.document_path, output_path, boxes, page_count, dpi, on_page, hidden_text_pages);
  } catch (const std::exception&) {
    throw RedactionError("Redaction failed: " + file_name, std::current_exception());
  }
  RedactionResult result;
  result.output_path = output_path;
  result.pages_rasterised = r.pages_rasterised;
  result.pages_copied = r.pages_copied;
  // Taken from what the redactor painted, not from the manifest, so it is 0 when the run failed
  // before the output was written.
  result.total_redactions = r.boxes_painted;
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "not there", which gives an empty hash
  // instead of an exception. An output that was written but failed the redactor's own validation
  // is still hashed, so a hash alone is no sign of success.
  result.output_sha256 = fs::exists(output_path, ec) ? compute_sha256(output_path) : "";
  result.success = r.success;
  result.notes = r.notes;
  result.hidden_text_pages = r.pages_hidden_text;
  if (!r.success) result.error_message = r.error;
  log::info("redaction.applied", {{"file", file_name},
                                  {"pages_rasterised", r.pages_rasterised},
                                  {"pages_copied", r.pages_copied},
                                  {"success", r.success}});
  return result;
}

// Collects every check's outcome instead of stopping at the first failure, so the caller sees all
// that is wrong at once.
ValidationResult validate_output(const fs::path& original, const fs::path& redacted, const Manifest& manifest) {
  ValidationResult v;
  try {
    v.original_page_count = count_pdf_pages(original);
  } catch (const std::exception&) {
    throw ValidationError("Cannot read original: " + original.filename().string(), std::current_exception());
  }
  v.original_sha256 = compute_sha256(original);
  if (v.original_sha256 == manifest.original_sha256) {
    v.checks_passed.push_back("original_sha256_matches_manifest");
  } else {
    v.checks_failed.push_back("original_sha256_mismatch");
  }
  bool opened = false;
  try {
    v.redacted_page_count = count_pdf_pages(redacted);
    v.checks_passed.push_back("redacted_pdf_valid");
    opened = true;
  } catch (const std::exception& e) {
    // With the count at 0 an unreadable output normally fails twice: for a source of 12 pages the
    // list holds redacted_pdf_invalid and also "page_count_mismatch: original=12, redacted=0".
    v.redacted_page_count = 0;
    v.checks_failed.push_back(std::string("redacted_pdf_invalid: ") + e.what());
  }
  if (v.original_page_count == v.redacted_page_count) {
    v.checks_passed.push_back("page_count_matches");
  } else {
    v.checks_failed.push_back("page_count_mismatch: original=" + std::to_string(v.original_page_count) +
                              ", redacted=" + std::to_string(v.redacted_page_count));
  }
  // Only an output that opened can be inspected; one that did not has failed above.
  if (opened) {
    try {
      const std::vector<std::string> findings = unreviewed_structure(redacted);
      if (findings.empty()) {
        v.checks_passed.push_back("output_structure_clean");
      } else {
        v.checks_failed.push_back("output_structure_unclean: " + describe_findings(findings));
      }
    } catch (const EngineError& e) {
      // An inspection that cannot be completed counts as a failed check, just like one that found
      // something.
      v.checks_failed.push_back(std::string("output_structure_unclean: ") + e.what());
    }
  }
  std::error_code ec;
  v.redacted_sha256 = fs::exists(redacted, ec) ? compute_sha256(redacted) : "";
  // Has to come after the last check, since validity is simply the absence of failures.
  v.is_valid = v.checks_failed.empty();
  log::info("redaction.validation_complete", {{"passed", v.checks_passed.size()}, {"failed", v.checks_failed.size()}});
  return v;
}

}  // namespace velloran::engine
