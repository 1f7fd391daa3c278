// Where the services read and write: the registry and each Matter's
// database, through connections of the calling thread, and the folders the
// Matters live in.
//
// Connections are per thread: every thread gets its own connection to the
// registry and to each Matter database it touches, opened on first use and
// cached, each wrapped once for deferred commits. Closing a Matter's
// connections (before its files are deleted) bumps the Matter's generation,
// so every other thread's next use opens a fresh connection instead of the
// closed one.
//
// Thread-safety: all methods may be called from any thread; what they
// return (connections, repositories) belongs to the calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/deferred.h"
#include "db/job_repository.h"
#include "services/repos.h"

namespace velloran::services {

// One Matter as one request or run sees it, resolved once: its registry
// row as read then, the calling thread's repositories of its database, and
// its workspace folder. It belongs to the thread that resolved it (the
// repositories are that thread's connections); work handed to other threads
// resolves its own.
struct MatterContext {
  std::string job_id;
  db::MatterRecord job;
  MatterRepos& repos;
  std::filesystem::path workspace;
};

class MatterStore {
 public:
  // Opens nothing yet.
  MatterStore(std::filesystem::path db_path, std::filesystem::path workspace_root,
              std::filesystem::path documents_root);
  ~MatterStore();
  MatterStore(const MatterStore&) = delete;
  MatterStore& operator=(const MatterStore&) = delete;

  // The calling thread's registry connection and repositories.
  db::DeferredCommitConnection& conn();
  RegistryRepos& registry();
  db::JobRepository& jobs() { return registry().jobs; }
  // The Matter's row. ValueError "Job <id> not found" when there is none:
  // the one wording, and the one answer (404), for a missing Matter.
  db::MatterRecord require_job(const std::string& job_id);
  telemetry::TelemetryRepository& telemetry() { return registry().telemetry; }

  // workspace_root/<job_id>, created if missing. A job id that is not one
  // plain file name is a ValueError: ids arrive from request paths.
  std::filesystem::path job_workspace(const std::string& job_id);
  // The calling thread's connection to the Matter's matter.db (created and
  // brought to shape if missing), and its repositories. ValueError "Job <id>
  // not found", with nothing made on disk, for a Matter the registry does
  // not hold.
  db::DeferredCommitConnection& matter_conn(const std::string& job_id);
  MatterRepos& matter(const std::string& job_id);
  // The Matter's row, repositories and workspace at once; ValueError "Job
  // <id> not found", with nothing made on disk, for a Matter the registry
  // does not hold.
  MatterContext context(const std::string& job_id);
  // Closes the Matter's connections on every thread.
  void close_matter(const std::string& job_id);
  // Marks a Matter that is being deleted: long work on it (detection and the
  // OCR it reads ahead) stops at its next step instead of going on for
  // nothing. Ids are never reused, so the mark is never cleared.
  void retire_matter(const std::string& job_id);
  bool retired(const std::string& job_id);
  // Commits the calling thread's registry connection and, with a job id, its
  // connection to that Matter (if it has one). Both obey deferral.
  void commit(const std::optional<std::string>& job_id = std::nullopt);
  // Closes every connection the store ever opened.
  void close();

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  // Where the Matters' folders of kept files are made.
  const std::filesystem::path& documents_root() const { return documents_root_; }

 private:
  struct ThreadState;
  ThreadState& local();
  int64_t generation_of(const std::string& job_id);

  const uint64_t id_;  // keys this store's per-thread state
  const std::filesystem::path db_path_;
  const std::filesystem::path workspace_root_;
  const std::filesystem::path documents_root_;

  std::recursive_mutex conn_lock_;  // guards the four below and serialises opening
  std::vector<std::shared_ptr<db::Database>> all_connections_;
  std::map<std::string, std::vector<std::shared_ptr<db::Database>>> matter_index_;
  std::map<std::string, int64_t> generations_;
  std::set<std::string> retired_;
  uint64_t epoch_ = 0;  // bumped by close(): every thread's cache is stale afterwards
};

}  // namespace velloran::services
