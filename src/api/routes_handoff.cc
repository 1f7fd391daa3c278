// Handoff bundles: the preview of a bundle (validated, nothing written), a
// Matter made from one, and the bundle identity a Matter keeps. A bundle
// refused by validation answers 400 {message, errors}.
#include <map>

#include "api/api_app.h"
#include "api/route_groups.h"
#include "common/text.h"
#include "services/job_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// The handler reads bundle_path as a string without testing it first, so it leans on this schema
// for both its presence and its type.
const char* kValidateSchema = R"({
  "type": "object",
  "required": ["bundle_path"],
  "properties": {"bundle_path": {"type": "string"}}
})";

// The name and description may be null or left out. Both are read through body_text, while
// bundle_path is read directly and so has to be required here.
const char* kCreateSchema = R"({
  "type": "object",
  "required": ["bundle_path"],
  "properties": {
    "bundle_path": {"type": "string"},
    "matter_name": {"type": ["string", "null"]},
    "matter_description": {"type": ["string", "null"]}
  }
})";

// Shared by the two POST routes, so a refused bundle looks the same whether it was being previewed
// or turned into a Matter. what() gives the summary and errors() the separate findings.
Response refused(const ingestion::ValidationError& e) {
  return Response::error(400, Json{{"message", e.what()}, {"errors", e.errors()}});
}

// Without with_relationship the key is left out altogether rather than sent as null. The preview
// asks for it for the requester and not for the subject.
Json person(const ingestion::HandoffPerson& p, bool with_relationship) {
  Json out{{"name", p.name}};
  if (with_relationship) out["relationship"] = p.relationship;
  out["email_addresses"] = p.email_addresses;
  return out;
}

}  // namespace

// The two handlers that need services hold app by reference, so app must outlive its routes. The
// preview captures nothing, since it works from the bundle path alone.
void add_handoff_routes(ApiApp& app) {
  const std::string prefix = std::string(kRoutePrefix) + "/matters";
  app.add_route({"POST",
                 prefix + "/validate-handoff",
                 "validate_handoff",
                 "Check a handoff bundle and preview it, writing nothing",
                 Json::parse(kValidateSchema),
                 {},
                 [](RouteContext& ctx) {
                   // Read before the try, so an exception raised here is not turned into an answer
                   // by the clauses below.
                   const std::string path = ctx.request().json["bundle_path"].get<std::string>();
                   try {
                     const ingestion::BundleValidation v = ingestion::validate_bundle(path);
                     const ingestion::HandoffManifest& m = v.manifest;
                     // An ordered map, so the formats are gathered and walked in name order
                     // whatever the order of the records.
                     std::map<std::string, int64_t> formats;
                     for (const ingestion::HandoffRecord& r : m.records) {
                       // Spellings of one format are counted together: ".PDF", "pdf" and "Pdf"
                       // give pdf a count of 3. One leading dot is dropped, and a format that is
                       // empty, or was just ".", is counted as "unknown".
                       std::string f = to_lower_ascii(r.file_format);
                       if (!f.empty() && f.front() == '.') f.erase(0, 1);
                       formats[f.empty() ? "unknown" : f] += 1;
                     }
                     // Started as an object so that a bundle without records answers {} and not
                     // null.
                     Json breakdown = Json::object();
                     for (const auto& [f, n] : formats) breakdown[f] = n;
                     // requester is null when the manifest names none, so the key is present
                     // either way and must be tested before its fields are read.
                     return Response::json(Json{{"valid", true},
                                                {"case_id", m.case_id},
                                                {"handoff_version", m.handoff_version},
                                                {"bundle_sha256", v.bundle_sha256},
                                                {"record_count", v.record_count},
                                                {"subject", person(m.subject, false)},
                                                {"requester", m.requester ? person(*m.requester, true) : Json(nullptr)},
                                                {"warnings", v.warnings},
                                                {"format_breakdown", breakdown}});
                   } catch (const ingestion::ValidationError& e) {
                     // This clause stands before the general one so that a bad bundle is answered
                     // 400 with its list of errors and not as a 500.
                     return refused(e);
                   } catch (const std::exception& e) {
                     // Any other standard exception becomes a 500 that starts with the route's
                     // name, which shows where it came from.
                     return Response::error(500, std::string("validate_handoff: ") + e.what());
                   }
                 }});

  app.add_route({"POST",
                 prefix + "/from-handoff",
                 "create_matter_from_handoff",
                 "Create a Matter from a handoff bundle; its records come in after the answer",
                 Json::parse(kCreateSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   const Json& body = ctx.request().json;
                   services::NewHandoffMatter request{body["bundle_path"].get<std::string>(),
                                                      body_text(body, "matter_name"),
                                                      body_text(body, "matter_description")};
                   auto container = app.container();
                   try {
                     // The row is made and the bundle validated before the answer, so a refused
                     // bundle still reaches the client as a 400. Left to the callback, the refusal
                     // would come too late to be sent.
                     auto [row, validation] = container->job_service().create_matter_handoff_stub(request);
                     // The callback needs its own copy, because row is gone once the handler
                     // returns.
                     const std::string job_id = row.job_id;
                     // Container, id and path are captured by value for the same reason. The catch
                     // clauses below do not cover this call, which runs after the handler has left
                     // the try.
                     ctx.after_response([container, job_id, bundle = request.bundle_path] {
                       container->job_service().finish_matter_from_handoff(job_id, bundle);
                     });
                     // The records are still to come in at this point: record_count is what
                     // validation counted in the bundle, not what the Matter already holds.
                     return Response::json(Json{{"status", "indexing"},
                                                {"job_id", job_id},
                                                {"matter_name", json_or_null(row.matter_name)},
                                                {"case_id", validation.manifest.case_id},
                                                {"record_count", validation.record_count}});
                   } catch (const ingestion::ValidationError& e) {
                     return refused(e);
                   } catch (const std::exception& e) {
                     return Response::error(500, std::string("create_matter_from_handoff: ") + e.what());
                   }
                 }});

  app.add_route({"GET",
                 prefix + "/{job_id}/handoff",
                 "get_handoff_metadata",
                 "The bundle a Matter was made from: case, version, digest and addresses",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string job_id = ctx.request().param("job_id");
                   const auto metadata = app.container()->job_service().get_handoff_metadata(job_id);
                   // An empty result is told apart from metadata with empty fields: the first is a
                   // 404, the second an answer with nulls in it.
                   if (!metadata) return Response::error(404, "Matter " + job_id + " has no handoff metadata");
                   return Response::json(
                       Json{{"case_id", json_or_null(metadata->case_id)},
                            {"handoff_version", json_or_null(metadata->handoff_version)},
                            {"bundle_sha256", json_or_null(metadata->bundle_sha256)},
                            {"subject_emails", metadata->subject_emails},
                            {"requester_emails", metadata->requester_emails},
                            {"requester_name", json_or_null(metadata->requester_name)},
                            {"requester_relationship", json_or_null(metadata->requester_relationship)}});
                 }});
}

}  // namespace velloran::api
