// Taking a document out of the disclosure, and back in. Refusals answer 409
// with {reason: "exclusion_refused", refusal, message, page_numbers}.
#include "api/api_app.h"
#include "api/route_groups.h"
#include "db/record_json.h"
#include "services/exclusion_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// Only reason is required, and any string passes here; which reasons are acceptable is not settled
// by this schema. The other fields may be missing or null, and the handler treats the two alike
// for note_suppressed.
const char* kExcludeSchema = R"({
  "type": "object",
  "required": ["reason"],
  "properties": {
    "reason": {"type": "string"},
    "note": {"type": ["string", "null"]},
    "note_suppressed": {"type": ["boolean", "null"]},
    "suppression_justification": {"type": ["string", "null"]},
    "duplicate_of": {"type": ["string", "null"]}
  }
})";

// Shared by all the routes below. Because it is declared required, a request without job_id fails
// the input check before the handler runs, and the handlers can dereference query_value("job_id")
// directly. Making it optional would turn those into reads of an empty optional.
const QueryParam kJob{"job_id", "string", true, "the Matter holding the document"};

// Reduces each reference to its id and filename; an empty list gives [], not null.
Json refs_json(const std::vector<services::DocumentRef>& refs) {
  Json out = Json::array();
  for (const services::DocumentRef& d : refs)
    out.push_back(Json{{"document_id", d.document_id}, {"filename", d.filename}});
  return out;
}

// The two reference lists differ in sense: duplicate_choices and kept_for are separate keys and
// must not be merged, even though refs_json() writes both.
Json preview_json(const services::ExclusionPreview& p) {
  Json out{{"document_id", p.document_id},
           {"filename", p.filename},
           {"excluded", p.excluded},
           {"system_reason", json_or_null(p.system_reason)},
           {"pages", p.pages},
           {"unviewed_page_numbers", p.unviewed_page_numbers},
           {"detection", p.detection},
           {"duplicate_choices", refs_json(p.duplicate_choices)},
           {"kept_for", refs_json(p.kept_for)}};
  // The copy_check key is present only when the service made such a check, so its absence differs
  // from a check whose result is null. Within it, message is sent only beside a refusal; without
  // one it is null, whatever text the record holds.
  if (p.copy_check) {
    const services::CopyCheck& c = *p.copy_check;
    out["copy_check"] = Json{{"result", json_or_null(c.result)},
                             {"refusal", json_or_null(c.refusal)},
                             {"message", c.refusal ? Json(c.message) : Json(nullptr)}};
  }
  return out;
}

}  // namespace

void add_exclusion_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  app.add_route({"GET",
                 prefix + "/documents/{document_id}/exclusion/preview",
                 "preview_exclusion",
                 "What excluding a document needs: pages shown, detection, copies",
                 std::nullopt,
                 {kJob, {"duplicate_of", "string", false, "a document this one may be a copy of"}},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // The optional duplicate_of is passed on as it is, empty when the query lacks
                   // it, while job_id is dereferenced because it is required.
                   return Response::json(preview_json(app.container()->exclusion_service().preview(
                       *r.query_value("job_id"), r.param("document_id"), r.query_value("duplicate_of"))));
                 }});
  app.add_route({"POST",
                 prefix + "/documents/{document_id}/exclude",
                 "exclude_document",
                 "Take a document out of the disclosure, on the record",
                 Json::parse(kExcludeSchema),
                 {kJob},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   const Json& body = r.json;
                   // Filled field by field from the checked body. reason can be read without a
                   // test because the schema requires it as a string.
                   services::ExclusionRequest request;
                   request.reason = body["reason"].get<std::string>();
                   request.note = body_text(body, "note");
                   // Suppression needs an explicit true: missing, null and false all give false.
                   // The is_boolean() test comes before get<bool>() because the schema lets null
                   // through, and get<bool>() throws on null.
                   request.note_suppressed = body.contains("note_suppressed") && body["note_suppressed"].is_boolean() &&
                                             body["note_suppressed"].get<bool>();
                   request.suppression_justification = body_text(body, "suppression_justification");
                   request.duplicate_of = body_text(body, "duplicate_of");
                   // exclude() returns the stored record, and row_json() sends it as a row, so the
                   // client sees the document as it stands after the act.
                   return Response::json(db::row_json(app.container()->exclusion_service().exclude(
                       *r.query_value("job_id"), r.param("document_id"), request)));
                 }});
  app.add_route({"POST",
                 prefix + "/documents/{document_id}/include",
                 "include_document",
                 "Bring an excluded document back into the disclosure",
                 std::nullopt,
                 {kJob},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // Takes no body and asks for no reason; the document and its Matter are enough.
                   // The answer has the same row form as exclude, so a client can handle both with
                   // one reader.
                   return Response::json(db::row_json(
                       app.container()->exclusion_service().include(*r.query_value("job_id"), r.param("document_id"))));
                 }});
}

}  // namespace velloran::api
