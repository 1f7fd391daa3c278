/*
 * Builds the JSON rows of the documents view by starting from the stored row and laying the
 * summary's computed fields over it; a key set later replaces the row's value of that name, so the
 * order matters.
 */
#include "api/document_json.h"

#include "db/record_json.h"
#include "ingestion/conversion.h"

namespace velloran::api {

namespace {

// The warnings column as the view answers it: the stored text, normalised,
// when it holds a list; else as stored.
Json normalised_warnings(const db::DocumentRecord& d) {
  const std::optional<Json> list = d.warnings();
  if (!list) return json_or_null(d.conversion_warnings_json);
  Json out = Json::array();
  for (const ingestion::ConversionWarning& w : ingestion::stored_warnings(*list)) out.push_back(w.to_json());
  // Dumped to text, so the field is a JSON string holding a list, not a nested array; an empty
  // list gives "[]".
  return out.dump();
}

}  // namespace

Json document_view(const services::DocumentSummary& d) {
  Json view = db::row_json(d.row);
  view["status"] = std::string(db::status_name(d.status));
  view["candidate_count"] = d.candidate_count;
  view["hidden_text_pages"] = d.hidden_text_pages;
  view["pages_completed"] = d.done_page_numbers.size();
  view["done_page_numbers"] = d.done_page_numbers;
  view["has_output"] = d.has_output;
  view["output_missing"] = d.output_missing;
  view["source_detached"] = d.source_detached;
  view["source_missing"] = d.source_missing;
  // Without an inferred phase the row's own value, if it has one, stands.
  if (d.inferred_failure_phase) view["failure_phase"] = *d.inferred_failure_phase;
  view["conversion_warnings_json"] = normalised_warnings(d.row);
  return view;
}

Json document_views(const std::vector<services::DocumentSummary>& documents) {
  Json out = Json::array();
  for (const services::DocumentSummary& d : documents) out.push_back(document_view(d));
  return out;
}

}  // namespace velloran::api
