// A Matter's copies and e-mail threads, and the two acts on them. The
// answers are written here from the service's records.
#include <cmath>

#include "api/api_app.h"
#include "api/route_groups.h"
#include "services/duplicate_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// The handler reads kept_document_id without looking for it first, so it relies on this schema's
// required entry and string type. The same holds for both ids in the schema below.
const char* kExcludeCopiesSchema = R"({
  "type": "object",
  "required": ["kept_document_id"],
  "properties": {"kept_document_id": {"type": "string"}}
})";

// Both directions are named outright, because the group alone does not say which document's
// decisions are the source and which copy receives them.
const char* kApplySchema = R"({
  "type": "object",
  "required": ["from_document_id", "to_document_id"],
  "properties": {"from_document_id": {"type": "string"}, "to_document_id": {"type": "string"}}
})";

// Shared by the read and the find-again routes, so both answer in one shape. Groups and their
// documents keep the order the service gave them. With no groups the answer is still an object,
// {"groups": []}, not a bare array or null.
Json to_json(const std::vector<services::DuplicateGroupView>& groups) {
  Json out = Json::array();
  for (const services::DuplicateGroupView& g : groups) {
    Json docs = Json::array();
    for (const services::DuplicateMemberView& d : g.documents) {
      // Resemblance is rounded to three decimals for the answer only: 0.98765 becomes 987.65, then
      // 988, then 0.988. A value such as 0.9996 is therefore shown as 1.0, so equality with 1 here
      // does not prove an exact copy. duplicate_of is sent as null when unset, which keeps the key
      // present for each document.
      docs.push_back(Json{{"document_id", d.document_id},
                          {"filename", d.filename},
                          {"resemblance", std::round(d.resemblance * 1000.0) / 1000.0},
                          {"measure", d.measure},
                          {"contained", d.contained},
                          {"excluded", d.excluded},
                          {"duplicate_of", d.duplicate_of ? Json(*d.duplicate_of) : Json(nullptr)},
                          {"reviewed", d.reviewed}});
    }
    // docs is moved because it is rebuilt for each group and not read again after this line.
    out.push_back(Json{{"group_id", g.group_id}, {"kind", g.kind}, {"documents", std::move(docs)}});
  }
  return Json{{"groups", std::move(out)}};
}

}  // namespace

void add_duplicate_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  // Looks the service up anew at each call instead of keeping a reference from registration time.
  // The handlers capture this lambda by value, since the local is gone once this function returns;
  // what they share is the reference to app, which must outlive them.
  auto service = [&app]() -> services::DuplicateService& { return app.container()->duplicate_service(); };
  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/duplicates",
                 "get_duplicates",
                 "The Matter's exact copies, near-duplicates and e-mail threads, with their resemblance",
                 std::nullopt,
                 {},
                 [service](RouteContext& ctx) {
                   return Response::json(to_json(service().groups(ctx.request().param("job_id"))));
                 }});
  app.add_route({"POST",
                 prefix + "/jobs/{job_id}/duplicates/find",
                 "find_duplicates",
                 "Find the Matter's copies and threads again now",
                 std::nullopt,
                 {},
                 [service](RouteContext& ctx) {
                   // The search runs inside the request, and the answer carries the fresh groups,
                   // so a client needs no second GET to see them.
                   return Response::json(to_json(service().find_again(ctx.request().param("job_id"))));
                 }});
  app.add_route({"POST",
                 prefix + "/jobs/{job_id}/duplicates/{group_id}/exclude-copies",
                 "exclude_duplicate_copies",
                 "Exclude every exact copy of a reviewed document as a copy of it",
                 Json::parse(kExcludeCopiesSchema),
                 {},
                 [service](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // The group comes from the path and the kept document from the body. Which
                   // documents were in fact excluded is known only from the returned record, so
                   // the answer lists their ids.
                   const services::ExcludedCopies done = service().exclude_copies(
                       r.param("job_id"), r.param("group_id"), r.json["kept_document_id"].get<std::string>());
                   return Response::json(Json{{"group_id", done.group_id},
                                              {"kept_document_id", done.kept_document_id},
                                              {"excluded_document_ids", done.excluded_document_ids}});
                 }});
  app.add_route({"POST",
                 prefix + "/jobs/{job_id}/duplicates/{group_id}/apply-decisions",
                 "apply_duplicate_decisions",
                 "Apply a reviewed document's redactions to a copy of it where their words match",
                 Json::parse(kApplySchema),
                 {},
                 [service](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // Source first, then target: both are plain strings, so swapping them would
                   // compile and send the decisions the other way.
                   const services::AppliedDecisions done = service().apply_decisions(
                       r.param("job_id"), r.param("group_id"), r.json["from_document_id"].get<std::string>(),
                       r.json["to_document_id"].get<std::string>());
                   // Words may match only in part, so the answer reports the boxes applied and the
                   // pages left for review side by side, along with the ids of the candidates
                   // created.
                   return Response::json(Json{{"group_id", done.group_id},
                                              {"from_document_id", done.from_document_id},
                                              {"to_document_id", done.to_document_id},
                                              {"boxes_applied", done.boxes_applied},
                                              {"pages_for_review", done.pages_for_review},
                                              {"created_candidate_ids", done.created_candidate_ids}});
                 }});
}

}  // namespace velloran::api
