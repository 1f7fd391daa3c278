// Conversions between stored rows and the engine's domain types, shared by
// every repository that stores or rebuilds them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "engine_types/types.h"

namespace velloran::db {

// The values of one `candidates` insert, in column order:
// candidate_id, document_id, page_id, category, method, bbox_x, bbox_y,
// bbox_w, bbox_h, bbox_page, confidence, detector_version, proposed_action,
// rationale_json, status, label, context, metadata_json,
// detection_pattern_id, created_at, updated_at, tags_json (the tags, null
// when none).
Params candidate_to_params(const engine::Candidate& candidate, const std::string& candidate_id,
                           const std::string& document_id, const std::string& page_id,
                           const std::string& detector_version = "",
                           const std::optional<std::string>& proposed_action = std::nullopt,
                           const std::vector<std::string>& rationale = {},
                           const std::optional<std::string>& now = std::nullopt);

// The insert statement those values fill, followed by propagation_group_id.
extern const char* const kCandidateInsertSql;

// JSON text of a list of texts, or null when the list is empty.
Json json_list_or_null(const std::vector<std::string>& items);

}  // namespace velloran::db
