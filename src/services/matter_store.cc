/*
 * Hands each thread its own cached connections and repositories, and works out when a cached one
 * is stale. The caches are thread-local and keyed by store id; the counters and connection lists
 * are shared and guarded by conn_lock_. close() raises the epoch, which empties a thread's whole
 * cache at its next use, while close_matter() raises one Matter's generation and so outdates only
 * that entry. Repositories are rebuilt whenever the connection they hold is not the current one.
 */
#include "services/matter_store.h"

#include <atomic>
#include <unordered_map>

#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "db/schema.h"

namespace velloran::services {

namespace fs = std::filesystem;

// What one thread has open in one store. `epoch` and `generation` are the store's counters as they
// stood when the cache or entry was made; a later difference means its connections were closed.
struct MatterStore::ThreadState {
  uint64_t epoch = 0;
  std::shared_ptr<db::DeferredCommitConnection> registry_conn;
  std::unique_ptr<RegistryRepos> registry;
  struct MatterEntry {
    int64_t generation = 0;
    std::shared_ptr<db::DeferredCommitConnection> conn;
    std::unique_ptr<MatterRepos> repos;
  };
  std::map<std::string, MatterEntry> matters;
};

namespace {

// A counter and not the store's address: a new store could be given the address of a destroyed one
// and would then find its old state.
std::atomic<uint64_t> g_next_store_id{1};

// Each thread's state per store. The state of a destroyed store
// stays until the thread ends; it holds only closed connections.
thread_local std::unordered_map<uint64_t, std::shared_ptr<void>> t_states;

}  // namespace

MatterStore::MatterStore(fs::path db_path, fs::path workspace_root, fs::path documents_root)
    : id_(g_next_store_id++),
      db_path_(std::move(db_path)),
      workspace_root_(std::move(workspace_root)),
      documents_root_(std::move(documents_root)) {}

MatterStore::~MatterStore() { close(); }

MatterStore::ThreadState& MatterStore::local() {
  auto& slot = t_states[id_];
  // make_shared fixes the deleter for ThreadState, so the shared_ptr<void> in the map still
  // destroys it properly.
  if (!slot) slot = std::make_shared<ThreadState>();
  auto& state = *static_cast<ThreadState*>(slot.get());
  uint64_t epoch;
  {
    std::lock_guard<std::recursive_mutex> lock(conn_lock_);
    epoch = epoch_;
  }
  if (state.epoch != epoch) {
    state = ThreadState{};
    state.epoch = epoch;
  }
  return state;
}

db::DeferredCommitConnection& MatterStore::conn() {
  ThreadState& state = local();
  if (!state.registry_conn) {
    std::lock_guard<std::recursive_mutex> lock(conn_lock_);
    auto raw = db::init_registry_db(db_path_.string());
    all_connections_.push_back(raw);
    state.registry_conn = db::deferrable(raw);
  }
  return *state.registry_conn;
}

RegistryRepos& MatterStore::registry() {
  // Called first because it fills registry_conn, which the new repositories are built on.
  db::DeferredCommitConnection& c = conn();
  ThreadState& state = local();
  if (!state.registry || state.registry->conn.get() != &c) {
    state.registry = std::make_unique<RegistryRepos>(state.registry_conn);
  }
  return *state.registry;
}

fs::path MatterStore::job_workspace(const std::string& job_id) {
  // Checked before the path is joined, since an id with separators or dots could lead out of the
  // workspace root.
  if (!is_plain_component(job_id)) throw ValueError("Invalid Matter id");
  fs::path dir = workspace_root_ / job_id;
  fs::create_directories(dir);
  return dir;
}

int64_t MatterStore::generation_of(const std::string& job_id) {
  std::lock_guard<std::recursive_mutex> lock(conn_lock_);
  auto it = generations_.find(job_id);
  // A Matter that was never closed is at generation 0; its first close makes it 1.
  return it == generations_.end() ? 0 : it->second;
}

db::DeferredCommitConnection& MatterStore::matter_conn(const std::string& job_id) {
  ThreadState& state = local();
  int64_t generation = generation_of(job_id);
  auto it = state.matters.find(job_id);
  if (it != state.matters.end() && it->second.conn && it->second.generation == generation) {
    return *it->second.conn;
  }
  // Only a Matter the registry knows has a database: an unknown or deleted
  // id must not make a workspace (nor hold a file open) on its way to a 404.
  require_job(job_id);
  std::shared_ptr<db::Database> raw;
  {
    // Opening, listing and reading the generation happen under one lock, so a close_matter() on
    // another thread falls wholly before or wholly after: it is already counted in the generation,
    // or it finds this connection and closes it. generation_of() locks again, which is why the
    // mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(conn_lock_);
    raw = db::init_matter_db((job_workspace(job_id) / "matter.db").string());
    all_connections_.push_back(raw);
    matter_index_[job_id].push_back(raw);
    generation = generation_of(job_id);
  }
  auto& entry = state.matters[job_id];
  entry.generation = generation;
  entry.conn = db::deferrable(raw);
  // The old repositories hold the connection just replaced; matter() builds new ones on demand.
  entry.repos.reset();
  return *entry.conn;
}

db::MatterRecord MatterStore::require_job(const std::string& job_id) {
  auto row = jobs().get(job_id);
  if (!row) throw ValueError("Job " + job_id + " not found");
  return std::move(*row);
}

MatterRepos& MatterStore::matter(const std::string& job_id) {
  db::DeferredCommitConnection& c = matter_conn(job_id);
  auto& entry = local().matters[job_id];
  if (!entry.repos || entry.repos->conn.get() != &c) entry.repos = std::make_unique<MatterRepos>(entry.conn);
  return *entry.repos;
}

MatterContext MatterStore::context(const std::string& job_id) {
  db::MatterRecord job = require_job(job_id);
  MatterRepos& repos = matter(job_id);
  return MatterContext{job_id, std::move(job), repos, job_workspace(job_id)};
}

void MatterStore::retire_matter(const std::string& job_id) {
  std::lock_guard<std::recursive_mutex> lock(conn_lock_);
  retired_.insert(job_id);
}

bool MatterStore::retired(const std::string& job_id) {
  std::lock_guard<std::recursive_mutex> lock(conn_lock_);
  return retired_.count(job_id) > 0;
}

void MatterStore::close_matter(const std::string& job_id) {
  {
    std::lock_guard<std::recursive_mutex> lock(conn_lock_);
    std::vector<std::shared_ptr<db::Database>> list;
    if (auto it = matter_index_.find(job_id); it != matter_index_.end()) {
      list = std::move(it->second);
      matter_index_.erase(it);
    }
    // Raised under the same lock that took the list, and even when no connection was open.
    ++generations_[job_id];
    for (auto& raw : list) {
      try {
        raw->close();
      } catch (const std::exception& e) {
        // Logged and passed over, so that one failed close does not leave the rest open.
        log::warning("store.close_failed", {{"error", e.what()}});
      }
      std::erase(all_connections_, raw);
    }
  }
  // A thread can reach only its own cache. Other threads keep their entry until the generation
  // check in matter_conn() replaces it.
  local().matters.erase(job_id);
}

void MatterStore::commit(const std::optional<std::string>& job_id) {
  conn().commit();
  if (!job_id) return;
  ThreadState& state = local();
  auto it = state.matters.find(*job_id);
  // An entry of an older generation has a closed connection, so it is skipped; no connection is
  // opened just to commit.
  if (it != state.matters.end() && it->second.conn && it->second.generation == generation_of(*job_id)) {
    it->second.conn->commit();
  }
}

void MatterStore::close() {
  std::lock_guard<std::recursive_mutex> lock(conn_lock_);
  for (auto& raw : all_connections_) {
    try {
      raw->close();
    } catch (const std::exception& e) {
      log::warning("store.close_failed", {{"error", e.what()}});
    }
  }
  all_connections_.clear();
  matter_index_.clear();
  ++epoch_;
}

}  // namespace velloran::services
