/*
 * Turns an engine candidate into the positional values of one `candidates` insert, with lists and
 * metadata flattened to JSON text; the caller appends the group id as the 23rd value before
 * running the statement.
 */
#include "db/converters.h"

#include "common/clock.h"
#include "common/text.h"
#include "db/candidate_repository.h"

namespace velloran::db {

// Values bind by position, so a column added or moved here must change in candidate_to_params too.
const char* const kCandidateInsertSql =
    "INSERT INTO candidates (candidate_id, document_id, page_id, category, method, bbox_x, bbox_y, bbox_w, "
    "bbox_h, bbox_page, confidence, detector_version, proposed_action, rationale_json, status, label, context, "
    "metadata_json, detection_pattern_id, created_at, updated_at, tags_json, propagation_group_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

Json json_list_or_null(const std::vector<std::string>& items) {
  // Null, not the text "[]", stands for an empty list; otherwise the result is a JSON string
  // holding the array's text.
  if (items.empty()) return nullptr;
  return Json(items).dump();
}

Params candidate_to_params(const engine::Candidate& c, const std::string& candidate_id, const std::string& document_id,
                           const std::string& page_id, const std::string& detector_version,
                           const std::optional<std::string>& proposed_action, const std::vector<std::string>& rationale,
                           const std::optional<std::string>& now) {
  // One stamp fills both created_at and updated_at, so a new row has them equal.
  std::string stamp = now ? *now : now_iso();
  std::string action = proposed_action ? *proposed_action : (c.should_redact ? "redact" : "retain");
  // An empty object is stored as null, like absent metadata.
  bool has_metadata = c.metadata.is_object() ? !c.metadata.empty() : !c.metadata.is_null();
  // The context is cut after decoding, so the limit of 500 cannot split a multi-byte character.
  return {candidate_id,
          document_id,
          page_id,
          std::string(engine::to_string(c.category)),
          std::string(engine::to_string(c.method)),
          c.bbox.x,
          c.bbox.y,
          c.bbox.width,
          c.bbox.height,
          c.bbox.page_number,
          c.confidence,
          detector_version,
          action,
          json_list_or_null(rationale),
          std::string(engine::to_string(c.status)),
          c.label,
          utf8_encode(utf8_decode(c.context).substr(0, 500)),
          has_metadata ? Json(c.metadata.dump()) : Json(nullptr),
          c.detection_pattern_id ? Json(*c.detection_pattern_id) : Json(nullptr),
          stamp,
          stamp,
          json_list_or_null(c.tags)};
}

}  // namespace velloran::db
