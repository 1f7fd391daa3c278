/*
 * Registers the HTTP routes for reviewing pages, boxes and documents, and turns the services'
 * results into JSON. add_review_routes fills the route table; when a request arrives, a handler
 * reads the ids and body, calls the review service through the app's container, and passes the
 * result to one of the JSON builders. Routes that act on a single page or document share
 * add_review_call, while the individual review verbs arrive at one route and are told apart by
 * dispatch. Positions are stored in page pixels and are also sent as fractions of the page, so a
 * screen can draw them at any size. No state is kept here between requests: handlers hold a
 * reference to the app, which must outlive them.
 */
#include <cmath>

#include "api/api_app.h"
#include "api/route_groups.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "db/record_json.h"
#include "services/review_service.h"
#include "services/service_container.h"
#include "services/similar_selection.h"

namespace velloran::api {

namespace {

// Only action_type and job_id are required, because the other fields depend on the verb; dispatch
// checks those itself. The verb is any string here, so an unknown one passes the schema and is
// refused at the end of dispatch.
const char* kReviewActionSchema = R"({
  "type": "object",
  "required": ["action_type", "job_id"],
  "properties": {
    "action_type": {"type": "string"},
    "candidate_id": {"type": ["string", "null"]},
    "page_id": {"type": ["string", "null"]},
    "new_bbox": {
      "type": ["object", "null"],
      "properties": {
        "x": {"type": "integer"}, "y": {"type": "integer"},
        "width": {"type": "integer"}, "height": {"type": "integer"}
      }
    },
    "new_category": {"type": ["string", "null"]},
    "x": {"type": ["integer", "null"]},
    "y": {"type": ["integer", "null"]},
    "width": {"type": ["integer", "null"]},
    "height": {"type": ["integer", "null"]},
    "category": {"type": ["string", "null"]},
    "label": {"type": ["string", "null"]},
    "tags": {"type": ["array", "null"], "items": {"type": "string"}},
    "reason": {"type": ["string", "null"]},
    "job_id": {"type": "string"}
  }
})";

// A box after a verb as the review actions answer it: its stored row, and
// what Select similar moved with it where the verb hands anything on.
Json box_json(const services::BoxAfter& after) {
  Json out = db::row_json(after.box);
  // The key is left out, not sent as null, when the verb hands nothing on, so a reader must test
  // for its presence.
  if (after.propagated_to_matches) out["propagated_to_matches"] = *after.propagated_to_matches;
  return out;
}

// A match set apart or rejoined: its stored row and its two marks.
Json marks_json(const services::SimilarSelection::MatchMarks& marks) {
  Json out = db::row_json(marks.box);
  out["decided_separately"] = marks.decided_separately;
  out["decided_on_own"] = marks.decided_on_own;
  return out;
}

// Collects the tags and reason sent with a decision. Tags that are absent or null leave the field
// at its default, while an empty array sets an empty list. The conversion to strings throws on any
// other element type, which both schemas in this file rule out by typing the items.
services::SentGrounds grounds_of(const Json& body) {
  services::SentGrounds g;
  if (body.contains("tags") && body["tags"].is_array()) g.tags = body["tags"].get<std::vector<std::string>>();
  g.reason = body_text(body, "reason");
  return g;
}

// A coordinate from the top-level field, else from `fallback` (new_bbox).
std::optional<int64_t> coordinate(const Json& body, const char* key, const Json* fallback) {
  // The type test makes an explicit null count as absent, so {"x": null, "new_bbox": {"x": 40}}
  // gives 40. The choice is made per key: a top-level x can be combined with a width from
  // new_bbox. A number written as 5.0 is a float to the JSON library and is not taken.
  if (body.contains(key) && body[key].is_number_integer()) return body[key].get<int64_t>();
  if (fallback && fallback->is_object() && fallback->contains(key) && (*fallback)[key].is_number_integer()) {
    return (*fallback)[key].get<int64_t>();
  }
  return std::nullopt;
}

// Builds the box from four coordinates, all of which must be found. Zero is a value like any
// other, since the test is on the optional and not on the number. The action name is passed in
// only to word the error.
services::BoxGeometry geometry(const std::string& action, const Json& body, const Json* fallback) {
  auto x = coordinate(body, "x", fallback), y = coordinate(body, "y", fallback);
  auto w = coordinate(body, "width", fallback), h = coordinate(body, "height", fallback);
  if (!x || !y || !w || !h) throw ValueError(action + " requires x, y, width and height");
  return {*x, *y, *w, *h};
}

// Runs one review verb and returns its JSON. The verbs are compared in turn and the first match
// returns, so a new verb needs its own branch before the final throw. Verbs on one box answer
// through box_json or marks_json, and verbs on a whole page answer through records_json.
Json dispatch(services::ServiceContainer& c, const Json& body) {
  const std::string action = body["action_type"].get<std::string>();
  const std::string job_id = body["job_id"].get<std::string>();
  services::ReviewService& review = c.review_service();
  // A lambda, so the id is demanded only by the branches that call it. Reading it up front would
  // refuse accept_all_page, which has no need of a candidate_id.
  auto candidate = [&] {
    auto id = body_text(body, "candidate_id");
    if (!id) throw ValueError(action + " requires candidate_id");
    return *id;
  };
  // The counterpart for verbs that work on a page, likewise evaluated only where it is called.
  auto page = [&] {
    auto id = body_text(body, "page_id");
    if (!id) throw ValueError(action + " requires page_id");
    return *id;
  };
  // The three verdicts and record_reason pass the tags and reason on; reset takes neither, so
  // grounds sent with it are ignored.
  if (action == "accept") return box_json(review.accept_candidate(job_id, candidate(), grounds_of(body)));
  if (action == "reject") return box_json(review.reject_candidate(job_id, candidate(), grounds_of(body)));
  if (action == "dismiss") return box_json(review.dismiss_candidate(job_id, candidate(), grounds_of(body)));
  if (action == "reset") return box_json(review.reset_candidate(job_id, candidate()));
  if (action == "record_reason") return box_json(review.record_reason(job_id, candidate(), grounds_of(body)));
  if (action == "resize") {
    // Read in its own statement so that a missing candidate_id is reported before a missing
    // coordinate. C++ leaves the order of evaluating arguments open, so inside the call either
    // error could come first.
    const std::string id = candidate();
    // contains must come before the index, because reading a missing key from a const Json is
    // undefined. The pointer may still lead to a JSON null, which coordinate handles with its
    // is_object test. It points into body, which outlives the call.
    const Json* nb = body.contains("new_bbox") ? &body["new_bbox"] : nullptr;
    return box_json(review.resize_candidate(job_id, id, geometry(action, body, nb)));
  }
  if (action == "relabel") {
    // Does not use the candidate lambda, so that one message names both required fields whichever
    // of them is missing.
    auto id = body_text(body, "candidate_id");
    auto category = body_text(body, "new_category");
    if (!id || !category) throw ValueError("relabel requires candidate_id and new_category");
    return box_json(review.relabel_candidate(job_id, *id, *category));
  }
  if (action == "add_candidate") {
    // As with resize, the id is checked before the geometry. The nullptr means new_bbox is not
    // consulted for a new box: the four numbers must be top-level fields. Without a category the
    // box becomes "signature", and without a label it gets MANUAL_LABEL.
    const std::string id = page();
    return box_json(review.add_candidate(job_id, id, geometry(action, body, nullptr),
                                         body_text(body, "category").value_or("signature"),
                                         body_text(body, "label").value_or(services::MANUAL_LABEL), grounds_of(body)));
  }
  // The four page verbs need a page_id and pass no grounds on, so tags or a reason in the body
  // have no effect.
  if (action == "accept_all_page") return db::records_json(review.accept_all_page(job_id, page()));
  if (action == "reject_all_page") return db::records_json(review.reject_all_page(job_id, page()));
  if (action == "dismiss_all_page") return db::records_json(review.dismiss_all_page(job_id, page()));
  if (action == "reset_page") return db::records_json(review.reset_page(job_id, page()));
  // These two go to the Select similar service and not to the review service, and answer with the
  // box's marks as well as its row.
  if (action == "decide_separately") return marks_json(c.similar_selection().decide_separately(job_id, candidate()));
  if (action == "follow_origin") return marks_json(c.similar_selection().follow_origin_again(job_id, candidate()));
  // Reached only when no branch above matched; the text sent is repeated so the caller can see a
  // misspelt verb.
  throw ValueError("Unknown action_type: " + action);
}

// Rounds to four decimals for display: 0.123456 becomes 1234.56, then 1235, then 0.1235. Exact
// halves go away from zero, as std::round does.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// The page's hidden text for the screen: the sentence that says so, and each
// line where it lies (fractions of the page) with its text.
Json hidden_text_json(const engine::HiddenText& h, double width, double height) {
  // Started as an array so that a page without lines sends [] and not null; the other lists built
  // in this file start the same way.
  Json lines = Json::array();
  for (const engine::HiddenLine& l : h.lines) {
    // Width and height must be in the same unit as the line's box and must not be zero. A line at
    // x 300 on a page 1200 wide is sent as 0.25.
    lines.push_back(Json{{"x", l.box.x / width},
                         {"y", l.box.y / height},
                         {"w", l.box.width / width},
                         {"h", l.box.height / height},
                         {"reason", std::string(engine::to_string(l.reason))},
                         {"text", l.text}});
  }
  // Used for both the count and the wording: 1 gives "1 line", while 0 and 2 give "0 lines" and "2
  // lines".
  const size_t n = h.lines.size();
  return Json{
      {"characters", h.characters},
      {"line_count", n},
      {"kind", h.scan_layer ? "scan_layer" : "hidden"},
      {"message", "Text on this page is hidden from view: " + std::to_string(n) + (n == 1 ? " line" : " lines")},
      {"lines", std::move(lines)}};
}

// Reports the text zones as fractions of the page, along with how the page was covered. The
// optional values, a zone's label and the unscanned column count, are left out when unset and not
// sent as null.
Json coverage_json(const engine::CoverageResult& r, double width, double height) {
  Json zones = Json::array();
  for (const auto& z : r.text_zones) {
    Json zone{{"x", z.x / width}, {"y", z.y / height}, {"w", z.w / width}, {"h", z.h / height}};
    if (z.label) zone["label"] = *z.label;
    zones.push_back(std::move(zone));
  }
  Json out{{"text_zones", std::move(zones)},
           {"mode", r.mode},
           {"free_text_region_count", r.free_text_region_count},
           {"has_text_layer", r.has_text_layer}};
  if (r.unscanned_column_count) out["unscanned_column_count"] = *r.unscanned_column_count;
  return out;
}

// Gives the box twice: bbox_px holds the stored pixel values, and normalised_bbox the same box
// divided by the page size. With bbox_x 150 and width 600, x is 150 in the first and 0.25 in the
// second. Unlike box_json, unset fields here are sent as null, so the keys are the same for each
// box.
Json to_json(const services::ReviewedBox& b, double width, double height) {
  const db::CandidateRecord& c = b.box;
  const double x = static_cast<double>(c.bbox_x), y = static_cast<double>(c.bbox_y), w = static_cast<double>(c.bbox_w),
               h = static_cast<double>(c.bbox_h);
  return Json{{"candidate_id", c.candidate_id},
              {"category", c.category},
              {"confidence", round4(c.confidence)},
              {"proposed_action", c.proposed_action},
              {"status", c.status},
              {"label", c.label},
              {"context", c.context},
              {"tags", c.tags()},
              {"operator_reason", json_or_null(c.operator_reason)},
              {"propagation_group_id", json_or_null(c.propagation_group_id)},
              {"decided_separately", b.decided_separately},
              {"decided_on_own", b.decided_on_own},
              {"clash", b.clash ? *b.clash : Json(nullptr)},
              {"overruled_detector", json_or_null(b.overruled_detector)},
              {"confirmed", b.confirmed},
              {"covered_text", json_or_null(b.covered_text)},
              {"hidden_text", json_or_null(b.hidden_text)},
              {"cue", json_or_null(b.cue)},
              {"normalised_bbox", {{"x", x / width}, {"y", y / height}, {"w", w / width}, {"h", h / height}}},
              {"bbox_px", {{"x", c.bbox_x}, {"y", c.bbox_y}, {"width", c.bbox_w}, {"height", c.bbox_h}}}};
}

Json to_json(const services::GroupOnPage& g) {
  // An object keyed by candidate id, so a screen can look up a box's place in its group directly;
  // a group without positions sends {}.
  Json positions = Json::object();
  for (const auto& [candidate_id, place] : g.positions) positions[candidate_id] = place;
  return Json{{"origin_candidate_id", json_or_null(g.origin_candidate_id)},
              {"origin_page_number", json_or_null(g.origin_page_number)},
              {"origin_category", json_or_null(g.origin_category)},
              {"origin_tags", g.origin_tags},
              {"origin_reason", json_or_null(g.origin_reason)},
              {"origin_string", g.origin_string},
              {"origin_kind", g.origin_kind},
              {"live_count", g.live_count},
              {"surviving_count", g.surviving_count},
              {"origin_alive", g.origin_alive},
              {"positions", std::move(positions)}};
}

// Assembles the whole page answer. Boxes, coverage zones and hidden lines are all divided by the
// same r.width and r.height, which keeps them aligned with one another on screen. The render size
// is sent separately and may be null, so it should not be swapped in as the divisor.
Json to_json(const services::PageReview& r) {
  Json boxes = Json::array();
  for (const services::ReviewedBox& b : r.boxes) boxes.push_back(to_json(b, r.width, r.height));
  Json groups = Json::object();
  for (const auto& [group_id, group] : r.groups) groups[group_id] = to_json(group);
  return Json{{"page_id", r.page.page_id},
              {"page_number", r.page.page_number},
              {"document_id", r.page.document_id},
              {"render_path", r.page.render_path.value()},
              {"render_width_px", json_or_null(r.page.render_width_px)},
              {"render_height_px", json_or_null(r.page.render_height_px)},
              {"render_note", json_or_null(r.render_note)},
              {"review_status", db::status_name(r.page.review_status)},
              {"candidates", std::move(boxes)},
              {"coverage", coverage_json(r.coverage, r.width, r.height)},
              {"propagation_groups", std::move(groups)},
              {"covered_by_page_box", r.covered_by_page_box},
              {"hidden_text", r.hidden_text ? hidden_text_json(*r.hidden_text, r.width, r.height) : Json(nullptr)},
              {"kept_origins", r.kept_origins}};
}

// Reports a finished sweep mostly as counts. The page lists are reduced to their sizes, while
// no_detections is passed as it stands; sweep_preview_json is the one that also names the pages.
Json to_json(const services::DocumentCompleted& done) {
  const services::DocumentSweep& sweep = done.sweep;
  return Json{{"document_id", done.document_id},
              {"status", done.status},
              {"pages_completed", sweep.swept.size()},
              {"pages_blocked_pending", sweep.blocked.size()},
              {"pages_withheld_unviewed", sweep.unviewed.size()},
              {"pages_withheld_changed_elsewhere", sweep.changed_elsewhere.size()},
              {"pages_swept_dismissed_only", sweep.dismissed_only.size()},
              {"pages_swept_no_detections", sweep.no_detections}};
}

// Takes the document id as a parameter because it is not read from the sweep. Each list is sent as
// a count and as its page numbers, so the two agree by construction. The keys differ from those of
// the completed answer, for example pages_unviewed here against pages_withheld_unviewed there, so
// a client cannot read both with the same names.
Json sweep_preview_json(const std::string& document_id, const services::DocumentSweep& sweep) {
  return Json{{"document_id", document_id},
              {"pages_to_sweep", sweep.swept.size()},
              {"pages_blocked_pending", sweep.blocked.size()},
              {"blocked_page_numbers", sweep.blocked},
              {"pages_unviewed", sweep.unviewed.size()},
              {"unviewed_page_numbers", sweep.unviewed},
              {"pages_dismissed_only", sweep.dismissed_only.size()},
              {"dismissed_only_page_numbers", sweep.dismissed_only},
              {"pages_changed_elsewhere", sweep.changed_elsewhere.size()},
              {"changed_elsewhere_page_numbers", sweep.changed_elsewhere},
              {"pages_no_detections", sweep.no_detections}};
}

Json to_json(const services::PageCovered& c) {
  return Json{{"page_id", c.page_id},
              {"candidate_id", c.candidate_id},
              {"added", c.added},
              {"pending_redacted", c.pending_redacted},
              {"kept_redacted", c.kept_redacted}};
}

Json to_json(const services::EveryPageCovered& c) {
  return Json{{"document_id", c.document_id},           {"pages", c.pages},
              {"boxes_added", c.boxes_added},           {"already_covered", c.already_covered},
              {"pending_redacted", c.pending_redacted}, {"kept_redacted", c.kept_redacted}};
}

Json to_json(const services::EveryPagePreview& p) {
  Json origins = Json::array();
  for (const services::KeptOrigin& o : p.kept_origins) {
    // origins is already an array, so the braces make one object with two keys, appended as a
    // single element.
    origins.push_back({{"page_number", o.page_number}, {"origin_string", o.origin_string}});
  }
  return Json{{"document_id", p.document_id},
              {"pages", p.pages},
              {"unviewed_page_numbers", p.unviewed_page_numbers},
              {"already_covered", p.already_covered},
              {"pending_to_redact", p.pending_to_redact},
              {"kept_to_redact", p.kept_to_redact},
              {"kept_origins", origins}};
}

// Body of the two covering routes. Null is allowed because tags and reason are both optional, and
// the handler in add_review_call replaces a null body with an empty object.
const char* kCoverSchema = R"({
  "type": ["object", "null"],
  "properties": {
    "tags": {"type": ["array", "null"], "items": {"type": "string"}},
    "reason": {"type": ["string", "null"]}
  }
})";

// The shared handler dereferences job_id without a check of its own, so it counts on the parameter
// having arrived.
const QueryParam kJobQuery{"job_id", "string", true, "the Matter holding the page or document"};

// A route over one page or document of a Matter, answering the service's result.
using ReviewCall =
    std::function<Json(services::ReviewService&, const std::string& job_id, const std::string& id, const Json& body)>;

// Registers a route whose handler reads the Matter from the query and one id from the path, then
// sends whatever the callback returns. id_param must match the placeholder in the pattern, and
// since only the pointer is captured, it must stay valid as long as the route; the callers pass
// literals. with_body decides whether the route carries kCoverSchema or no schema.
void add_review_call(ApiApp& app, const char* method, const std::string& pattern, const char* name, const char* summary,
                     const char* id_param, bool with_body, ReviewCall call) {
  app.add_route({method,
                 pattern,
                 name,
                 summary,
                 with_body ? std::optional<Json>(Json::parse(kCoverSchema)) : std::nullopt,
                 {kJobQuery},
                 [&app, id_param, call](RouteContext& ctx) {
                   // The container is fetched on each request and not at registration. The
                   // callback receives an object whatever was sent, so grounds_of can read it
                   // without first testing for null.
                   const Json& body = ctx.request().json;
                   return Response::json(call(app.container()->review_service(), *ctx.request().query_value("job_id"),
                                              ctx.request().param(id_param), body.is_object() ? body : Json::object()));
                 }});
}

}  // namespace

// Adds the routes to the app without calling any service. The first group fits the shape of
// add_review_call; those after it need other parameters, a file response or a body schema of their
// own, and so are added directly.
void add_review_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  using services::ReviewService;
  add_review_call(app, "POST", prefix + "/pages/{page_id}/complete", "complete_page", "Mark a page done", "page_id",
                  false, [](ReviewService& r, const std::string& job, const std::string& id, const Json&) {
                    return db::row_json(r.complete_page(job, id));
                  });
  add_review_call(app, "POST", prefix + "/pages/{page_id}/confirm-clear", "confirm_page_clear",
                  "Confirm a page has nothing to redact", "page_id", false,
                  [](ReviewService& r, const std::string& job, const std::string& id, const Json&) {
                    return db::row_json(r.confirm_page_clear(job, id));
                  });
  add_review_call(app, "POST", prefix + "/documents/{document_id}/complete", "complete_document",
                  "Mark every shown, decided page of a document done", "document_id", false,
                  [](ReviewService& r, const std::string& job, const std::string& id, const Json&) {
                    return to_json(r.complete_document(job, id));
                  });
  // The id from the path is handed to the JSON builder as well as to the service, because the
  // preview result is only the sweep.
  add_review_call(app, "GET", prefix + "/documents/{document_id}/complete/preview", "preview_complete_document",
                  "What marking a document done would do", "document_id", false,
                  [](ReviewService& r, const std::string& job, const std::string& id, const Json&) {
                    return sweep_preview_json(id, r.preview_complete_document(job, id));
                  });
  // with_body is true here and for redact_every_page, the two calls in this group that record tags
  // and a reason with what they cover.
  add_review_call(app, "POST", prefix + "/pages/{page_id}/redact-whole-page", "redact_whole_page",
                  "Cover a page with one box", "page_id", true,
                  [](ReviewService& r, const std::string& job, const std::string& id, const Json& body) {
                    return to_json(r.redact_whole_page(job, id, grounds_of(body)));
                  });
  add_review_call(app, "GET", prefix + "/documents/{document_id}/redact-every-page/preview",
                  "preview_redact_every_page", "What covering every page would do", "document_id", false,
                  [](ReviewService& r, const std::string& job, const std::string& id, const Json&) {
                    return to_json(r.preview_redact_every_page(job, id));
                  });
  add_review_call(app, "POST", prefix + "/documents/{document_id}/redact-every-page", "redact_every_page",
                  "Cover every page of a document", "document_id", true,
                  [](ReviewService& r, const std::string& job, const std::string& id, const Json& body) {
                    return to_json(r.redact_every_page(job, id, grounds_of(body)));
                  });
  add_review_call(
      app, "POST", prefix + "/documents/{document_id}/retry-redaction", "retry_failed_document",
      "Bring back a document a redaction run failed", "document_id", false,
      [](ReviewService& r, const std::string& job, const std::string& id, const Json&) {
        const ReviewService::DocumentRetry retry = r.retry_failed_document(job, id);
        return Json{{"document_id", retry.document_id}, {"status", retry.status}, {"changed", retry.changed}};
      });

  // The page number is handed to page_for_screen as text, so judging it is left to the service;
  // the thumbnail route below parses it here instead.
  app.add_route({"GET",
                 prefix + "/documents/{document_id}/pages/{page_no}",
                 "get_page_review",
                 "One page for review: its image, boxes, unscanned zones and groups",
                 std::nullopt,
                 {{"job_id", "string", true, "the Matter holding the document"}},
                 [&app, prefix](RouteContext& ctx) {
                   const std::string& document_id = ctx.request().param("document_id");
                   const std::string& page_no = ctx.request().param("page_no");
                   const std::string job_id = *ctx.request().query_value("job_id");
                   Json payload =
                       to_json(app.container()->review_service().page_for_screen(job_id, document_id, page_no));
                   // Only the file name of the stored path is used, because get_render rebuilds
                   // the folder from the job id and "renders". A render_path ending in p1.png for
                   // job J1 gives a URL ending in /renders/J1/p1.png. The two routes must
                   // therefore keep the same layout.
                   payload["render_url"] = prefix + "/renders/" + job_id + "/" +
                                           basename_any_platform(payload["render_path"].get<std::string>());
                   return Response::json(payload);
                 }});

  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/next-unconfirmed",
                 "get_next_unconfirmed",
                 "The next box whose verdict is still the detector's own, after a page of a document",
                 std::nullopt,
                 {{"document_id", "string", true, "the document being reviewed"},
                  {"page_number", "integer", true, "the page being reviewed; the search starts after it"}},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   const std::string page_text = *r.query_value("page_number");
                   // Nine characters hold at most 999999999, which std::stoll can always
                   // represent; a much longer number would make it throw out_of_range. The test is
                   // on length, so 0000000001 is refused too, although its value is 1.
                   if (page_text.size() > 9) return Response::error(422, "page_number is out of range");
                   const auto next = app.container()->review_service().next_unconfirmed(
                       r.param("job_id"), *r.query_value("document_id"), std::stoll(page_text));
                   // Having no box left is a normal answer, sent as a null next, so the caller can
                   // tell the end of the work from a failure.
                   if (!next) return Response::json(Json{{"next", nullptr}});
                   return Response::json(Json{{"next",
                                               {{"document_id", next->document_id},
                                                {"page_number", next->page_number},
                                                {"candidate_id", next->candidate_id}}}});
                 }});

  app.add_route({"GET",
                 prefix + "/documents/{document_id}/pages/{page_no}/thumbnail",
                 "get_page_thumbnail",
                 "A small image of one page, for the page rail",
                 std::nullopt,
                 {{"job_id", "string", true, "the Matter holding the document"}},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   const std::string& page_text = r.param("page_no");
                   // The number comes from the path as free text, so it is checked before parsing.
                   // std::stoll would read "12a" as 12 and accept a sign or leading spaces, and
                   // would throw on an empty string. The digit test refuses all of these, and the
                   // length limit rules out overflow. "0" passes, and is left to the service.
                   if (page_text.empty() || page_text.size() > 9 ||
                       page_text.find_first_not_of("0123456789") != std::string::npos) {
                     throw ValueError("Page " + page_text + " not found in document " + r.param("document_id"));
                   }
                   Response out;
                   out.content_type = "image/png";
                   out.file = app.container()->review_service().page_thumbnail(
                       *r.query_value("job_id"), r.param("document_id"), std::stoll(page_text));
                   return out;
                 }});

  app.add_route({"GET",
                 prefix + "/renders/{job_id}/{filename}",
                 "get_render",
                 "A page image of a Matter",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string& job_id = ctx.request().param("job_id");
                   const std::string& filename = ctx.request().param("filename");
                   // Both must be one plain component: nothing outside the renders folder is served.
                   const std::filesystem::path file = app.container()->workspace_root() / job_id / "renders" / filename;
                   // The order matters: || stops at the first failure, so the disk is looked at
                   // only after both names have passed. Building the path above touches nothing,
                   // but an absolute filename would replace everything before it, as
                   // std::filesystem joins paths. A folder is refused as well, since only a
                   // regular file will do. All three cases give the same message.
                   if (!is_plain_component(job_id) || !is_plain_component(filename) ||
                       !std::filesystem::is_regular_file(file)) {
                     throw ValueError("Render file not found: " + filename);
                   }
                   Response r;
                   r.content_type = "image/png";
                   r.file = file;
                   return r;
                 }});

  // Unlike the routes above, this one takes job_id from the body and not from the query or path,
  // and dispatch reads it there.
  app.add_route({"POST",
                 std::string(kRoutePrefix) + "/review-actions",
                 "record_review_action",
                 "Record one review decision",
                 Json::parse(kReviewActionSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   const Json& body = ctx.request().json;
                   // Run before the response is built, so a ValueError from dispatch leaves the
                   // handler and no success answer is made. The verb is echoed beside the result
                   // because the result's shape depends on it.
                   Json result = dispatch(*app.container(), body);
                   return Response::json(Json{{"action_type", body["action_type"]}, {"result", std::move(result)}});
                 }});
}

}  // namespace velloran::api
