/*
 * Registers the routes that preview, build, download and report on a Matter's disclosure pack.
 * Each handler calls the export service and writes its record out as JSON, except the download,
 * which sends the zip file itself. The build route checks the chosen folder before it calls the
 * service, so a bad folder is refused without any building. Download depends on an earlier build
 * and answers 404 until there is one. The service's own pack errors are turned into HTTP errors
 * here, with a status that differs by route.
 */
#include <string>

#include "api/api_app.h"
#include "api/route_groups.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/text.h"
#include "services/export_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// Null is allowed for the body and each field, and nothing is required, so a missing dest_dir
// passes this check. The handler refuses it afterwards with a 400 and a message meant for the
// user.
const char* kBuildPackSchema = R"({
  "type": ["object", "null"],
  "properties": {
    "cover_letter_path": {"type": ["string", "null"]},
    "readme_note": {"type": ["string", "null"]},
    "operator_name": {"type": ["string", "null"]},
    "dest_dir": {"type": ["string", "null"]}
  }
})";

// Sorts the documents into one JSON list per state, each with the details that matter for that
// state: output and page count when ready, status and reason when not, the error when failed.
// Empty lists are sent as [] and unset values as null, so every key is present in each answer.
Json preview_json(const services::ExportPreview& p) {
  Json ready = Json::array(), not_ready = Json::array(), failed = Json::array(), excluded = Json::array(),
       warnings = Json::array();
  for (const auto& d : p.ready_documents) {
    ready.push_back(Json{{"document_id", d.document_id},
                         {"filename", d.filename},
                         {"output_id", json_or_null(d.output_id)},
                         {"page_count", d.page_count}});
  }
  for (const auto& d : p.not_ready_documents) {
    not_ready.push_back(
        Json{{"document_id", d.document_id}, {"filename", d.filename}, {"status", d.status}, {"reason", d.reason}});
  }
  for (const auto& d : p.failed_documents) {
    failed.push_back(Json{
        {"document_id", d.document_id}, {"filename", d.filename}, {"error_message", json_or_null(d.error_message)}});
  }
  for (const auto& d : p.excluded_documents) {
    excluded.push_back(
        Json{{"document_id", d.document_id}, {"filename", d.filename}, {"reason", json_or_null(d.reason)}});
  }
  // Warnings are nested two deep: one entry per document, holding that document's own list of
  // warnings.
  for (const auto& d : p.conversion_warnings) {
    Json w = Json::array();
    for (const ingestion::ConversionWarning& warning : d.warnings) w.push_back(warning.to_json());
    warnings.push_back(Json{{"document_id", d.document_id}, {"filename", d.filename}, {"warnings", w}});
  }
  // ready_document_count is taken from the list itself and so cannot disagree with it.
  // coverage_acknowledgement_required is a constant true, not read from the preview, so clients
  // get it for every Matter.
  return Json{{"matter_id", p.matter_id},
              {"matter_name", json_or_null(p.matter_name)},
              {"source_mode", p.source_mode},
              {"matter_status", p.matter_status},
              {"ready_document_count", p.ready_documents.size()},
              {"ready_documents", ready},
              {"not_ready_documents", not_ready},
              {"failed_documents", failed},
              {"excluded_documents", excluded},
              {"total_documents", p.total_documents},
              {"total_redactions", p.total_redactions},
              {"conversion_warnings", warnings},
              {"exportable", p.exportable},
              {"coverage_acknowledgement_required", true},
              {"pro_pii_scanned_count", p.pro_pii_scanned_count},
              {"disclosed_document_count", p.disclosed_document_count}};
}

}  // namespace

void add_export_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);

  app.add_route({"GET",
                 prefix + "/matters/{job_id}/disclosure-pack/preview",
                 "disclosure_pack_preview",
                 "What a disclosure pack of the Matter would hold, and what stops it",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   // On this route a DisclosurePackError becomes a 404, while the build route
                   // gives the same type a 400. Other exceptions pass through untouched.
                   try {
                     return Response::json(
                         preview_json(app.container()->export_service().preview(ctx.request().param("job_id"))));
                   } catch (const services::DisclosurePackError& e) {
                     throw HttpError(404, e.what());
                   }
                 }});

  app.add_route(
      {"POST",
       prefix + "/matters/{job_id}/disclosure-pack",
       "build_disclosure_pack",
       "Build the Matter's disclosure pack and save it to a chosen folder",
       Json::parse(kBuildPackSchema),
       {},
       [&app, prefix](RouteContext& ctx) {
         // prefix is captured by value because it is a local of add_export_routes() and is needed
         // later for the download link.
         const std::string job_id = ctx.request().param("job_id");
         const Json& body = ctx.request().json;
         // Filled by position, and all four come from the same helper, so the order here must
         // follow the struct's: cover letter, readme note, operator name, folder. A swap would
         // compile.
         services::DisclosurePackOptions options{body_text(body, "cover_letter_path"), body_text(body, "readme_note"),
                                                 body_text(body, "operator_name"), body_text(body, "dest_dir")};
         if (!options.dest_dir || trim(*options.dest_dir).empty()) {
           // Covers a folder that is missing and one of blanks only: "   " trims to an empty
           // string and is refused as well.
           throw HttpError(400, "Choose a folder to save the pack to.");
         }
         // A relative folder would land wherever the process happens to run.
         if (!std::filesystem::path(expand_user(trim(*options.dest_dir))).is_absolute()) {
           // The test is made on the trimmed text after expand_user(), so "packs/may" is refused.
           // It runs before build_pack(), so a refused folder costs no build.
           throw HttpError(400, "Choose the folder to save the pack to by its full path.");
         }
         // Declared outside the try so that the answer below can use it. The try holds the build
         // alone, which keeps errors from writing the answer out of the 400 mapping.
         services::BuiltPack built;
         try {
           built = app.container()->export_service().build_pack(job_id, options);
         } catch (const services::DisclosurePackError& e) {
           throw HttpError(400, e.what());
         }
         // value() returns a copy, and binding it to a const reference keeps that copy alive to
         // the end of the handler. If redaction_summary is missing, the empty object stands in and
         // document_count comes out as 0 instead of throwing.
         const Json& summary = built.pack_dict.value("redaction_summary", Json::object());
         // download_url is a path without a host, built from the same prefix as the download
         // route; if that route's pattern changes, this string has to change with it.
         return Response::json(Json{{"matter_id", job_id},
                                    {"zip_path", built.zip_path.string()},
                                    {"bundle_sha256", built.bundle_sha256},
                                    {"document_count", summary.value("total_documents", 0)},
                                    {"warnings", built.warnings},
                                    {"download_url", prefix + "/matters/" + job_id + "/disclosure-pack/download"}});
       }});

  app.add_route({"GET",
                 prefix + "/matters/{job_id}/disclosure-pack/download",
                 "download_disclosure_pack",
                 "The last disclosure pack built for the Matter",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   // An empty optional means there is no pack to send. It must be tested before
                   // path is dereferenced for the attachment and its file name.
                   auto path = app.container()->export_service().pack_path(ctx.request().param("job_id"));
                   if (!path) throw HttpError(404, "Disclosure pack has not been built yet — POST first.");
                   return Response::attachment(*path, "application/zip", path->filename().string());
                 }});

  app.add_route({"GET",
                 prefix + "/jobs/{job_id}/export-status",
                 "export_status",
                 "Whether a disclosure pack was built, read from the files themselves",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const services::ExportStatus st =
                       app.container()->export_service().export_status(ctx.request().param("job_id"));
                   // A Matter without a pack gets an ordinary answer with exported false, unlike
                   // the download route's 404, so clients can poll this freely. The pack's own
                   // path and the delivered copy are reported separately, since one may be there
                   // without the other.
                   return Response::json(Json{{"exported", st.exported},
                                              {"path", json_or_null(st.path)},
                                              {"created_at", json_or_null(st.created_at)},
                                              {"size_bytes", json_or_null(st.size_bytes)},
                                              {"delivered_path", json_or_null(st.delivered_path)},
                                              {"delivered_present", st.delivered_present}});
                 }});
}

}  // namespace velloran::api
