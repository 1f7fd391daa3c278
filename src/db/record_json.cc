/*
 * Turns database records back into JSON objects keyed by column name, with one row_json overload
 * per record type. The argument's type picks the overload, which is how records_json in the header
 * can build an array from a vector of any of these records. Each overload is a flat, hand-written
 * list of name and value pairs that touches neither the database nor shared state, so a new column
 * reaches the answers only once its pair is added here. An unset optional is written as an
 * explicit null, so records of one type carry the same set of keys.
 */
#include "db/record_json.h"

namespace velloran::db {

namespace {

// Keeps "not set" apart from a set but empty value: nullopt becomes null, while an optional
// holding "" or 0 is written as "" or 0. Both arms are Json so that the conditional has one type,
// whatever T is.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The columns ending in _json go out as their stored text and are not nested: a tags_json of ["a"]
// is answered as a JSON string holding those five characters, which the client parses a second
// time.
Json row_json(const CandidateRecord& c) {
  // nlohmann's brace syntax yields an object only while each element is a pair that starts with a
  // string; one malformed entry would turn the whole result into an array.
  return Json{{"candidate_id", c.candidate_id},
              {"document_id", c.document_id},
              {"page_id", c.page_id},
              {"category", c.category},
              {"bbox_x", c.bbox_x},
              {"bbox_y", c.bbox_y},
              {"bbox_w", c.bbox_w},
              {"bbox_h", c.bbox_h},
              {"bbox_page", c.bbox_page},
              {"confidence", c.confidence},
              {"method", c.method},
              {"detector_version", c.detector_version},
              {"detection_pattern_id", or_null(c.detection_pattern_id)},
              {"subtypes_json", or_null(c.subtypes_json)},
              {"subtype_counts_json", or_null(c.subtype_counts_json)},
              {"proposed_action", c.proposed_action},
              {"rationale_json", or_null(c.rationale_json)},
              {"status", c.status},
              {"reason_code", or_null(c.reason_code)},
              {"tags_json", or_null(c.tags_json)},
              {"operator_reason", or_null(c.operator_reason)},
              {"label", c.label},
              {"context", c.context},
              {"metadata_json", or_null(c.metadata_json)},
              {"propagation_group_id", or_null(c.propagation_group_id)},
              {"created_at", c.created_at},
              {"updated_at", c.updated_at}};
}

Json row_json(const DocumentRecord& d) {
  return Json{{"document_id", d.document_id},
              {"job_id", d.job_id},
              {"filename", d.filename},
              {"source_path", d.source_path},
              {"source_hash", d.source_hash},
              {"file_size_bytes", d.file_size_bytes},
              {"page_count", d.page_count},
              {"source_type", or_null(d.source_type)},
              {"source_id", or_null(d.source_id)},
              {"status", d.status},
              {"error_message", or_null(d.error_message)},
              {"created_at", d.created_at},
              {"updated_at", d.updated_at},
              {"conversion_warnings_json", or_null(d.conversion_warnings_json)},
              {"detected_signatures_at", or_null(d.detected_signatures_at)},
              {"detected_pii_at", or_null(d.detected_pii_at)},
              {"detected_credentials_at", or_null(d.detected_credentials_at)},
              {"detected_pro_pii_at", or_null(d.detected_pro_pii_at)},
              {"detected_identifiers_at", or_null(d.detected_identifiers_at)},
              {"failure_phase", or_null(d.failure_phase)},
              {"excluded_at", or_null(d.excluded_at)},
              {"exclusion_reason", or_null(d.exclusion_reason)},
              {"exclusion_note", or_null(d.exclusion_note)},
              {"exclusion_note_suppressed", d.exclusion_note_suppressed ? 1 : 0},
              {"exclusion_duplicate_of", or_null(d.exclusion_duplicate_of)}};
}

// No value passes through or_null here, so a manifest row is answered without nulls added by this
// code. manifest_json is the whole manifest as one string; a caller that wants a field from it has
// to parse that string first.
Json row_json(const ManifestRecord& m) {
  return Json{{"manifest_id", m.manifest_id},
              {"job_id", m.job_id},
              {"document_id", m.document_id},
              {"manifest_json", m.manifest_json},
              {"original_sha256", m.original_sha256},
              {"total_redactions", m.total_redactions},
              {"pages_with_redactions", m.pages_with_redactions},
              {"status", m.status},
              {"created_at", m.created_at},
              {"updated_at", m.updated_at}};
}

// file_size_bytes and validation_json are the two values that may be null. A null size means that
// none is recorded, which differs from 0, so a reader must not add it up as a number without
// checking. In a document row the column of the same name is written without a null case.
Json row_json(const OutputRecord& o) {
  return Json{{"output_id", o.output_id},
              {"job_id", o.job_id},
              {"document_id", o.document_id},
              {"manifest_id", o.manifest_id},
              {"file_path", o.file_path},
              {"output_sha256", o.output_sha256},
              {"file_size_bytes", or_null(o.file_size_bytes)},
              {"pages_rasterised", o.pages_rasterised},
              {"pages_copied", o.pages_copied},
              {"total_redactions", o.total_redactions},
              {"validation_status", o.validation_status},
              {"validation_json", or_null(o.validation_json)},
              {"created_at", o.created_at}};
}

// review_status is an enum in the record and needs status_name to become text, since nlohmann by
// default writes an enum as its number. hidden_text_chars keeps null (not measured yet) apart from
// 0 (measured, nothing counted). hidden_text_json is passed as stored instead of through
// hidden_text(), so a text that cannot be decoded still appears as it is.
Json row_json(const PageRecord& p) {
  return Json{{"page_id", p.page_id},
              {"document_id", p.document_id},
              {"page_number", p.page_number},
              {"render_width_px", or_null(p.render_width_px)},
              {"render_height_px", or_null(p.render_height_px)},
              {"render_dpi", or_null(p.render_dpi)},
              {"has_text_layer", p.has_text_layer ? 1 : 0},
              {"ocr_status", or_null(p.ocr_status)},
              {"candidate_count", p.candidate_count},
              {"review_status", status_name(p.review_status)},
              {"render_path", or_null(p.render_path)},
              {"first_viewed_at", or_null(p.first_viewed_at)},
              {"created_at", p.created_at},
              {"hidden_text_chars", or_null(p.hidden_text_chars)},
              {"hidden_text_json", or_null(p.hidden_text_json)}};
}

// Uses the raw text fields and not old_bbox(), tags_as_written() or detail(), because those
// replace missing or unreadable text with a null or empty value, which would hide what the audit
// row holds. page_id is null for a document-level action, and candidate_id is null when the action
// is not about one box.
Json row_json(const ActionRecord& a) {
  return Json{{"action_id", a.action_id},
              {"job_id", a.job_id},
              {"document_id", a.document_id},
              {"page_id", or_null(a.page_id)},
              {"candidate_id", or_null(a.candidate_id)},
              {"action_type", a.action_type},
              {"old_status", or_null(a.old_status)},
              {"new_status", or_null(a.new_status)},
              {"old_bbox_json", or_null(a.old_bbox_json)},
              {"new_bbox_json", or_null(a.new_bbox_json)},
              {"old_category", or_null(a.old_category)},
              {"new_category", or_null(a.new_category)},
              {"reviewer_id", or_null(a.reviewer_id)},
              {"created_at", a.created_at},
              {"tags_json", or_null(a.tags_json)},
              {"reason", or_null(a.reason)},
              {"provenance", or_null(a.provenance)},
              {"detail_json", or_null(a.detail_json)}};
}

// The counts and progress values are copied from the record, and nothing is recounted here, so
// they are as current as the record passed in. subject_json, the two email lists and
// excluded_files_json stay text like the other JSON columns.
Json row_json(const MatterRecord& m) {
  return Json{{"job_id", m.job_id},
              {"job_type", m.job_type},
              {"status", m.status},
              {"source_mode", m.source_mode},
              {"source_path", or_null(m.source_path)},
              {"source_id", or_null(m.source_id)},
              {"review_mode", m.review_mode},
              {"detection_policy", or_null(m.detection_policy)},
              {"workspace_path", or_null(m.workspace_path)},
              {"document_count", m.document_count},
              {"page_count", m.page_count},
              {"candidate_count", m.candidate_count},
              {"redaction_count", m.redaction_count},
              {"progress_current", m.progress_current},
              {"progress_total", m.progress_total},
              {"error_message", or_null(m.error_message)},
              {"created_at", m.created_at},
              {"updated_at", m.updated_at},
              {"completed_at", or_null(m.completed_at)},
              {"matter_name", or_null(m.matter_name)},
              {"matter_description", or_null(m.matter_description)},
              {"handoff_case_id", or_null(m.handoff_case_id)},
              {"handoff_version", or_null(m.handoff_version)},
              {"handoff_bundle_sha256", or_null(m.handoff_bundle_sha256)},
              {"subject_emails_json", or_null(m.subject_emails_json)},
              {"requester_emails_json", or_null(m.requester_emails_json)},
              {"archived_at", or_null(m.archived_at)},
              {"matter_type", m.matter_type},
              {"requester_name", or_null(m.requester_name)},
              {"requester_relationship", or_null(m.requester_relationship)},
              {"excluded_files_json", or_null(m.excluded_files_json)},
              {"lifecycle_state", m.lifecycle_state},
              {"state_changed_at", or_null(m.state_changed_at)},
              {"current_revision", m.current_revision},
              {"jurisdiction", or_null(m.jurisdiction)},
              {"institution_type", or_null(m.institution_type)},
              {"subject_json", or_null(m.subject_json)},
              {"received_date", or_null(m.received_date)}};
}

}  // namespace velloran::db
