/*
 * Answers the HTTP requests around redacting a Matter: previewing and summing up a run, freezing
 * manifests, starting the run, and listing or sending what it produced. The redaction service does
 * the work, and the to_json overloads turn its plain results into answers. Starting a run has two
 * steps: the Matter is claimed while the client waits, and the redaction itself follows after the
 * answer, still under that claim. Files are sent by path, either as named attachments or, for a
 * page image, as a bare file.
 */
#include <string>

#include "api/api_app.h"
#include "api/route_groups.h"
#include "common/errors.h"
#include "common/paths.h"
#include "db/record_json.h"
#include "services/job_service.h"
#include "services/redaction_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// Returns nothing, so a refusal can come only as an exception. Handlers that use it call it before
// they ask the redaction service for anything.
void require_job(services::ServiceContainer& c, const std::string& job_id) { c.require_job(job_id); }

Json to_json(const services::RedactionPlan& plan) {
  // Each reason maps to the ids of the documents it applies to.
  const Json reasons{
      {"edited", plan.edited}, {"never_redacted", plan.never_redacted}, {"output_missing", plan.output_missing}};
  Json counts = Json::object();
  // The counts are taken from the lists themselves, so the two cannot disagree: two edited
  // documents, one never redacted and none with a missing output give 2, 1 and 0. A reason added
  // to the object above is counted without a change here.
  for (const auto& [reason, ids] : reasons.items()) counts[reason] = ids.size();
  // total is the size of document_ids and not the sum of the counts, so it stays right even if one
  // document is listed under two reasons.
  return Json{{"document_ids", plan.document_ids},
              {"total", plan.document_ids.size()},
              {"counts", counts},
              {"reasons", reasons}};
}

// The totals for pages and decisions are passed on as the service worked them out. The document
// counts are taken from the lists sent beside them, so they match those lists.
Json to_json(const services::RedactionSummary& s) {
  Json rows = Json::array();
  for (const services::RedactionSummary::Document& d : s.documents) {
    // An empty failure_phase goes out as null, so a client can test for a failure without
    // comparing strings.
    rows.push_back(Json{{"document_id", d.document_id},
                        {"filename", d.filename},
                        {"page_count", d.page_count},
                        {"status", d.status},
                        {"failure_phase", d.failure_phase.empty() ? Json(nullptr) : Json(d.failure_phase)},
                        {"has_output", d.has_output},
                        {"output_missing", d.output_missing},
                        {"accepted", d.accepted},
                        {"rejected", d.rejected},
                        {"pending", d.pending},
                        {"unconfirmed", d.unconfirmed},
                        {"categories", d.categories},
                        {"dismissed", d.dismissed},
                        {"pages_with_redactions", d.pages_with_redactions},
                        {"hidden_text_pages", d.hidden_text_pages}});
  }
  // A flat list across the documents with one entry for each page, kept beside the per-document
  // hidden_text_pages so that a page can be named without searching the rows.
  Json hidden = Json::array();
  for (const services::RedactionSummary::HiddenTextPage& h : s.hidden_text_pages) {
    hidden.push_back(Json{{"document_id", h.document_id}, {"filename", h.filename}, {"page_number", h.page_number}});
  }
  // The lists built above are moved in because they are not used again. next_run is an object of
  // its own: it tells what the coming run would touch, while the totals around it describe the
  // whole summary.
  return Json{{"job_id", s.job_id},
              {"job_status", s.job_status},
              {"total_documents", s.documents.size()},
              {"total_pages", s.total_pages},
              {"documents_with_redactions", s.documents_with_redactions},
              {"pages_with_redactions", s.pages_with_redactions},
              {"total_accepted", s.total_accepted},
              {"total_rejected", s.total_rejected},
              {"total_pending", s.total_pending},
              {"total_unconfirmed", s.total_unconfirmed},
              {"documents", std::move(rows)},
              {"hidden_text_pages", std::move(hidden)},
              {"excluded_count", s.excluded_document_ids.size()},
              {"excluded_document_ids", s.excluded_document_ids},
              {"next_run",
               {{"documents", s.next_run.document_ids.size()},
                {"document_ids", s.next_run.document_ids},
                {"redactions", s.next_run_redactions},
                {"pages_with_redactions", s.next_run_pages},
                {"documents_left_unredacted", s.documents_left_unredacted}}}};
}

// The first five names: the sentence the interface shows names no more.
Json first_names(const std::vector<std::string>& names) {
  // Seven names give the first five and two names give both. The full number goes out beside the
  // names, so a client can still say how many more there are.
  Json out = Json::array();
  for (size_t i = 0; i < names.size() && i < 5; ++i) out.push_back(names[i]);
  return out;
}

// An unset list and an empty one are different answers: unset gives null for both the count and
// the names, empty gives 0 and []. Seven stale files give a stale_count of 7 with five names.
Json to_json(const services::OutputsFolder& f) {
  return Json{{"path", f.path.string()},
              {"exists", f.exists},
              {"stale_count", f.stale ? Json(f.stale->size()) : Json(nullptr)},
              {"stale_filenames", f.stale ? first_names(*f.stale) : Json(nullptr)},
              {"ready_count", json_or_null(f.ready_count)},
              {"missing_count", f.missing ? Json(f.missing->size()) : Json(nullptr)},
              {"missing_filenames", f.missing ? first_names(*f.missing) : Json(nullptr)}};
}

// Shared by the download and the page image. Both handlers dereference job_id without a test,
// which rests on it being marked required here.
const std::vector<QueryParam> kJobQuery = {{"job_id", "string", true, "the Matter holding the output"}};

}  // namespace

void add_redaction_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);

  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/redact/preview",
                 "redaction_preview",
                 "What a Redact press would process, and why",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string& job_id = ctx.request().param("job_id");
                   // Asked first, so that an unknown Matter is not answered as one with nothing to
                   // redact.
                   require_job(*app.container(), job_id);
                   return Response::json(to_json(app.container()->redaction_service().plan_job_redaction(job_id)));
                 }});

  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/redaction-summary",
                 "redaction_summary",
                 "What would be redacted, for the confirmation dialog",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   return Response::json(
                       to_json(app.container()->redaction_service().redaction_summary(ctx.request().param("job_id"))));
                 }});

  app.add_route(
      {"POST",
       prefix + "/jobs/{job_id}/build-manifest",
       "build_manifests",
       "Freeze the boxes of every reviewed document into a manifest",
       std::nullopt,
       {},
       [&app](RouteContext& ctx) {
         const std::string& job_id = ctx.request().param("job_id");
         require_job(*app.container(), job_id);
         // The manifests are built inside the request and sent back in the answer, unlike the
         // redaction run, which is queued.
         return Response::json(
             Json{{"manifests", db::records_json(app.container()->redaction_service().build_job_manifests(job_id))}});
       }});

  app.add_route(
      {"GET",
       prefix + "/jobs/{job_id}/manifest",
       "list_manifests",
       "Every manifest of a Matter, oldest first",
       std::nullopt,
       {},
       [&app](RouteContext& ctx) {
         const std::string& job_id = ctx.request().param("job_id");
         // Tells an unknown Matter apart from one that has no manifests yet, whose answer is a
         // plain empty list.
         require_job(*app.container(), job_id);
         return Response::json(
             Json{{"manifests", db::records_json(app.container()->redaction_service().list_job_manifests(job_id))}});
       }});

  app.add_route(
      {"POST",
       prefix + "/jobs/{job_id}/apply-redaction",
       "apply_redaction",
       "Redact every reviewed document of a Matter, after the answer",
       std::nullopt,
       {},
       [&app](RouteContext& ctx) {
         const std::string job_id = ctx.request().param("job_id");
         auto container = app.container();
         // Claimed before the answer, so a run that cannot start fails in this request, where the
         // client still sees it.
         std::shared_ptr<services::MatterClaims::Claim> claim = container->redaction_service().start_run(job_id);
         // claim is not used in the body, but its capture matters: it keeps the claim alive until
         // the callback is done with the run. Without it the handler's hold on the claim would end
         // at return, before the redaction begins.
         ctx.after_response([container, job_id, claim] { container->redaction_service().run_in_background(job_id); });
         // Says that the run was accepted, not how it ended. A later failure cannot change this
         // answer, so clients have to read the Matter's state for the outcome.
         return Response::json(Json{{"job_id", job_id}, {"status", "redacting"}});
       }});

  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/outputs",
                 "list_outputs",
                 "Every output of a Matter, oldest first",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string& job_id = ctx.request().param("job_id");
                   require_job(*app.container(), job_id);
                   return Response::json(Json{
                       {"outputs", db::records_json(app.container()->redaction_service().list_job_outputs(job_id))}});
                 }});

  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/outputs-folder",
                 "outputs_folder",
                 "The folder holding a Matter's redacted files, and whether it is current",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   return Response::json(
                       to_json(app.container()->redaction_service().outputs_folder(ctx.request().param("job_id"))));
                 }});

  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/redaction-schedule",
                 "download_redaction_schedule",
                 "Every redaction with its grounds and who decided it (no redacted text), as CSV or .xlsx",
                 std::nullopt,
                 {{"format", "string", false, "csv (the default) or xlsx"}},
                 [&app](RouteContext& ctx) {
                   const std::string format = ctx.request().query_value("format").value_or("csv");
                   // Checked before the schedule is written, so a refused format costs no work.
                   // The comparison is exact: "XLSX" is refused.
                   if (format != "csv" && format != "xlsx") {
                     throw HttpError(422, Json::array({Json{{"loc", Json::array({"query", "format"})},
                                                            {"msg", "format must be csv or xlsx"},
                                                            {"type", "value_error"}}}));
                   }
                   // One call hands back the paths of both forms, whichever was asked for, and the
                   // format decides below which of them is sent.
                   const auto [csv, xlsx] =
                       app.container()->redaction_service().write_schedule(ctx.request().param("job_id"));
                   if (format == "csv") return Response::attachment(csv, "text/csv; charset=utf-8", csv.filename());
                   return Response::attachment(
                       xlsx, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", xlsx.filename());
                 }});

  app.add_route({"GET", prefix + "/outputs/{output_id}/download", "download_output", "A redacted PDF", std::nullopt,
                 kJobQuery, [&app](RouteContext& ctx) {
                   const std::string& output_id = ctx.request().param("output_id");
                   auto output =
                       app.container()->redaction_service().get_output(output_id, *ctx.request().query_value("job_id"));
                   // The output is looked up under the given Matter, so a wrong job_id can end
                   // here as well as a wrong output id.
                   if (!output) throw ValueError("Output " + output_id + " not found");
                   const std::string& file = output->file_path;
                   // The bare name is used in both the error message and the download, which keeps
                   // the folder's path out of the answer.
                   const std::string name = basename_any_platform(file);
                   // The record can outlast its file, for example when someone has moved or
                   // deleted it. A folder at that path is turned away too.
                   if (file.empty() || !std::filesystem::is_regular_file(file)) {
                     throw ValueError("Output file not found: " + name);
                   }
                   return Response::attachment(file, "application/pdf", name);
                 }});

  app.add_route({"GET", prefix + "/outputs/{output_id}/render/{page_no}", "render_output_page",
                 "One page of a redacted PDF as an image", std::nullopt, kJobQuery, [&app](RouteContext& ctx) {
                   const std::string& page_text = ctx.request().param("page_no");
                   // The path parameter is text, while the service takes the page as a number.
                   const int page_no = std::stoi(page_text);
                   // Filled in by hand rather than through attachment, so the image carries no
                   // download name and can be shown in place. The service returns the path of the
                   // image, which is sent as a file.
                   Response r;
                   r.content_type = "image/png";
                   r.file = app.container()->redaction_service().output_page_image(
                       *ctx.request().query_value("job_id"), ctx.request().param("output_id"), page_no);
                   return r;
                 }});
}

}  // namespace velloran::api
