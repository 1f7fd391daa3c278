// JobService, deletion: a Matter's rows, workspace and deliverables, and the
// workspaces earlier deletions left behind.
#include "services/job_service.h"

#include <sys/stat.h>

#include "common/clock.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/trash.h"
#include "db/schema.h"
#include "services/documents_folder.h"
#include "services/matter_store.h"

namespace velloran::services {

namespace fs = std::filesystem;
namespace {

// Accepts exactly 32 lowercase hex digits. A name such as ".." or one holding a slash fails, so an
// id that passes names a direct child of the workspace root once it is joined to it.
bool is_workspace_id(const std::string& name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// To the trash, else deleted outright, else left behind (found and offered later).
void discard_workspace(const fs::path& folder) {
  std::string error;
  if (move_to_trash(folder, &error)) {
    log::info("job.workspace_trashed", {{"folder", folder.filename().string()}});
    return;
  }
  log::warning("job.workspace_trash_failed", {{"folder", folder.filename().string()}, {"error", error}});
  std::error_code ec;
  fs::remove_all(folder, ec);
  // Removal counts as done only when no error was reported and the folder is really gone; a
  // half-emptied folder falls through to the last warning.
  if (!ec && !fs::exists(folder, ec)) {
    log::info("job.workspace_removed", {{"folder", folder.filename().string()}});
    return;
  }
  log::warning("job.workspace_left_behind", {{"folder", folder.filename().string()}});
}

// Only the files this Matter named are touched: a folder shared by two
// Matters of one name keeps the other Matter's files.
void clean_documents_folder(const fs::path& root, const std::string& job_id, const std::optional<std::string>& name,
                            std::set<std::string> files) {
  // A failure in here is logged and goes no further, so trouble in the documents folder does not
  // stop the rest of the Matter's deletion.
  try {
    fs::path folder = matter_documents_folder(root, job_id, name);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    for (const std::string& file : files) {
      if (fs::exists(folder / file, ec)) trash_or_delete(folder / file);
    }
    // Counts what remains after the named files have gone, the marker aside. A folder with the
    // marker and two named files ends at 0 and is removed whole; one extra file of the operator's
    // makes it 1 and the folder stays. A named file that could not be removed also keeps it.
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename() != kMatterMarker) ++left;
    }
    if (left == 0) {
      if (!move_to_trash(folder)) fs::remove_all(folder, ec);
    } else {
      // In a folder that stays, the marker goes only if it names this Matter; another Matter's
      // claim on the folder is left standing.
      if (folder_owner(folder) == job_id) fs::remove(folder / kMatterMarker, ec);
      log::info("job.documents_folder_kept", {{"files_left", left}});
    }
  } catch (const std::exception& e) {
    log::warning("job.documents_folder_clean_failed", {{"error", e.what()}});
  }
}

}  // namespace

// Deletes in a fixed order: collect the workspaces, read the deliverable names, let go of the
// database, discard the folders, then drop the registry row. While the Matter is still being
// created the call just asks that work to stop and returns "stopping", with nothing deleted.
std::string JobService::delete_job(const std::string& job_id) {
  std::optional<db::MatterRecord> row = store_.require_job(job_id);
  if (request_stop(job_id)) {
    log::info("job.delete_stops_creation", {{"job_id", job_id}});
    return "stopping";
  }
  // The Matter's workspaces: a restored Matter's stored folder, then the default one.
  std::vector<fs::path> workspaces;
  std::error_code ec;
  if (auto stored = row->workspace_path; stored && !stored->empty()) {
    workspaces.push_back(expand_user(*stored));
  }
  fs::path standard = store_.workspace_root() / job_id;
  // Compares resolved paths, so a stored folder that is the default one spelled differently is not
  // listed twice.
  if (workspaces.empty() || fs::weakly_canonical(workspaces[0], ec) != fs::weakly_canonical(standard, ec)) {
    workspaces.push_back(standard);
  }
  std::erase_if(workspaces, [](const fs::path& p) {
    std::error_code e;
    return !fs::exists(p, e);
  });

  // The names of the deliverables it wrote, read only when its database is there.
  std::set<std::string> deliverables;
  // One unreadable database is enough to turn this false, and the documents folder is then left
  // untouched, because an incomplete list of names could not tell this Matter's files from others.
  bool names_known = true;
  for (const fs::path& ws : workspaces) {
    if (!fs::exists(ws / "matter.db", ec)) continue;
    try {
      // The names must be read now, since the database goes away with its workspace below.
      auto conn = db::deferrable(db::get_connection((ws / "matter.db").string()));
      db::OutputRepository outputs(*conn);
      // Only the file name is kept, because the files are looked for in the documents folder and
      // not at the recorded path.
      for (const db::OutputRecord& r : outputs.list_by_job(job_id))
        deliverables.insert(basename_any_platform(r.file_path));
      conn->close();
    } catch (const std::exception& e) {
      names_known = false;
      log::warning("job.delete.deliverable_names_unavailable", {{"job_id", job_id}, {"error", e.what()}});
    }
  }
  store_.retire_matter(job_id);
  // The store closes the Matter's database before the folder holding it is moved or deleted.
  store_.close_matter(job_id);
  for (const fs::path& ws : workspaces) discard_workspace(ws);
  if (names_known) clean_documents_folder(store_.documents_root(), job_id, row->matter_name, deliverables);
  // The row goes after the folders. If the process ended in between, the Matter would still be
  // listed and could be deleted again.
  store_.jobs().remove(job_id);
  {
    // The summaries are shared between threads and change only under this lock here.
    std::lock_guard<std::mutex> lock(registry_mu_);
    summaries_.erase(job_id);
  }
  log::info("job.deleted", {{"job_id", job_id}});
  return "deleted";
}

// Gathers both ids and folder paths, because a Matter may keep its workspace in a folder not named
// after its id. None means the answer is unknown, and both callers then leave the folders alone.
std::optional<std::pair<std::set<std::string>, std::set<std::string>>> JobService::workspaces_in_use() {
  std::set<std::string> ids, paths;
  for (const auto& [id, path] : store_.jobs().ids_and_workspaces()) {
    ids.insert(id);
    if (path && !path->empty()) paths.insert(normalised_path(*path));
  }
  // An older single-database installation kept its Matters in app.db beside the workspace root.
  fs::path legacy = store_.workspace_root().parent_path() / "app.db";
  std::error_code ec;
  if (fs::exists(legacy, ec)) {
    try {
      for (const auto& [id, path] : db::legacy_ids_and_workspaces(legacy)) {
        ids.insert(id);
        if (path && !path->empty()) paths.insert(normalised_path(*path));
      }
    } catch (const std::exception& e) {
      log::warning("workspace.legacy_app_db_unreadable", {{"error", e.what()}});
      return std::nullopt;
    }
  }
  return std::make_pair(ids, paths);
}

std::vector<JobService::LeftBehind> JobService::find_left_behind_workspaces() {
  auto in_use = workspaces_in_use();
  std::vector<LeftBehind> found;
  std::error_code ec;
  if (in_use) {
    for (const auto& entry : fs::directory_iterator(store_.workspace_root(), ec)) {
      const std::string id = entry.path().filename().string();
      std::error_code e;
      // The link itself is examined, not its target, so a symbolic link to a folder is not offered
      // for removal.
      if (entry.symlink_status(e).type() != fs::file_type::directory || !is_workspace_id(id)) continue;
      if (in_use->first.count(id) || in_use->second.count(normalised_path(entry.path().string()))) continue;
      int64_t bytes = 0, files = 0;
      // Links are not counted, and an error ends the walk, leaving the figures summed up to that
      // point.
      for (fs::recursive_directory_iterator it(entry.path(), fs::directory_options::skip_permission_denied, e), end;
           !e && it != end; it.increment(e)) {
        std::error_code fe;
        if (it->symlink_status(fe).type() == fs::file_type::regular) {
          bytes += static_cast<int64_t>(it->file_size(fe));
          ++files;
        }
      }
      LeftBehind left{id, bytes, files, std::nullopt};
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0) {
        left.modified_at = format_iso_micros(static_cast<int64_t>(st.st_mtime) * 1000000);  // whole seconds
      }
      found.push_back(std::move(left));
    }
  }
  // Newest first; those whose time cannot be read last.
  std::stable_sort(found.begin(), found.end(), [](const LeftBehind& a, const LeftBehind& b) {
    // The times share one fixed text format, so comparing the strings compares the times. Two
    // entries without a time rank equal and keep their order.
    return a.modified_at && (!b.modified_at || *a.modified_at > *b.modified_at);
  });
  return found;
}

JobService::Trashed JobService::trash_left_behind_workspaces(const std::vector<std::string>& ids) {
  // Usage is looked up again instead of relying on the list shown earlier, as a Matter may have
  // come to use a folder since.
  auto in_use = workspaces_in_use();
  Trashed out;
  std::vector<std::string>& trashed = out.trashed;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // A repeated id is passed over silently, so an id appears once across the trashed and skipped
    // lists.
    if (!seen.insert(id).second) continue;
    auto skip = [&](const char* reason) { out.skipped.emplace_back(id, reason); };
    if (!in_use) {
      skip("could not be checked");
      continue;
    }
    if (!is_workspace_id(id)) {
      skip("not a workspace");
      continue;
    }
    fs::path folder = store_.workspace_root() / id;
    if (in_use->first.count(id) || in_use->second.count(normalised_path(folder.string()))) {
      skip("a Matter uses it");
      continue;
    }
    std::error_code ec;
    // A plain file or a link with this name is also reported as gone, since only a real directory
    // counts as a workspace.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) {
      skip("already gone");
      continue;
    }
    if (trash_or_delete(folder)) {
      trashed.push_back(id);
    } else {
      log::warning("workspace.left_behind_trash_failed", {{"id", id}});
      skip("could not be moved");
    }
  }
  log::info("workspace.left_behind_trashed", {{"trashed", trashed.size()}, {"skipped", out.skipped.size()}});
  return out;
}

}  // namespace velloran::services
