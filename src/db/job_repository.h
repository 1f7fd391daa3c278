// The Matter list (`jobs`, registry database). Every write commits (deferred
// inside a transaction block); rows come back with every column.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/deferred.h"
#include "db/statuses.h"
#include "engine_types/data_subject.h"
#include "engine_types/types.h"

namespace velloran::db {

struct NewJob {
  std::string job_type = "redaction";
  std::string source_mode = "local_folder";
  std::optional<std::string> source_path;
  std::optional<std::string> source_id;
  std::string review_mode = "all_pages";
  // A DetectionPolicy's map form or a plain map; anything else is stored as null.
  std::optional<Json> detection_policy;
  std::optional<std::string> workspace_path;
  std::optional<std::string> matter_name;
  std::optional<std::string> matter_description;
  std::optional<std::string> handoff_case_id;
  std::optional<std::string> handoff_version;
  std::optional<std::string> handoff_bundle_sha256;
  std::optional<std::vector<std::string>> subject_emails;
  std::optional<std::vector<std::string>> requester_emails;
  // The data subject's object (engine::DataSubject's JSON), or none.
  std::optional<Json> subject;
  // The day the request was received (YYYY-MM-DD), from which its answer is due.
  std::optional<std::string> received_date;
};

// What a handoff bundle says of its case, kept on the Matter once its
// records are in. E-mail lists are stored as JSON lists, NULL when empty.
struct HandoffIdentity {
  std::string case_id;
  std::string version;
  std::string bundle_sha256;
  std::vector<std::string> subject_emails;
  std::vector<std::string> requester_emails;
  std::optional<std::string> requester_name;
  std::optional<std::string> requester_relationship;
  // The subject as the bundle names them; kept only where the Matter has
  // no subject of its own yet.
  std::optional<Json> subject;
};

struct JobCounts {
  std::optional<int64_t> document_count;
  std::optional<int64_t> page_count;
  std::optional<int64_t> candidate_count;
  std::optional<int64_t> redaction_count;
};

// One Matter as stored in the registry. Its JSON columns stay the text
// they were written as (the API shows them so).
struct MatterRecord {
  std::string job_id;
  std::string job_type;
  std::string status;  // a MatterStatus name (db/statuses.h)
  std::string source_mode;
  std::optional<std::string> source_path;
  std::optional<std::string> source_id;
  std::string review_mode;
  std::optional<std::string> detection_policy;  // the policy object as stored
  std::optional<std::string> workspace_path;
  int64_t document_count = 0;
  int64_t page_count = 0;
  int64_t candidate_count = 0;
  int64_t redaction_count = 0;
  int64_t progress_current = 0;
  int64_t progress_total = 0;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> matter_name;
  std::optional<std::string> matter_description;
  std::optional<std::string> handoff_case_id;
  std::optional<std::string> handoff_version;
  std::optional<std::string> handoff_bundle_sha256;
  std::optional<std::string> subject_emails_json;
  std::optional<std::string> requester_emails_json;
  std::optional<std::string> archived_at;
  std::string matter_type;
  std::optional<std::string> requester_name;
  std::optional<std::string> requester_relationship;
  std::optional<std::string> excluded_files_json;
  std::string lifecycle_state;
  std::optional<std::string> state_changed_at;
  int64_t current_revision = 0;
  std::optional<std::string> jurisdiction;
  std::optional<std::string> institution_type;
  std::optional<std::string> subject_json;  // the data subject as stored
  std::optional<std::string> received_date;

  // The stored address lists: the text items of the JSON array, in order;
  // none when the column is empty or not a list.
  std::vector<std::string> subject_emails() const;
  std::vector<std::string> requester_emails() const;
  // The records of the files creation left out, as stored; none when the
  // column is empty or not a list.
  std::optional<Json> excluded_files() const;
  // Whose request it is; none when not recorded or recorded empty. Throws
  // (ValueError, or the parser's error) when the stored text cannot be read.
  std::optional<engine::DataSubject> subject() const;
  // The stored detection policy object; an empty object when none is
  // stored (or only blanks), none when the text is not a JSON object.
  std::optional<Json> policy_object() const;
};

class JobRepository {
 public:
  explicit JobRepository(DeferredCommitConnection& conn) : conn_(conn) {}

  MatterRecord create(const NewJob& job);
  std::optional<MatterRecord> get(const std::string& job_id);
  // Newest first (created_at, then insertion order); active or archived.
  std::vector<MatterRecord> list_jobs(const std::optional<std::string>& status = std::nullopt, bool archived = false,
                                      int64_t limit = 50, int64_t offset = 0);
  int64_t count_jobs(const std::optional<std::string>& status = std::nullopt, bool archived = false);
  std::vector<std::pair<std::string, std::optional<std::string>>> ids_and_workspaces();
  void archive(const std::string& job_id, bool archived);
  void remove(const std::string& job_id);
  // completed_at is set for 'completed' and cleared by every other status.
  // Only a move the status table allows is written (StatusMoveRefused
  // otherwise); an id with no row writes nothing.
  void update_status(const std::string& job_id, MatterStatus status,
                     const std::optional<std::string>& error_message = std::nullopt);
  // Only the counts given are written; with none given nothing is written.
  void update_counts(const std::string& job_id, const JobCounts& counts);
  // Only the fields given are written (an empty text counts as given).
  std::optional<MatterRecord> update_matter(const std::string& job_id, const std::optional<std::string>& matter_name,
                                            const std::optional<std::string>& matter_description);
  void update_detection_policy(const std::string& job_id, const engine::DetectionPolicy& policy);
  // Stores the object as given (the operator's choices merged over what was there).
  void update_detection_policy_json(const std::string& job_id, const Json& object);
  void set_excluded_files(const std::string& job_id, const Json& records);
  void set_handoff_identity(const std::string& job_id, const HandoffIdentity& identity);
  // Replaces the data subject (none clears it).
  void set_subject(const std::string& job_id, const std::optional<Json>& subject);
  void update_progress(const std::string& job_id, int64_t current, int64_t total);
  // The Matter's disclosure pack revision number (lifecycle fields untouched).
  void set_current_revision(const std::string& job_id, int64_t revision);

 private:
  DeferredCommitConnection& conn_;
};

// The Matters an older single-database installation recorded in its app.db,
// read only: each id with its workspace path when that column exists.
// Throws when the file cannot be read as such a database.
std::vector<std::pair<std::string, std::optional<std::string>>> legacy_ids_and_workspaces(
    const std::filesystem::path& app_db);

}  // namespace velloran::db
