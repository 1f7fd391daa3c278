/*
 * Stores Matters as rows of the jobs table and reads them back as records. matter_of turns a full
 * row into a MatterRecord whose JSON columns stay text until an accessor such as subject or
 * policy_object parses them. Listing and counting share one filter so that they agree, and partial
 * updates build their SET list from the values given. Each write method commits after its
 * statement, and status changes are refused unless the stored status allows the move. A separate
 * function reads ids and workspaces out of another database file without changing it.
 */
#include "db/job_repository.h"

#include "common/clock.h"
#include "common/random.h"
#include "common/text.h"

namespace velloran::db {

namespace {

// The one filter of list_jobs and count_jobs.
std::pair<std::string, Params> job_filter(const std::optional<std::string>& status, bool archived) {
  // The text and the parameters belong together: each placeholder added here has its value pushed
  // in the same order. A caller that adds its own placeholders after this text must push their
  // values after these.
  std::string where = archived ? "archived_at IS NOT NULL" : "archived_at IS NULL";
  Params params;
  if (status) {
    where += " AND status = ?";
    params.push_back(*status);
  }
  return {where, params};
}

// No list is stored as NULL, while an empty list is stored as the text "[]". The list is bound as
// one string of JSON.
Json emails(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return Json(*list).dump();
}

}  // namespace

namespace {

// Columns are read by name, so every query feeding this must select them all. JSON columns are
// copied without parsing, which keeps one malformed value from failing a whole listing.
MatterRecord matter_of(const Row& r) {
  MatterRecord m;
  m.job_id = r.text("job_id");
  m.job_type = r.text("job_type");
  m.status = r.text("status");
  m.source_mode = r.text("source_mode");
  m.source_path = r.opt_text("source_path");
  m.source_id = r.opt_text("source_id");
  m.review_mode = r.text("review_mode");
  m.detection_policy = r.opt_text("detection_policy");
  m.workspace_path = r.opt_text("workspace_path");
  m.document_count = r.integer("document_count");
  m.page_count = r.integer("page_count");
  m.candidate_count = r.integer("candidate_count");
  m.redaction_count = r.integer("redaction_count");
  m.progress_current = r.integer("progress_current");
  m.progress_total = r.integer("progress_total");
  m.error_message = r.opt_text("error_message");
  m.created_at = r.text("created_at");
  m.updated_at = r.text("updated_at");
  m.completed_at = r.opt_text("completed_at");
  m.matter_name = r.opt_text("matter_name");
  m.matter_description = r.opt_text("matter_description");
  m.handoff_case_id = r.opt_text("handoff_case_id");
  m.handoff_version = r.opt_text("handoff_version");
  m.handoff_bundle_sha256 = r.opt_text("handoff_bundle_sha256");
  m.subject_emails_json = r.opt_text("subject_emails_json");
  m.requester_emails_json = r.opt_text("requester_emails_json");
  m.archived_at = r.opt_text("archived_at");
  m.matter_type = r.text("matter_type");
  m.requester_name = r.opt_text("requester_name");
  m.requester_relationship = r.opt_text("requester_relationship");
  m.excluded_files_json = r.opt_text("excluded_files_json");
  m.lifecycle_state = r.text("lifecycle_state");
  m.state_changed_at = r.opt_text("state_changed_at");
  m.current_revision = r.integer("current_revision");
  m.jurisdiction = r.opt_text("jurisdiction");
  m.institution_type = r.opt_text("institution_type");
  m.subject_json = r.opt_text("subject_json");
  m.received_date = r.opt_text("received_date");
  return m;
}

}  // namespace

namespace {

// Anything that does not read as a stored array counts as empty, and items that are not strings
// are skipped, so callers get a plain list and never an error for odd content.
std::vector<std::string> text_items(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  for (const Json& item : stored_json(stored, &Json::is_array).value_or(Json::array())) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> MatterRecord::subject_emails() const { return text_items(subject_emails_json); }

std::vector<std::string> MatterRecord::requester_emails() const { return text_items(requester_emails_json); }

std::optional<Json> MatterRecord::excluded_files() const { return stored_json(excluded_files_json, &Json::is_array); }

std::optional<engine::DataSubject> MatterRecord::subject() const {
  if (!subject_json || subject_json->empty()) return std::nullopt;
  // Unlike the list accessors, this parses with exceptions on, so text that is not valid JSON
  // throws to the caller. Missing or empty text has already returned above.
  engine::DataSubject s = engine::DataSubject::from_json(Json::parse(*subject_json));
  // A subject object with nothing filled in is reported the same way as no subject at all.
  if (s.empty()) return std::nullopt;
  return s;
}

// Two cases are kept apart: no policy, or only blanks, gives an empty object, while stored text
// that is not a JSON object gives none. Callers can thus tell "nothing set" from "cannot be read".
std::optional<Json> MatterRecord::policy_object() const {
  if (!detection_policy || trim(*detection_policy).empty()) return Json::object();
  return stored_json(detection_policy, &Json::is_object);
}

MatterRecord JobRepository::create(const NewJob& job) {
  std::string id = new_id();
  std::string now = now_iso();
  // A policy that is not an object is stored as NULL, which policy_object later reads as an empty
  // object.
  Json policy =
      job.detection_policy && job.detection_policy->is_object() ? Json(job.detection_policy->dump()) : Json(nullptr);
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // The 26 columns take 19 bound values, because the status 'created' and the six zero counters
  // are literals. A new column needs its name, its placeholder and its value at matching places.
  // One time serves both created_at and updated_at.
  conn_.execute(
      "INSERT INTO jobs (job_id, job_type, status, source_mode, source_path, source_id, review_mode, "
      "detection_policy, workspace_path, document_count, page_count, candidate_count, redaction_count, "
      "progress_current, progress_total, created_at, updated_at, matter_name, matter_description, "
      "handoff_case_id, handoff_version, handoff_bundle_sha256, subject_emails_json, requester_emails_json, "
      "subject_json, received_date) "
      "VALUES (?, ?, 'created', ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, job.job_type, job.source_mode, opt(job.source_path), opt(job.source_id), job.review_mode, policy,
       opt(job.workspace_path), now, now, opt(job.matter_name), opt(job.matter_description), opt(job.handoff_case_id),
       opt(job.handoff_version), opt(job.handoff_bundle_sha256), emails(job.subject_emails),
       emails(job.requester_emails), job.subject ? Json(job.subject->dump()) : Json(nullptr), opt(job.received_date)});
  conn_.commit();
  // The row is read back because matter_of needs columns the INSERT leaves to the table, such as
  // matter_type and lifecycle_state.
  return *get(id);
}

std::optional<MatterRecord> JobRepository::get(const std::string& job_id) {
  return record_of(matter_of, conn_.query_one("SELECT * FROM jobs WHERE job_id = ?", {job_id}));
}

std::vector<MatterRecord> JobRepository::list_jobs(const std::optional<std::string>& status, bool archived,
                                                   int64_t limit, int64_t offset) {
  auto [where, params] = job_filter(status, archived);
  // The filter's placeholders come first in the SQL, so with a status the parameters are status,
  // limit, offset; without one they are limit, offset. The rowid in the ORDER BY settles equal
  // creation times, which keeps pages stable.
  params.push_back(limit);
  params.push_back(offset);
  std::vector<MatterRecord> out;
  for (const Row& r : conn_.query(
           "SELECT * FROM jobs WHERE " + where + " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?", params))
    out.push_back(matter_of(r));
  return out;
}

// Uses the same filter as list_jobs, so the total matches what paging through that list with the
// same arguments would show.
int64_t JobRepository::count_jobs(const std::optional<std::string>& status, bool archived) {
  auto [where, params] = job_filter(status, archived);
  return conn_.scalar("SELECT COUNT(*) FROM jobs WHERE " + where, params).get<int64_t>();
}

// Applies no filter: archived Matters are included, in insertion order, with an empty second value
// where no workspace is stored.
std::vector<std::pair<std::string, std::optional<std::string>>> JobRepository::ids_and_workspaces() {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const Row& r : conn_.query("SELECT job_id, workspace_path FROM jobs ORDER BY rowid")) {
    out.emplace_back(r.text("job_id"), r.opt_text("workspace_path"));
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> legacy_ids_and_workspaces(
    const std::filesystem::path& app_db) {
  auto db = Database::open_read_only(app_db.string());
  bool has_id = false, has_path = false;
  for (const Row& c : db->query("PRAGMA table_info(jobs)")) {
    has_id = has_id || c.text("name") == "job_id";
    has_path = has_path || c.text("name") == "workspace_path";
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (!has_id) return out;
  // Naming a column the table lacks would fail the whole statement, so workspace_path is selected,
  // and later read, only when it was found. Rows with a NULL job_id are left out.
  for (const Row& r : db->query(has_path ? "SELECT job_id, workspace_path FROM jobs" : "SELECT job_id FROM jobs")) {
    if (auto id = r.opt_text("job_id")) out.emplace_back(*id, has_path ? r.opt_text("workspace_path") : std::nullopt);
  }
  return out;
}

// Archiving stores the same time in archived_at and updated_at; restoring sets archived_at to
// NULL, which is what job_filter tests. Archiving again replaces the earlier time.
void JobRepository::archive(const std::string& job_id, bool archived) {
  std::string now = now_iso();
  conn_.execute("UPDATE jobs SET archived_at = ?, updated_at = ? WHERE job_id = ?",
                {archived ? Json(now) : Json(nullptr), now, job_id});
  conn_.commit();
}

void JobRepository::remove(const std::string& job_id) {
  conn_.execute("DELETE FROM jobs WHERE job_id = ?", {job_id});
  conn_.commit();
}

// The allowed earlier statuses stand in the WHERE, so checking and writing are one step.
// error_message and completed_at are rewritten on every move: a move to any status but completed
// clears the completion time, and leaving out the message clears the old one.
void JobRepository::update_status(const std::string& job_id, MatterStatus status,
                                  const std::optional<std::string>& error_message) {
  std::string now = now_iso();
  conn_.execute(
      "UPDATE jobs SET status = ?, error_message = ?, updated_at = ?, completed_at = ? WHERE job_id = ? "
      "AND status IN (" +
          allowed_sources_sql(status) + ")",
      {std::string(status_name(status)), error_message ? Json(*error_message) : Json(nullptr), now,
       status == MatterStatus::kCompleted ? Json(now) : Json(nullptr), job_id});
  // Nothing changed means a forbidden move or an unknown id. Only the first has a row to find, and
  // it throws before the commit; an unknown id passes without an error.
  if (conn_.changes() == 0) {
    if (auto row = conn_.query_one("SELECT status FROM jobs WHERE job_id = ?", {job_id})) {
      throw StatusMoveRefused("Matter " + job_id + " cannot move from " + row->text("status") + " to " +
                              std::string(status_name(status)));
    }
  }
  conn_.commit();
}

void JobRepository::update_counts(const std::string& job_id, const JobCounts& counts) {
  std::string sets;
  Params params;
  // Adds a column and its value together, so placeholders and parameters stay in step. With
  // page_count 12 and redaction_count 0 the list is "page_count = ?, redaction_count = ?" with 12
  // and 0: zero is a value to write, and only an absent count leaves its column alone.
  auto add = [&](const char* column, const std::optional<int64_t>& v) {
    if (!v) return;
    sets += std::string(sets.empty() ? "" : ", ") + column + " = ?";
    params.push_back(*v);
  };
  add("document_count", counts.document_count);
  add("page_count", counts.page_count);
  add("candidate_count", counts.candidate_count);
  add("redaction_count", counts.redaction_count);
  if (sets.empty()) return;
  // The time and the id are pushed last because their placeholders follow the SET list.
  params.push_back(now_iso());
  params.push_back(job_id);
  conn_.execute("UPDATE jobs SET " + sets + ", updated_at = ? WHERE job_id = ?", params);
  conn_.commit();
}

// An absent argument leaves its column as it is, while an empty string is written. With neither
// given, nothing is written and updated_at stays put. The current record is returned either way,
// or none for an unknown id.
std::optional<MatterRecord> JobRepository::update_matter(const std::string& job_id,
                                                         const std::optional<std::string>& matter_name,
                                                         const std::optional<std::string>& matter_description) {
  std::string sets;
  Params params;
  if (matter_name) {
    sets += "matter_name = ?";
    params.push_back(*matter_name);
  }
  if (matter_description) {
    sets += std::string(sets.empty() ? "" : ", ") + "matter_description = ?";
    params.push_back(*matter_description);
  }
  if (!sets.empty()) {
    params.push_back(now_iso());
    params.push_back(job_id);
    conn_.execute("UPDATE jobs SET " + sets + ", updated_at = ? WHERE job_id = ?", params);
    conn_.commit();
  }
  return get(job_id);
}

void JobRepository::update_detection_policy(const std::string& job_id, const engine::DetectionPolicy& policy) {
  conn_.execute("UPDATE jobs SET detection_policy = ?, updated_at = ? WHERE job_id = ?",
                {policy.to_json().dump(), now_iso(), job_id});
  conn_.commit();
}

// Stores the JSON as given, without passing it through the typed policy. It must be an object,
// since policy_object returns none for any other kind.
void JobRepository::update_detection_policy_json(const std::string& job_id, const Json& object) {
  conn_.execute("UPDATE jobs SET detection_policy = ?, updated_at = ? WHERE job_id = ?",
                {object.dump(), now_iso(), job_id});
  conn_.commit();
}

// The records must be a JSON array, because excluded_files accepts nothing else when reading them
// back.
void JobRepository::set_excluded_files(const std::string& job_id, const Json& records) {
  conn_.execute("UPDATE jobs SET excluded_files_json = ?, updated_at = ? WHERE job_id = ?",
                {records.dump(), now_iso(), job_id});
  conn_.commit();
}

// Overwrites the hand-off columns but not a subject already stored: COALESCE keeps the existing
// subject_json and takes the new one only where it is NULL. Empty e-mail lists are stored as NULL
// here, where create would keep "[]"; both read back as an empty list.
void JobRepository::set_handoff_identity(const std::string& job_id, const HandoffIdentity& h) {
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(Json(v).dump()); };
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  conn_.execute(
      "UPDATE jobs SET handoff_case_id = ?, handoff_version = ?, handoff_bundle_sha256 = ?, subject_emails_json = ?, "
      "requester_emails_json = ?, requester_name = ?, requester_relationship = ?, "
      "subject_json = COALESCE(subject_json, ?), updated_at = ? WHERE job_id = ?",
      {h.case_id, h.version, h.bundle_sha256, list(h.subject_emails), list(h.requester_emails), opt(h.requester_name),
       opt(h.requester_relationship), h.subject ? Json(h.subject->dump()) : Json(nullptr), now_iso(), job_id});
  conn_.commit();
}

// Replaces the subject whatever was there, unlike set_handoff_identity, and passing none clears
// it, after which a later hand-off can fill it again.
void JobRepository::set_subject(const std::string& job_id, const std::optional<Json>& subject) {
  conn_.execute("UPDATE jobs SET subject_json = ?, updated_at = ? WHERE job_id = ?",
                {subject ? Json(subject->dump()) : Json(nullptr), now_iso(), job_id});
  conn_.commit();
}

// Both numbers go in one statement, so a reader never sees a new position against an old total.
// Neither is checked against the other.
void JobRepository::update_progress(const std::string& job_id, int64_t current, int64_t total) {
  conn_.execute("UPDATE jobs SET progress_current = ?, progress_total = ?, updated_at = ? WHERE job_id = ?",
                {current, total, now_iso(), job_id});
  conn_.commit();
}

void JobRepository::set_current_revision(const std::string& job_id, int64_t revision) {
  conn_.execute("UPDATE jobs SET current_revision = ?, updated_at = ? WHERE job_id = ?", {revision, now_iso(), job_id});
  conn_.commit();
}

}  // namespace velloran::db
