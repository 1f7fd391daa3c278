// Backups: a Matter written to an archive in a folder the operator chooses,
// an archive's manifest checked before restoring, and an archive restored
// as a new Matter. An archive refused as unreadable answers 400 with its
// sentence.
#include <filesystem>

#include "api/api_app.h"
#include "api/route_groups.h"
#include "common/env.h"
#include "common/text.h"
#include "services/backup_service.h"
#include "services/service_container.h"

namespace velloran::api {

namespace {

// dest_dir is the one field a request must carry. include_source takes true or false but not null,
// so the handler can read it with a plain default.
const char* kCreateSchema = R"({
  "type": "object",
  "required": ["dest_dir"],
  "properties": {"dest_dir": {"type": "string"}, "include_source": {"type": "boolean"}}
})";

const char* kInspectSchema = R"({
  "type": "object",
  "required": ["zip_path"],
  "properties": {"zip_path": {"type": "string"}}
})";

// matter_name may be left out or sent as null, unlike zip_path, which the handler reads without
// looking whether it is there.
const char* kRestoreSchema = R"({
  "type": "object",
  "required": ["zip_path"],
  "properties": {"zip_path": {"type": "string"}, "matter_name": {"type": ["string", "null"]}}
})";

constexpr std::string_view kFolderPathNeeded = "Give the folder's full path, for example /home/you/Documents/Backups.";
constexpr std::string_view kArchivePathNeeded =
    "Give the backup file's full path, for example /home/you/Documents/Backups/smith-sar.orvbackup.";

// A path from the body, `~` expanded; a relative one would be read from
// wherever the process happens to run.
std::filesystem::path full_path(const Json& body, const char* key, std::string_view refusal) {
  // Spaces go first, so that " ~/Backups " begins with ~ by the time it is expanded, and the
  // expanded text is what gets tested. body[key] is read unchecked, so key has to be one the
  // route's schema requires as a string.
  std::filesystem::path path(expand_user(trim(body[key].get<std::string>())));
  // "Backups/old" stops here, while "~/Backups" has become a path under the home folder and
  // passes.
  if (!path.is_absolute()) throw HttpError(400, std::string(refusal));
  return path;
}

}  // namespace

// The handlers keep a reference to app, so app must outlive the route table. The container is
// asked for when a request comes in, not while the routes are being added.
void add_backup_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  app.add_route({"POST",
                 prefix + "/matters/{job_id}/backup",
                 "create_backup",
                 "Back a Matter up to an archive in a folder",
                 Json::parse(kCreateSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   const Json& body = ctx.request().json;
                   const std::string job_id = ctx.request().param("job_id");
                   const auto dest = full_path(body, "dest_dir", kFolderPathNeeded);
                   // Leaving include_source out counts as true. Unlike the two routes below,
                   // nothing is caught here: what create_backup throws leaves the handler.
                   const backup::BackupSummary s = app.container()->backup_service().create_backup(
                       job_id, dest, body.value("include_source", true));
                   // The values other than matter_id come from the summary, so the answer tells
                   // what create_backup reports rather than what was asked. path is the whole path
                   // and filename its last part: /home/you/Backups/a.orvbackup gives a.orvbackup.
                   return Response::json(Json{{"matter_id", job_id},
                                              {"path", s.path.string()},
                                              {"filename", s.path.filename().string()},
                                              {"byte_size", s.byte_size},
                                              {"sha256", s.sha256_of_zip},
                                              {"artifact_count", s.artifact_count},
                                              {"decision_count", s.decision_count},
                                              {"bundle_count", s.bundle_count},
                                              {"include_source", s.include_source},
                                              {"schema_version", s.schema_version},
                                              {"duration_ms", s.duration_ms},
                                              {"sources_not_copied", s.sources_not_copied}});
                 }});

  app.add_route({"POST",
                 prefix + "/backup/inspect",
                 "inspect_backup",
                 "Check a backup archive's manifest, writing nothing",
                 Json::parse(kInspectSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   // Resolved before the try, so a relative path is refused with its own sentence
                   // before the archive is touched.
                   const auto path = full_path(ctx.request().json, "zip_path", kArchivePathNeeded);
                   try {
                     return Response::json(Json{{"manifest", app.container()->backup_service().inspect(path)}});
                   } catch (const backup::BackupReadError& e) {
                     // Just BackupReadError becomes a 400 here; other exceptions pass on to
                     // whoever called the handler.
                     return Response::error(400, e.what());
                   }
                 }});

  app.add_route({"POST",
                 prefix + "/backup/restore",
                 "restore_backup",
                 "Restore a backup archive as a new Matter",
                 Json::parse(kRestoreSchema),
                 {},
                 [&app](RouteContext& ctx) {
                   const Json& body = ctx.request().json;
                   const auto path = full_path(body, "zip_path", kArchivePathNeeded);
                   try {
                     // The name is handed over as body_text gives it, so settling on one when the
                     // request has none is left to restore.
                     return Response::json(
                         app.container()->backup_service().restore(path, body_text(body, "matter_name")).to_json());
                   } catch (const backup::BackupReadError& e) {
                     return Response::error(400, e.what());
                   }
                 }});
}

}  // namespace velloran::api
