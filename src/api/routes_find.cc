// Find across the Matter, and redacting what was found. The answers are
// written here from the search's records.
#include "api/api_app.h"
#include "api/input_check.h"
#include "api/route_groups.h"
#include "services/matter_search.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// Only q is required. Null and a missing key mean the same for the other fields, and the handler
// tests each type before reading it because null passes this check.
const char* kRedactFoundSchema = R"({
  "type": "object",
  "required": ["q"],
  "properties": {
    "q": {"type": "string"},
    "pattern": {"type": ["boolean", "null"]},
    "hit_ids": {"type": ["array", "null"], "items": {"type": "string"}},
    "category": {"type": ["string", "null"]}
  }
})";

// Names a page by its document and number, without a reason; the list it is put in says why the
// page is mentioned.
Json page_json(const services::SearchResult::Page& p) {
  return Json{{"document_id", p.document_id}, {"filename", p.filename}, {"page_number", p.page_number}};
}

// Pages that could not be searched and pages read by OCR are listed beside the hits, so a reader
// can tell "not found" from "not looked at". A hit may have several boxes, and each is written by
// the engine's own to_json().
Json to_json(const services::SearchResult& r) {
  Json hits = Json::array();
  for (const services::SearchHit& h : r.hits) {
    Json boxes = Json::array();
    for (const engine::BBox& b : h.boxes) boxes.push_back(b.to_json());
    hits.push_back(Json{{"hit_id", h.hit_id},
                        {"document_id", h.document_id},
                        {"filename", h.filename},
                        {"page_number", h.page_number},
                        {"words", h.words},
                        {"context", h.context},
                        {"boxes", std::move(boxes)},
                        {"already_redacted", h.already_redacted}});
  }
  Json unsearched = Json::array(), by_ocr = Json::array();
  for (const auto& p : r.pages_not_searched) unsearched.push_back(page_json(p));
  for (const auto& p : r.pages_read_by_ocr) by_ocr.push_back(page_json(p));
  // count is the number of hits in this answer, taken from r.hits and not from the JSON array,
  // which is moved away in the same expression. Read it together with truncated before treating it
  // as a total.
  return Json{{"count", r.hits.size()},
              {"hits", std::move(hits)},
              {"truncated", r.truncated},
              {"pages_searched", r.pages_searched},
              {"pages_not_searched", std::move(unsearched)},
              {"pages_read_by_ocr", std::move(by_ocr)}};
}

}  // namespace

void add_find_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/find",
                 "find_in_matter",
                 "Every place in the Matter's documents holding a word, a phrase or a pattern",
                 std::nullopt,
                 {{"q", "string", true, "the words or the pattern"},
                  {"pattern", "boolean", false, "read q as a regular expression"}},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // q is dereferenced unchecked because the route declares it required. Without
                   // the pattern flag, the text is searched for as words.
                   const services::SearchQuery q{*r.query_value("q"), query_flag(r, "pattern")};
                   return Response::json(to_json(app.container()->matter_search().find(r.param("job_id"), q)));
                 }});
  app.add_route({"POST",
                 prefix + "/jobs/{job_id}/find/redact",
                 "redact_found",
                 "Redact the places found (all, or those chosen) as one group that can be undone",
                 Json::parse(kRedactFoundSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   const Json& b = r.json;
                   // Must be built the same way as in the find route: the hit ids sent back belong
                   // to a search with this text and this pattern setting. Only an explicit true
                   // turns the pattern reading on.
                   const services::SearchQuery q{b["q"].get<std::string>(), b.contains("pattern") &&
                                                                                b["pattern"].is_boolean() &&
                                                                                b["pattern"].get<bool>()};
                   // Stays empty when hit_ids is missing or null, which asks for all the places
                   // found. The is_array() test is needed because null passes the schema and
                   // cannot be read as a vector.
                   std::vector<std::string> ids;
                   if (b.contains("hit_ids") && b["hit_ids"].is_array())
                     ids = b["hit_ids"].get<std::vector<std::string>>();
                   const std::string category = b.contains("category") && b["category"].is_string()
                                                    ? b["category"].get<std::string>()
                                                    : "unknown_other";
                   // The query goes along with the ids, since the client sends back no pages or
                   // boxes, only the names of hits.
                   const services::RedactedHits done =
                       app.container()->matter_search().redact(r.param("job_id"), q, ids, category);
                   // An empty group_id becomes null, so a client can tell there is no group to
                   // undo. count covers newly created candidates only; those skipped as existing
                   // are reported on their own.
                   return Response::json(Json{{"group_id", done.group_id.empty() ? Json(nullptr) : Json(done.group_id)},
                                              {"created_candidate_ids", done.created_candidate_ids},
                                              {"count", done.created_candidate_ids.size()},
                                              {"skipped_existing", done.skipped_existing}});
                 }});
}

}  // namespace velloran::api
