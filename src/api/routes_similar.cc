// Select similar and propagation groups. Every route sits behind the
// select-similar switch, read at each request: switched off, they answer as
// if they did not exist.
#include "api/api_app.h"
#include "api/input_check.h"
#include "api/route_groups.h"
#include "common/env.h"
#include "services/service_container.h"
#include "services/similar_selection.h"

namespace velloran::api {

namespace {

// The two required strings let the handler read them without testing their type. The other fields
// may be null, and `scope` has to list null in its enum as well as in its type, because a value
// must satisfy both.
const char* kSelectSimilarSchema = R"({
  "type": "object",
  "required": ["origin_candidate_id", "job_id"],
  "properties": {
    "origin_candidate_id": {"type": "string"},
    "job_id": {"type": "string"},
    "tags": {"type": ["array", "null"], "items": {"type": "string"}},
    "reason": {"type": ["string", "null"]},
    "ignore_case": {"type": ["boolean", "null"]},
    "scope": {"type": ["string", "null"], "enum": ["document", "matter", null]}
  }
})";

// Shared by the routes below that have no body; only the POST that raises matches carries `job_id`
// in its JSON instead.
const QueryParam kJob{"job_id", "string", true, "the Matter holding the group or box"};

using Call = std::function<Json(services::SimilarSelection&, const std::string& job_id, const Request& request)>;

// Wraps a `Call` in the steps the routes share: find the job id, fetch the selection service, turn
// the returned JSON into a response, and put the route behind the switch. A `Call` therefore deals
// only with its own parameters and the shape of its answer.
void add_similar_route(ApiApp& app, const char* method, const std::string& pattern, const char* name,
                       const char* summary, std::optional<Json> body, std::vector<QueryParam> query, Call call) {
  // `call` is captured by copy because the handler runs long after this function has returned;
  // `app` is captured by reference and must outlive its routes.
  Route route{method, pattern, name, summary, std::move(body), std::move(query), [&app, call](RouteContext& ctx) {
                const Request& r = ctx.request();
                const Json& body = r.json;
                std::string job_id;
                // A `job_id` in the body wins over one in the query.
                if (body.is_object() && body.contains("job_id")) {
                  job_id = body["job_id"].get<std::string>();
                } else {
                  job_id = r.query_value("job_id").value_or("");
                }
                // The container is asked for at each request, so registering the routes needs no
                // service to exist yet.
                return Response::json(call(app.container()->similar_selection(), job_id, r));
              }};
  // Stores the function itself, not its result: calling it here would freeze the switch at its
  // value when the routes were registered.
  route.available = select_similar_enabled;
  app.add_route(std::move(route));
}

// The counts and the `would_change` figures are copied from the service, not derived from
// `members` here, so a change to how boxes are counted belongs in `group_state()`.
Json group_json(const services::SimilarSelection::GroupState& g) {
  // Started as an array so that a group without members answers [] and not null, which is what an
  // untouched Json value would give.
  Json members = Json::array();
  for (const auto& c : g.members) {
    members.push_back(Json{{"candidate_id", c.candidate_id}, {"page", c.page}, {"status", c.status}});
  }
  return Json{{"group_id", g.group_id},
              {"origin_candidate_id", json_or_null(g.origin_candidate_id)},
              {"origin_status", json_or_null(g.origin_status)},
              {"origin_tags", g.origin_tags},
              {"origin_reason", json_or_null(g.origin_reason)},
              {"origin_string", g.origin_string},
              {"origin_page_number", json_or_null(g.origin_page_number)},
              {"pending_count", g.pending_count},
              {"redacting_count", g.redacting_count},
              {"keeping_count", g.keeping_count},
              {"dismissed_count", g.dismissed_count},
              {"total_count", g.total_count},
              {"surviving_count", g.surviving_count},
              {"decided_on_own_count", g.decided_on_own_count},
              {"would_change", Json{{"accept", g.would_accept},
                                    {"reject", g.would_reject},
                                    {"reset", g.would_reset},
                                    {"dismiss", g.would_dismiss}}},
              {"undecided_pages", g.undecided_pages},
              {"members", std::move(members)}};
}

// What a group act changed: {<whose>: id, <which>: [ids], "count": n}.
Json changed_json(const char* whose, const std::string& id, const char* which,
                  const std::vector<std::string>& changed) {
  // `count` is taken from the list itself, so the two always agree. Accepting a group "g" that
  // changes "a" and "b" gives {"group_id": "g", "accepted_candidate_ids": ["a", "b"], "count": 2}.
  return Json{{whose, id}, {which, changed}, {"count", changed.size()}};
}

// Keeps the order of the boxes, and gives [] for none.
Json boxes_json(const std::vector<engine::BBox>& boxes) {
  Json out = Json::array();
  for (const engine::BBox& b : boxes) out.push_back(b.to_json());
  return out;
}

// Used for both the real run and the preview. `group_id` and `refusal` are always present and may
// be null, whereas the parts added below are left out when they do not apply, so a client must
// test for those keys rather than for null.
Json to_json(const services::SimilarOutcome& o) {
  Json out{{"group_id", json_or_null(o.group_id)},
           {"created_candidate_ids", o.created_candidate_ids},
           {"count", o.created_candidate_ids.size()},
           {"ignore_case", o.ignore_case},
           {"origin_candidate_id", o.origin_candidate_id},
           {"origin_string", o.origin_string},
           {"refusal", json_or_null(o.refusal)},
           {"pages_read_by_ocr", o.pages_read_by_ocr},
           {"pages_not_searched", o.pages_not_searched},
           {"fully_searched", o.fully_searched},
           {"truncated", o.truncated},
           {"skipped_existing", o.skipped_existing},
           {"would_create", o.would_create}};
  // These three keys appear together or not at all.
  if (o.reach) {
    out["whole_matter"] = o.reach->whole_matter;
    out["other_documents_matched"] = o.reach->other_documents_matched;
    out["other_pages_not_searched"] = o.reach->other_pages_not_searched;
  }
  // Decided by the preview flag and not by whether anything was found: a preview without matches
  // still carries an empty `occurrences_by_page` object.
  if (o.preview) {
    Json by_page = Json::object();
    // JSON keys are text, so page 12 is filed under "12". A client that wants page order must turn
    // the keys back into numbers, since as text "10" sorts before "2".
    for (const auto& [page, boxes] : o.occurrences_by_page) by_page[std::to_string(page)] = boxes_json(boxes);
    out["occurrences_by_page"] = std::move(by_page);
    // An unset list leaves the key out; a list that is set but empty answers [].
    if (o.occurrences_elsewhere) {
      Json elsewhere = Json::array();
      for (const services::SimilarOutcome::Elsewhere& e : *o.occurrences_elsewhere) {
        // A list of entries rather than an object keyed by page, because page numbers repeat from
        // one document to another.
        elsewhere.push_back(
            Json{{"document_id", e.document_id}, {"page_number", e.page_number}, {"boxes", boxes_json(e.boxes)}});
      }
      out["occurrences_elsewhere"] = std::move(elsewhere);
    }
  }
  if (o.member_status) out["member_status"] = *o.member_status;
  return out;
}

// A missing or null field leaves the member as `SentGrounds` initialises it, while an empty array
// or empty string is still assigned. The type tests are needed because the schema admits null, on
// which `get` would throw.
services::SentGrounds grounds_of(const Json& body) {
  services::SentGrounds g;
  if (body.contains("tags") && body["tags"].is_array()) g.tags = body["tags"].get<std::vector<std::string>>();
  if (body.contains("reason") && body["reason"].is_string()) g.reason = body["reason"].get<std::string>();
  return g;
}

}  // namespace

// Each route here must go through `add_similar_route`; one given straight to `app.add_route` would
// stay reachable with the switch off.
void add_similar_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  using services::SimilarSelection;
  add_similar_route(
      app, "POST", prefix + "/documents/{document_id}/select-similar", "select_similar",
      "Raise every other occurrence of a box's string as a match in one group", Json::parse(kSelectSimilarSchema), {},
      [](SimilarSelection& s, const std::string& job, const Request& r) {
        const Json& b = r.json;
        // Missing, null and false all mean an exact-case search. The boolean test comes before
        // `get<bool>()`, which throws on null.
        const bool ignore_case =
            b.contains("ignore_case") && b["ignore_case"].is_boolean() && b["ignore_case"].get<bool>();
        // Needs no type test: comparing null with a string is simply false, so a missing scope,
        // null and "document" all stay within the document.
        const bool matter = b.contains("scope") && b["scope"] == "matter";
        // `origin_candidate_id` is read without a check because the schema requires it to be a
        // string.
        return to_json(s.select_similar(job, r.param("document_id"), b["origin_candidate_id"].get<std::string>(),
                                        grounds_of(b), ignore_case, matter));
      });
  add_similar_route(
      app, "GET", prefix + "/documents/{document_id}/select-similar/preview", "preview_select_similar",
      "What Select similar would raise, writing nothing", std::nullopt,
      {{"origin_candidate_id", "string", true, "the box to search from"},
       kJob,
       {"ignore_case", "boolean", false, "match whatever the case"},
       {"scope", "string", false, "\"matter\" to search every document of the Matter too"}},
      [](SimilarSelection& s, const std::string& job, const Request& r) {
        // Dereferenced without a test because the parameter is declared required above; making it
        // optional would need a fallback here. An absent scope compares unequal to "matter", as
        // does any other text, whereas the POST's schema admits only the listed values.
        return to_json(s.preview_similar(job, r.param("document_id"), *r.query_value("origin_candidate_id"),
                                         query_flag(r, "ignore_case"), r.query_value("scope") == "matter"));
      });
  add_similar_route(app, "GET", prefix + "/propagation-groups/{group_id}", "get_propagation_group",
                    "A Select similar group: its counts, what each button would change, its members", std::nullopt,
                    {kJob}, [](SimilarSelection& s, const std::string& job, const Request& r) {
                      return group_json(s.group_state(job, r.param("group_id")));
                    });
  add_similar_route(app, "POST", prefix + "/propagation-groups/{group_id}/accept", "accept_propagation_group",
                    "Redact all: the group's boxes not decided on their own", std::nullopt, {kJob},
                    [](SimilarSelection& s, const std::string& job, const Request& r) {
                      const std::string group = r.param("group_id");
                      // Each group act names its list differently (accepted, rejected, reset,
                      // dismissed), so a client must read the key that belongs to the route it
                      // called.
                      return changed_json("group_id", group, "accepted_candidate_ids", s.accept_group(job, group));
                    });
  add_similar_route(app, "POST", prefix + "/propagation-groups/{group_id}/reject", "reject_propagation_group",
                    "Keep all: the group's boxes not decided on their own", std::nullopt, {kJob},
                    [](SimilarSelection& s, const std::string& job, const Request& r) {
                      const std::string group = r.param("group_id");
                      return changed_json("group_id", group, "rejected_candidate_ids", s.reject_group(job, group));
                    });
  add_similar_route(app, "POST", prefix + "/propagation-groups/{group_id}/reset", "reset_propagation_group",
                    "Undo all: the group's matches back to undecided", std::nullopt, {kJob},
                    [](SimilarSelection& s, const std::string& job, const Request& r) {
                      const std::string group = r.param("group_id");
                      return changed_json("group_id", group, "reset_candidate_ids", s.reset_group(job, group));
                    });
  add_similar_route(app, "POST", prefix + "/propagation-groups/{group_id}/dismiss", "dismiss_propagation_group",
                    "Dismiss all: remove the group's matches", std::nullopt,
                    {kJob, {"include_origin", "boolean", false, "dismiss the origin too"}},
                    [](SimilarSelection& s, const std::string& job, const Request& r) {
                      // The flag travels in the query like `job_id`, since this route declares no
                      // body.
                      const std::string group = r.param("group_id");
                      return changed_json("group_id", group, "dismissed_candidate_ids",
                                          s.dismiss_group(job, group, query_flag(r, "include_origin")));
                    });
  add_similar_route(app, "GET", prefix + "/candidates/{candidate_id}/propagation-origin", "get_propagation_origin",
                    "What a box propagated, over every group it originated", std::nullopt, {kJob},
                    [](SimilarSelection& s, const std::string& job, const Request& r) {
                      const std::string origin = r.param("candidate_id");
                      // Read once, so the group ids and both counts in the answer come from the
                      // same state.
                      const SimilarSelection::OriginState state = s.origin_propagation_state(job, origin);
                      return Json{{"origin_candidate_id", origin},
                                  {"group_ids", state.group_ids},
                                  {"surviving_count", state.surviving_count},
                                  {"removable_count", state.removable_count}};
                    });
  add_similar_route(app, "POST", prefix + "/candidates/{candidate_id}/propagation-origin/dismiss",
                    "dismiss_propagation_origin", "Delete a box with the matches it raised", std::nullopt, {kJob},
                    [](SimilarSelection& s, const std::string& job, const Request& r) {
                      const std::string origin = r.param("candidate_id");
                      // Keyed by the origin and not by a group, because one box may have
                      // originated several groups; this is why `changed_json` takes the name of
                      // the id as a parameter.
                      return changed_json("origin_candidate_id", origin, "dismissed_candidate_ids",
                                          s.dismiss_origin_with_matches(job, origin));
                    });
}

}  // namespace velloran::api
