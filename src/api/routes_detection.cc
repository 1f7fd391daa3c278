/*
 * Registers the HTTP routes that start, stop, repeat and preview detection, and the one that
 * retries a Matter's failed documents. Each handler reads its path, query and body, and all but
 * the coverage preview hand the work to a service taken from the app's container at request time,
 * then copy its result into JSON. Starting is split in two: press() runs inside the request and
 * run_press() after the answer. The other routes finish their work before answering. Handlers hold
 * app by reference, so app has to outlive the routes.
 */
#include "api/api_app.h"
#include "api/input_check.h"
#include "api/route_groups.h"
#include "common/errors.h"
#include "common/log.h"
#include "export/pack_wording.h"
#include "services/detection_service.h"
#include "services/job_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// Null is accepted for the body and for each field. opt_bool() reads a null flag the same as a
// missing one, so no body, {} and {"detect_pii": null} all reach press() as three empty optionals.
const char* kStartDetectionSchema = R"({
  "type": ["object", "null"],
  "properties": {
    "detect_signatures": {"type": ["boolean", "null"]},
    "detect_pii": {"type": ["boolean", "null"]},
    "detect_credentials": {"type": ["boolean", "null"]},
    "document_id": {"type": ["string", "null"]}
  }
})";

// Stricter than the start schema: the body must be an object and each flag a real boolean, so null
// is refused. No field is required, because the handler gives each missing one a default.
const char* kRedetectSchema = R"({
  "type": "object",
  "properties": {
    "detect_signatures": {"type": "boolean"},
    "detect_pii": {"type": "boolean"},
    "detect_credentials": {"type": "boolean"},
    "preserve_manual_draws": {"type": "boolean"}
  }
})";

// Keeps true, false and "not said" (nullopt) apart, so each caller can pick its own default. The
// tests run in this order because the key lookup needs an object, and operator[] on a const Json
// must not be given a missing key. A value of another type would make get<bool>() throw; the route
// schemas rule that out first.
std::optional<bool> opt_bool(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  return body[key].get<bool>();
}

}  // namespace

void add_detection_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);

  app.add_route({"POST",
                 prefix + "/jobs/{job_id}/stop-detection",
                 "stop_detection",
                 "Stop the Matter's detection after the document it is reading",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string job_id = ctx.request().param("job_id");
                   // A false return means nothing was running, and is answered as an error rather
                   // than as a stop that had no effect.
                   if (!app.container()->detection_service().stop_detection(job_id)) {
                     throw MatterBusyError("Detection is not running on this Matter, so there is nothing to stop.");
                   }
                   // "stopping" says the stop was accepted, not that detection has ended: the
                   // document being read is finished first.
                   return Response::json(Json{{"job_id", job_id}, {"stopping", true}});
                 }});

  // What the pack will say detection covered, for detectors chosen before a
  // Matter exists: the creation form states it in the same words.
  app.add_route({"GET",
                 prefix + "/detection-coverage/preview",
                 "preview_detection_coverage",
                 "The pack's statement of what detection covers, for the detectors chosen",
                 std::nullopt,
                 {{"detect_pii", "boolean", false, "personal data: names, addresses, e-mail addresses, phone numbers"},
                  {"detect_identifiers", "boolean", false, "with personal data: identifying numbers"},
                  {"detect_credentials", "boolean", false, "passwords and keys"},
                  {"detect_signatures", "boolean", false, "signatures"}},
                 [](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // Two documents, each scanned by every chosen detector.
                   constexpr int64_t kDocuments = 2;
                   exporting::FamilyCounts ran;
                   const bool pii = query_flag(r, "detect_pii");
                   ran.pii = ran.pro_pii = pii ? kDocuments : 0;
                   // Identifiers count only along with personal data: detect_identifiers without
                   // detect_pii gives 0. That is why the test for any family below can leave
                   // identifiers out.
                   ran.identifiers = pii && query_flag(r, "detect_identifiers") ? kDocuments : 0;
                   ran.credentials = query_flag(r, "detect_credentials") ? kDocuments : 0;
                   ran.signatures = query_flag(r, "detect_signatures") ? kDocuments : 0;
                   const bool any = ran.pii || ran.credentials || ran.signatures;
                   // With detect_pii and detect_credentials set, pii, pro_pii and credentials are
                   // 2, the rest 0, and the call gets (2, 2, ran, 0). With no flag set it gets (0,
                   // 2, ran, 0) with every count at 0.
                   const Json record = exporting::detection_coverage(any ? kDocuments : 0, kDocuments, ran, 0);
                   // Only the wording leaves this handler; the rest of the record rests on the
                   // invented count of two documents.
                   return Response::json(Json{{"statement", record["statement"]}});
                 }});

  app.add_route(
      {"POST",
       prefix + "/jobs/{job_id}/start-detection",
       "start_detection",
       "Detect over a Matter or one of its documents, after the answer",
       Json::parse(kStartDetectionSchema),
       {},
       [&app](RouteContext& ctx) {
         const std::string job_id = ctx.request().param("job_id");
         const Json& body = ctx.request().json;
         auto container = app.container();
         std::optional<std::string> document_id;
         // A missing or null document_id leaves the optional empty, which asks for the whole
         // Matter.
         if (body.is_object() && body.contains("document_id") && body["document_id"].is_string()) {
           document_id = body["document_id"].get<std::string>();
         }
         // Called before the answer, so an error thrown here still reaches the client. The flags
         // go by position (signatures, personal data, credentials) and share one type, so a swap
         // would compile unnoticed.
         const services::DetectionService::Press press = container->detection_service().press(
             job_id,
             {opt_bool(body, "detect_signatures"), opt_bool(body, "detect_pii"), opt_bool(body, "detect_credentials")},
             document_id);
         // The task runs once the handler has returned, so it captures copies of container and
         // press; a reference to either local would dangle by then.
         ctx.after_response([container, press] { container->detection_service().run_press(press); });
         return Response::json(Json{{"job_id", job_id}, {"status", "detecting"}});
       }});

  app.add_route(
      {"POST",
       prefix + "/pages/{page_id}/redetect",
       "redetect_page",
       "Run the chosen detectors again for one page",
       Json::parse(kRedetectSchema),
       {{"job_id", "string", true, "the Matter holding the page"}},
       [&app](RouteContext& ctx) {
         const Json& body = ctx.request().json;
         // Here an unsaid detector means off, and unsaid preserve_manual_draws means keep them. A
         // body of {"detect_pii": true} therefore passes false, true, false, true. job_id is
         // dereferenced unchecked because the route declares it required.
         const services::DetectionService::PageRedetection done = app.container()->detection_service().redetect_page(
             *ctx.request().query_value("job_id"), ctx.request().param("page_id"),
             opt_bool(body, "detect_signatures").value_or(false), opt_bool(body, "detect_pii").value_or(false),
             opt_bool(body, "detect_credentials").value_or(false),
             opt_bool(body, "preserve_manual_draws").value_or(true));
         return Response::json(Json{{"page_id", done.page_id},
                                    {"candidate_count", done.candidate_count},
                                    {"total_candidates", done.total_candidates},
                                    {"live_candidates", done.live_candidates},
                                    {"document_status", done.document_status}});
       }});

  app.add_route({"POST",
                 prefix + "/documents/{document_id}/retry-detection",
                 "retry_detection",
                 "Run the detectors a failed document has not completed",
                 std::nullopt,
                 {{"job_id", "string", true, "the Matter holding the document"}},
                 [&app](RouteContext& ctx) {
                   const services::DetectionService::DetectionRetry retry =
                       app.container()->detection_service().retry_failed_detection(*ctx.request().query_value("job_id"),
                                                                                   ctx.request().param("document_id"));
                   Json out{{"document_id", retry.document_id}, {"status", retry.status}, {"changed", retry.changed}};
                   // ran_detectors is left out, not sent empty, when the retry changed nothing, so
                   // clients must look at changed first.
                   if (retry.changed) out["ran_detectors"] = retry.ran_detectors;
                   return Response::json(out);
                 }});

  app.add_route({"POST",
                 prefix + "/jobs/{job_id}/recover-failed",
                 "recover_all_failed",
                 "Retry every failed document of a Matter",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   // This one goes through the job service, since a failed document may need its
                   // redaction retried rather than its detection; the two recoveries are counted
                   // apart.
                   const services::JobService::Recovery r =
                       app.container()->job_service().recover_all_failed(ctx.request().param("job_id"));
                   return Response::json(Json{{"failed_total", r.failed_total},
                                              {"detection_recovered", r.detection_recovered},
                                              {"redaction_recovered", r.redaction_recovered},
                                              {"errors", r.errors}});
                 }});
}

}  // namespace velloran::api
