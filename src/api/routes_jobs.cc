/*
 * Answers the HTTP requests that create, list, read, change and remove Matters, check their source
 * folders again, clear left-behind workspaces and list documents and pages. A handler checks its
 * input, calls the job service (renaming goes to the jobs store instead) and shapes the result
 * with row_json or a local to_json. Checks come before the call that makes or changes something,
 * so a refused request leaves nothing behind. Longer work is queued with after_response and
 * captures its own container, id and options, since the handler's locals are gone when it runs.
 */
#include "api/api_app.h"
#include "api/document_json.h"
#include "api/input_check.h"
#include "api/route_groups.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/text.h"
#include "db/record_json.h"
#include "services/job_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// Where a Matter's running work stands, or null when nothing runs.
Json work_json(const std::optional<services::WorkStep>& step) {
  // nullptr converts to a JSON null, so callers can store the result under current_work without a
  // test and the key is present for an idle Matter too.
  if (!step) return nullptr;
  return Json{{"phase", step->phase},
              {"document_id", step->document_id},
              {"filename", step->filename},
              {"detector", step->detector},
              {"step", step->step},
              {"steps", step->steps},
              {"pages_done", step->pages_done},
              {"pages", step->pages}};
}

// A Matter as creation and a read answer it: its row, then what creation
// recorded beside it, in that order.
Json to_json(const services::MatterView& v) {
  // The row's object is the base, and the keys below are added to it. One that has no value is
  // left out, not sent as null.
  Json out = db::row_json(v.matter);
  if (v.excluded_files) out["excluded_files"] = *v.excluded_files;
  if (v.conversion_summary) out["conversion_summary"] = *v.conversion_summary;
  // no_documents is sent only as true. A reader has to take a missing key as false.
  if (v.no_documents_reason) {
    out["no_documents"] = true;
    out["no_documents_reason"] = *v.no_documents_reason;
  }
  return out;
}

// Sent with the 400 that creation answers when source_path is not absolute.
constexpr std::string_view kFullPathNeeded =
    "Give the folder's full path, for example /home/you/Documents/Request 2024-031.";

// Subject and detection policy are held here to being an object or null, and the received date to
// being a string or null. Their contents are checked in the handler, which can name the field at
// fault. The three required fields are read there without a default, so dropping one from the
// required list would break those reads.
const char* kCreateJobSchema = R"({
  "type": "object",
  "required": ["job_type", "source_mode", "source_path"],
  "properties": {
    "job_type": {"type": "string", "enum": ["redaction"]},
    "source_mode": {"type": "string", "enum": ["local_folder", "gdrive", "single_file", "handoff_bundle"]},
    "source_path": {"type": "string"},
    "review_mode": {"type": "string", "enum": ["all_pages", "detections_only", "auto_accept"]},
    "detection_policy": {"type": ["object", "null"]},
    "matter_name": {"type": ["string", "null"]},
    "matter_description": {"type": ["string", "null"]},
    "subject": {"type": ["object", "null"]},
    "received_date": {"type": ["string", "null"]},
    "run_in_background": {"type": "boolean"},
    "detect_after_creation": {
      "type": ["object", "null"],
      "properties": {
        "detect_signatures": {"type": "boolean"},
        "detect_pii": {"type": "boolean"},
        "detect_credentials": {"type": "boolean"}
      }
    }
  }
})";

// Neither field is required, so an empty object passes and the update is called with whatever
// body_text gives for two missing fields.
const char* kUpdateJobSchema = R"({
  "type": "object",
  "properties": {
    "matter_name": {"type": ["string", "null"]},
    "matter_description": {"type": ["string", "null"]}
  }
})";

// archived is required because the handler reads it as a boolean with no default: one route both
// archives and restores, and a missing value could mean either.
const char* kArchiveJobSchema = R"({
  "type": "object",
  "required": ["archived"],
  "properties": {"archived": {"type": "boolean"}}
})";

// The data subject sent in a body; a field not of its shape is answered 422
// naming it, before anything is made.
engine::DataSubject subject_from_body(const Json& object) {
  // Used by creation and by the subject's own PUT route, so a bad field gets the same answer from
  // both.
  try {
    return engine::DataSubject::from_json(object);
  } catch (const engine::SubjectFieldError& e) {
    // Thrown rather than returned, so callers need no error branch. The last part of loc is the
    // field the parser named: for a field called name it reads body, subject, name.
    throw HttpError(
        422, Json::array({Json{
                 {"loc", Json::array({"body", "subject", e.field()})}, {"msg", e.what()}, {"type", "value_error"}}}));
  }
}

}  // namespace

// The handlers hold app by reference and ask it for the container on each request, so app must
// outlive the routes added here.
void add_job_routes(ApiApp& app) {
  const std::string prefix = std::string(kRoutePrefix) + "/jobs";

  app.add_route({"POST",
                 prefix,
                 "create_job",
                 "Create a Matter from a folder",
                 Json::parse(kCreateJobSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   // The path, the policy, the date and the subject are checked in that order,
                   // ahead of the service calls at the end that make the Matter. Keep new checks
                   // above those calls, or a refused request could leave a half-made Matter.
                   const Json& body = ctx.request().json;
                   services::NewFolderMatter request;
                   // The request keeps the text as it was sent. The trimmed and expanded form
                   // below serves the test and is then dropped.
                   request.source_path = body["source_path"].get<std::string>();
                   // A relative folder would be read from wherever the process happens to run.
                   if (!std::filesystem::path(expand_user(trim(request.source_path))).is_absolute()) {
                     throw HttpError(400, std::string(kFullPathNeeded));
                   }
                   request.job_type = body["job_type"].get<std::string>();
                   // The default applies when the key is absent; the schema already refuses null
                   // and any mode it does not list.
                   request.review_mode = body.value("review_mode", std::string("all_pages"));
                   // An empty policy counts as none.
                   if (body.contains("detection_policy") && body["detection_policy"].is_object() &&
                       !body["detection_policy"].empty()) {
                     // A policy is checked whole before anything is made: a
                     // field we do not know or a value out of range would
                     // otherwise surface only when detection runs.
                     try {
                       // The parsed policy is thrown away: the call is made for the exception it
                       // raises on bad input.
                       engine::DetectionPolicy::from_json(body["detection_policy"]);
                     } catch (const ValueError& e) {
                       // loc points at the policy as a whole, so the detail of what was wrong is
                       // in msg alone.
                       return Response::error(422, Json::array({Json{{"loc", Json::array({"body", "detection_policy"})},
                                                                     {"msg", e.what()},
                                                                     {"type", "value_error"}}}));
                     }
                     // Stored as sent, not in its parsed form, so the request holds just the
                     // fields the client gave.
                     request.detection_policy = body["detection_policy"];
                   }
                   request.matter_name = body_text(body, "matter_name");
                   request.matter_description = body_text(body, "matter_description");
                   // A date that was not given skips the check and leaves received_date unset.
                   if (const std::optional<std::string> received = body_text(body, "received_date")) {
                     // The schema accepts any string, so text such as "last week" has to be
                     // stopped here.
                     if (!is_calendar_date(*received)) {
                       return Response::error(
                           422, Json::array({Json{{"loc", Json::array({"body", "received_date"})},
                                                  {"msg", "The day the request was received, as YYYY-MM-DD."},
                                                  {"type", "value_error"}}}));
                     }
                     request.received_date = *received;
                   }
                   // A null or missing subject leaves the request without one. An empty object is
                   // still parsed, unlike an empty detection policy, which counts as none.
                   if (body.contains("subject") && body["subject"].is_object()) {
                     request.subject = subject_from_body(body["subject"]);
                   }
                   const std::string mode = body["source_mode"].get<std::string>();
                   auto container = app.container();
                   services::JobService& jobs = container->job_service();
                   // Stays empty when the body has no such object or sends null. An empty object
                   // {} does count as given, and the service receives it to decide what it asks
                   // for.
                   std::optional<Json> detect;
                   if (body.contains("detect_after_creation") && body["detect_after_creation"].is_object()) {
                     detect = body["detect_after_creation"];
                   }
                   // Both conditions must hold. A single_file request with run_in_background set
                   // still goes through create_job below, and its answer waits for that call to
                   // finish.
                   if (body.value("run_in_background", false) && mode == "local_folder") {
                     // Creation is split in two: this half gives the row to answer with and a
                     // survey, and the second half takes that survey up after the answer.
                     auto [row, survey] = jobs.begin_folder_matter(request);
                     std::string job_id = row.job_id;
                     // The survey is moved, since the answer does not need it, while row stays
                     // whole because it is read just below. The detection choice travels along, so
                     // the second half can act on it once the folder is in.
                     ctx.after_response([container, job_id, survey = std::move(survey), detect] {
                       container->job_service().finish_folder_matter(job_id, survey, detect);
                     });
                     // The bare row is sent here. The excluded files and the conversion summary,
                     // which the other path can add through to_json, are not at hand yet.
                     return Response::json(db::row_json(row));
                   }
                   services::MatterView created = jobs.create_job(request, mode);
                   // The callback dereferences detect, so this call must answer true only when
                   // detect holds a value. On false nothing is queued and the new Matter is
                   // answered as it is.
                   if (jobs.begin_detection_after_creation(created, detect)) {
                     std::string job_id = created.matter.job_id;
                     ctx.after_response([container, job_id, detect] {
                       container->job_service().run_detection_after_creation(job_id, *detect);
                     });
                   }
                   return Response::json(to_json(created));
                 }});

  app.add_route({"GET",
                 prefix,
                 "list_jobs",
                 "Matters, newest first",
                 std::nullopt,
                 {{"status", "string", false, ""},
                  {"archived", "boolean", false, "default false"},
                  {"limit", "integer", false, "default 50"},
                  {"offset", "integer", false, "default 0"}},
                 [&app](RouteContext& ctx) {
                   const Request& r = ctx.request();
                   // An absent status is passed on as an empty optional, which is different from
                   // an empty string.
                   auto status = r.query_value("status");
                   bool archived = query_flag(r, "archived");
                   // Query values arrive as text. The fallbacks here repeat the defaults given in
                   // the route's parameter list, so the two must be changed together.
                   int64_t limit = std::stoll(r.query_value("limit").value_or("50"));
                   int64_t offset = std::stoll(r.query_value("offset").value_or("0"));
                   auto container = app.container();
                   services::JobService& jobs = container->job_service();
                   Json list = Json::array();
                   // Work and review progress are asked for row by row, so a listing of 50 Matters
                   // makes 50 calls of each. Anything slow added to either is multiplied by the
                   // limit.
                   for (const db::MatterRecord& row : jobs.list_jobs(status, archived, limit, offset)) {
                     Json entry = db::row_json(row);
                     entry["current_work"] = work_json(jobs.current_work(row.job_id));
                     const services::JobService::ReviewProgress progress = jobs.review_progress(row.job_id);
                     entry["pages_done"] = progress.pages_done;
                     entry["pages_in_review"] = progress.pages;
                     list.push_back(std::move(entry));
                   }
                   Json body = Json::object();
                   body["jobs"] = std::move(list);
                   // Counted with the same status and archived filter as the rows but without
                   // limit and offset. With 120 matching Matters, offset 100 and limit 50 give 20
                   // rows and a total of 120. The filters must stay alike, or clients would page
                   // wrongly.
                   body["total"] = jobs.count_jobs(status, archived);
                   return Response::json(body);
                 }});

  app.add_route({"GET", prefix + "/{job_id}", "get_job", "One Matter", std::nullopt, {}, [&app](RouteContext& ctx) {
                   const std::string& id = ctx.request().param("job_id");
                   services::JobService& jobs = app.container()->job_service();
                   auto job = jobs.get_job(id);
                   // Thrown as a plain ValueError, so the status the client sees is chosen by
                   // whoever catches it and not here.
                   if (!job) throw ValueError("Job " + id + " not found");
                   // The same shape as the answer to creation, with current_work added, so a
                   // client can read both with the same code.
                   Json body = to_json(*job);
                   body["current_work"] = work_json(jobs.current_work(id));
                   return Response::json(body);
                 }});

  app.add_route({"GET",
                 prefix + "/{job_id}/subject",
                 "get_job_subject",
                 "Whose request the Matter answers: the data subject",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string& id = ctx.request().param("job_id");
                   auto subject = app.container()->job_service().subject(id);
                   // This 404 is for a Matter without a subject, so a client can tell "none
                   // recorded" from a subject with empty fields.
                   if (!subject) throw HttpError(404, "Matter " + id + " has no data subject recorded");
                   return Response::json(subject->to_json());
                 }});

  app.add_route({"PUT",
                 prefix + "/{job_id}/subject",
                 "set_job_subject",
                 "Record or replace the data subject (the next detection re-marks undecided boxes)",
                 Json::parse(R"({"type": "object"})"),
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string& id = ctx.request().param("job_id");
                   // Parsed before anything is stored: the schema asks for no more than an object,
                   // and a body the parser refuses must leave the recorded subject as it was.
                   const engine::DataSubject subject = subject_from_body(ctx.request().json);
                   app.container()->job_service().set_subject(id, subject);
                   // Answers the parsed subject and not the body, so the client sees how its input
                   // was understood.
                   return Response::json(subject.to_json());
                 }});

  app.add_route({"PATCH",
                 prefix + "/{job_id}",
                 "update_job",
                 "Rename a Matter",
                 Json::parse(kUpdateJobSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string& id = ctx.request().param("job_id");
                   const Json& body = ctx.request().json;
                   auto container = app.container();
                   // The two texts are handed over as optionals, so the store can tell a field
                   // without a value from one with text. No row back means that no Matter has this
                   // id.
                   auto row = container->jobs().update_matter(id, body_text(body, "matter_name"),
                                                              body_text(body, "matter_description"));
                   if (!row) throw ValueError("Job " + id + " not found");
                   return Response::json(db::row_json(*row));
                 }});

  app.add_route({"DELETE",
                 prefix + "/{job_id}",
                 "delete_job",
                 "Delete a Matter (its workspace goes to the trash)",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const std::string& id = ctx.request().param("job_id");
                   // The service answers with a word. "stopping" means the deletion is not done
                   // yet, which is why this branch sends 202 with the id and not the 204 below.
                   if (app.container()->job_service().delete_job(id) == "stopping") {
                     return Response::json(Json{{"status", "stopping"}, {"job_id", id}}, 202);
                   }
                   // Built by hand because a 204 has no body: the content type is cleared so that
                   // the answer does not announce one.
                   Response none;
                   none.status = 204;
                   none.content_type.clear();
                   return none;
                 }});

  app.add_route({"PATCH",
                 prefix + "/{job_id}/archive",
                 "archive_job",
                 "Archive or restore a Matter",
                 Json::parse(kArchiveJobSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   bool archived = ctx.request().json["archived"].get<bool>();
                   app.container()->job_service().archive_job(ctx.request().param("job_id"), archived);
                   // The flag is sent back so that the client knows which of the two directions
                   // was carried out.
                   return Response::json(Json{{"status", "ok"}, {"archived", archived}});
                 }});
}

namespace {

Json to_json(const services::JobService::Reimport& r) {
  // Two shapes share this answer, told apart by ok. A missing folder is an expected outcome and
  // not an error status: it carries the folder, a message to show and added as 0, and leaves out
  // the other counts.
  if (r.missing_folder) {
    return Json{{"ok", false},
                {"reason", "folder_missing"},
                {"folder", *r.missing_folder},
                {"message", r.message},
                {"added", 0}};
  }
  // needs_detection is derived here from added(): 3 new documents give true and 0 give false, even
  // when the check cleared a failure.
  return Json{{"ok", true},
              {"added", r.added()},
              {"added_pdfs", r.added_pdfs},
              {"added_converted", r.added_converted},
              {"still_failed", r.still_failed},
              {"excluded_total", r.excluded_total},
              {"missing_now", r.missing_now},
              {"name_matched_only", r.name_matched_only},
              {"needs_detection", r.added() > 0},
              {"cleared_failure", r.cleared_failure},
              {"document_count", r.document_count},
              {"page_count", r.page_count}};
}

}  // namespace

// Two routes work on one Matter's folder and two on workspaces that no Matter uses. The ids listed
// by left-behind are what the trash route takes, so a client calls them in that order.
void add_matter_folder_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  app.add_route({"POST",
                 prefix + "/matters/{job_id}/reimport",
                 "reimport_source_folder",
                 "Check the Matter's source folder again and add what is missing",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   // The check runs inside the request, with nothing queued for later, so the
                   // client waits and gets the final counts.
                   return Response::json(
                       to_json(app.container()->job_service().reimport_source_folder(ctx.request().param("job_id"))));
                 }});
  app.add_route({"POST",
                 prefix + "/matters/{job_id}/excluded-files/export",
                 "export_excluded_files",
                 "Write the list of files left out to the Matter's Documents folder",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   const services::JobService::ExcludedList list =
                       app.container()->job_service().export_excluded_files_csv(ctx.request().param("job_id"));
                   // With nothing left out there is no file to point to, so path is absent and the
                   // client has to look at written first.
                   if (!list.written) {
                     return Response::json(Json{{"written", false}, {"reason", "nothing was left out"}, {"count", 0}});
                   }
                   return Response::json(Json{{"written", true},
                                              {"path", list.path},
                                              {"count", list.count},
                                              {"truncated", list.truncated},
                                              {"total", list.total}});
                 }});
  app.add_route(
      {"GET",
       prefix + "/workspaces/left-behind",
       "left_behind_workspaces",
       "Workspace folders no Matter uses",
       std::nullopt,
       {},
       [&app](RouteContext&) {
         // Started as an array so that finding nothing answers [] and not null.
         Json found = Json::array();
         int64_t total = 0;
         for (const services::JobService::LeftBehind& w :
              app.container()->job_service().find_left_behind_workspaces()) {
           // The sum is built in the same pass as the list, so the two agree: folders of 1000 and
           // 500 bytes give a count of 2 and 1500 in total.
           total += w.bytes;
           found.push_back(Json{
               {"id", w.id}, {"bytes", w.bytes}, {"files", w.files}, {"modified_at", json_or_null(w.modified_at)}});
         }
         return Response::json(Json{{"count", found.size()}, {"total_bytes", total}, {"workspaces", found}});
       }});
  app.add_route({"POST",
                 prefix + "/workspaces/left-behind/trash",
                 "trash_left_behind_workspaces",
                 "Move left-behind workspaces to the trash",
                 Json::parse(R"({"type": "object", "required": ["ids"],
                                 "properties": {"ids": {"type": "array", "items": {"type": "string"}}}})"),
                 {},
                 [&app](RouteContext& ctx) {
                   // The ids are passed on as sent, without a look here at whether they are still
                   // left behind. The service returns the ones it did not take under skipped.
                   auto ids = ctx.request().json["ids"].get<std::vector<std::string>>();
                   const services::JobService::Trashed done =
                       app.container()->job_service().trash_left_behind_workspaces(ids);
                   Json skipped = Json::array();
                   // A skipped id does not fail the request. The answer can hold trashed and
                   // skipped ids side by side, each skipped one with its reason, so a client must
                   // read both lists.
                   for (const auto& [id, reason] : done.skipped)
                     skipped.push_back(Json{{"id", id}, {"reason", reason}});
                   return Response::json(Json{{"trashed", done.trashed}, {"skipped", skipped}});
                 }});
}

// The most rows one window of the documents list holds.
constexpr int64_t kDocumentWindow = 1000;

// Also holds the route that cancels a Matter. The routes under /documents are not nested below a
// Matter, so they take its id as a required query parameter.
void add_document_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);

  app.add_route(
      {"GET",
       prefix + "/jobs/{job_id}/documents",
       "list_job_documents",
       "A Matter's documents with their progress and file checks",
       std::nullopt,
       {{"offset", "integer", false, "the first row wanted, from 0; asks for a window of rows"},
        {"limit", "integer", false, "at most this many rows (1 to 1000); asks for a window of rows"}},
       [&app](RouteContext& ctx) {
         const Request& r = ctx.request();
         const std::string job_id = r.param("job_id");
         services::JobService& jobs = app.container()->job_service();
         const std::optional<std::string> offset = r.query_value("offset"), limit = r.query_value("limit");
         // With neither parameter the whole list is sent, without total, offset or limit. Either
         // one alone is enough to ask for a window, and the other then gets its default.
         if (!offset && !limit) return Response::json(Json{{"documents", document_views(jobs.documents(job_id))}});
         // A window of rows: the first screenful of a large Matter
         // costs what its rows cost, and says how many there are.
         db::ListWindow window{offset ? std::stoll(*offset) : 0, limit ? std::stoll(*limit) : kDocumentWindow};
         // Throws, so the lines after a call to it run with a good value and need no else. The
         // answer has the same loc, msg and type shape as the refusals in creation.
         const auto refuse = [](const char* field, const std::string& msg) {
           throw HttpError(
               422, Json::array({Json{{"loc", Json::array({"query", field})}, {"msg", msg}, {"type", "value_error"}}}));
         };
         // Both bounds are tested before the service is called. Offset 0 is the first row and is
         // accepted.
         if (window.offset < 0) refuse("offset", "offset must be 0 or more");
         // The optional limit was filled just above, so reading it is sound. 1 and 1000 pass, 0
         // and 1001 are refused. The parameter's description spells out the same range and must be
         // changed along with the constant.
         if (*window.limit < 1 || *window.limit > kDocumentWindow)
           refuse("limit", "limit must be from 1 to " + std::to_string(kDocumentWindow));
         Json body{{"documents", document_views(jobs.documents(job_id, window))}};
         // Counts the Matter's documents and not the rows of the window: offset 100 and limit 50
         // on 120 documents give 20 rows and a total of 120.
         body["total"] = jobs.document_count(job_id);
         // The offset and limit that were applied are sent back, so a client that gave just one of
         // them learns the other: limit 50 alone answers offset 0.
         body["offset"] = window.offset;
         body["limit"] = *window.limit;
         return Response::json(body);
       }});

  app.add_route({"GET",
                 prefix + "/documents/{document_id}",
                 "get_document",
                 "One document",
                 std::nullopt,
                 {{"job_id", "string", true, "the Matter holding the document"}},
                 [&app](RouteContext& ctx) {
                   const std::string& id = ctx.request().param("document_id");
                   // job_id is dereferenced without a test because the route declares it required.
                   // Making it optional there would need a check here.
                   auto doc = app.container()->job_service().get_document(id, *ctx.request().query_value("job_id"));
                   if (!doc) throw ValueError("Document " + id + " not found");
                   return Response::json(db::row_json(*doc));
                 }});

  app.add_route({"GET",
                 prefix + "/documents/{document_id}/pages",
                 "list_document_pages",
                 "A document's pages, each marked when edited since its last redaction",
                 std::nullopt,
                 {{"job_id", "string", true, "the Matter holding the document"}},
                 [&app](RouteContext& ctx) {
                   Json pages = Json::array();
                   // The required job_id is dereferenced here as well, so the same rule holds.
                   for (const services::JobService::PageListing& p : app.container()->job_service().get_document_pages(
                            ctx.request().param("document_id"), *ctx.request().query_value("job_id"))) {
                     // The two marks are not part of the page's row; they come beside it in the
                     // listing and are added to its object under their own keys.
                     Json view = db::row_json(p.page);
                     view["edited_since_redaction"] = p.edited_since_redaction;
                     view["unconfirmed"] = p.unconfirmed;
                     pages.push_back(std::move(view));
                   }
                   return Response::json(Json{{"pages", std::move(pages)}});
                 }});

  app.add_route({"POST",
                 prefix + "/jobs/{job_id}/cancel",
                 "cancel_job",
                 "Cancel a Matter",
                 std::nullopt,
                 {},
                 [&app](RouteContext& ctx) {
                   // The answer is the row that cancel_job returns, so the client sees the Matter
                   // as the call left it without a second read.
                   return Response::json(
                       db::row_json(app.container()->job_service().cancel_job(ctx.request().param("job_id"))));
                 }});
}

}  // namespace velloran::api
