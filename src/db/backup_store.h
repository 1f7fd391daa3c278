// The SQL of backups: a Matter sliced out of the live databases into one
// backup-union file, the few facts the archive writer reads and rewrites in
// it, and a backup file's rows merged back into the live layout under new
// identifiers.
//
// Every function here works on connections of its own, opened and closed in
// the call: it sees only committed data and never touches the service
// container's per-thread connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace velloran::db {

// Creates `dest` at the backup-union shape and copies into it, column by
// column name, the Matter's `jobs` row and `telemetry_events` rows from the
// registry and, when `matter_db` is given, its rows of every Matter table
// (pages and candidates through the Matter's documents). Nothing of any
// other Matter is copied. ValueError when `dest` exists, the registry file
// is missing, or the registry does not hold the Matter ("job_id not found in
// registry db: <id>").
void slice_matter(const std::string& registry_db, const std::optional<std::string>& matter_db,
                  const std::string& job_id, const std::string& dest);

// A document of a staged backup database, in row order.
struct BackupDocument {
  std::string document_id;
  std::string filename;
  std::string source_path;
  std::string source_hash;
};

// What the writer reads from, and writes into, its staged backup database.
class StagedBackup {
 public:
  explicit StagedBackup(const std::string& path);
  std::vector<BackupDocument> documents();
  // Every document's new `source_path`, in one transaction.
  void set_source_paths(const std::vector<std::pair<std::string, std::string>>& id_and_path);
  int64_t decision_count();
  // The highest version the file's `schema_version` table records.
  int64_t schema_version();
  // Leaves the file self-contained (no write-ahead log beside it) and closes it.
  void close();

 private:
  std::shared_ptr<Database> db_;
};

// The tables a backup carries, in the order they are merged, with their
// primary keys and whether they live in the registry.
struct BackupTable {
  const char* name;
  const char* primary_key;
  bool registry;
};
const std::vector<BackupTable>& backup_tables();

// Every row of every backup table of a staged backup, read in table order
// after the file is brought to the current backup-union shape. Before any
// query the file's schema is checked against ours: a view, a trigger, or a
// table or index Velloran never writes refuses the file (ValueError, the
// name in its message), since views and triggers run code of the archive's
// author inside this process.
using BackupRows = std::vector<std::pair<BackupTable, std::vector<Row>>>;
BackupRows read_backup_rows(const std::string& staged_db);

// Changes a row may need once its identifiers are remapped (paths of the new
// workspace, renders dropped): called with the table and the row as it is
// about to be inserted.
using RowAdjustment = std::function<void(const std::string& table, Json& row)>;

// Inserts `rows` under fresh identifiers: the `jobs` row (there must be
// exactly one) under `new_job_id`, every other row's primary key under a new
// random id; every reference column (job, document, page, candidate,
// manifest, origin candidate, propagation group, superseded revision, the
// document an excluded copy duplicates) whose
// old value was remapped follows it. Only columns both the live table and
// the backup row have are written; live columns the backup lacks take their
// defaults. The Matter's rows go into a new database at `matter_db`, then
// the registry's rows into `registry_db`: each in one transaction, the
// Matter's committed first, so the registry never names a Matter whose rows
// are not all in place. Foreign-key enforcement is off while inserting.
void merge_backup_rows(const BackupRows& rows, const std::string& new_job_id, const std::string& registry_db,
                       const std::string& matter_db, const RowAdjustment& adjust);

}  // namespace velloran::db
