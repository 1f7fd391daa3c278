/*
 * Moves one Matter between the live databases and a single backup database. On the way out,
 * slice_matter attaches the registry and the Matter database in turn as `src` and copies the
 * selected rows into a new file; StagedBackup reads and adjusts such a file. On the way in,
 * read_backup_rows checks a staged file's schema, brings it up to date and loads its rows, and
 * merge_backup_rows gives them new identifiers and inserts them into the live databases. Both
 * directions match columns by name, so files with differing columns still fit together.
 */
#include "db/backup_store.h"

#include <filesystem>
#include <set>

#include "common/errors.h"
#include "common/log.h"
#include "common/random.h"
#include "db/schema.h"

namespace velloran::db {

namespace fs = std::filesystem;

namespace {

// Identifiers cannot be bound as parameters, so they are quoted into the SQL, with inner quotes
// doubled: a"b becomes "a""b".
std::string quoted(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The table's columns in their declared order; `schema` names an attached database.
std::vector<std::string> columns_of(Database& db, const std::string& table, const std::string& schema = "main") {
  std::vector<std::string> names;
  for (const Row& r : db.query("SELECT name FROM pragma_table_info(?, ?) ORDER BY cid", {table, schema})) {
    names.push_back(r.text("name"));
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + quoted(n);
  return out;
}

// Copies the rows of `src.table` that `where` selects into `main.table`, by
// the names of the columns both have, in the destination's order.
void copy_rows(Database& db, const std::string& table, const std::string& where, const Params& params) {
  // Needs the source attached as `src`. A column found on one side only is left out, so a newer
  // destination column takes its default. `where` goes into the SQL as it stands; values belong in
  // `params`.
  const std::vector<std::string> source = columns_of(db, table, "src");
  const std::set<std::string> present(source.begin(), source.end());
  std::vector<std::string> shared;
  for (const std::string& c : columns_of(db, table)) {
    if (present.count(c)) shared.push_back(c);
  }
  if (shared.empty()) return;  // an old Matter file without the table
  const std::string cols = joined(shared);
  db.execute("INSERT INTO main." + quoted(table) + " (" + cols + ") SELECT " + cols + " FROM src." + quoted(table) +
                 " WHERE " + where + " ORDER BY rowid",
             params);
}

// ATTACH and DETACH must run outside a transaction: callers commit first.
class Attached {
 public:
  Attached(Database& db, const std::string& path) : db_(db) { db_.execute("ATTACH DATABASE ? AS src", {path}); }
  ~Attached() {
    try {
      // SQLite refuses DETACH inside a transaction. One still open here means the copy did not
      // reach its commit, so its rows are dropped.
      if (db_.in_transaction()) db_.rollback();
      db_.execute("DETACH DATABASE src");
    } catch (const std::exception& e) {
      // Logged and not rethrown: an exception leaving a destructor would end the program.
      log::warning("backup.detach_failed", {{"error", e.what()}});
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  Database& db_;
};

// Pairs a column name with the table whose identifiers it holds. merge_backup_rows applies the
// list to every table, so a new column that refers to another row needs an entry here, or it keeps
// its old identifier.
const std::vector<std::pair<const char*, const char*>>& reference_columns() {
  static const std::vector<std::pair<const char*, const char*>> refs = {
      {"job_id", "jobs"},
      {"document_id", "documents"},
      {"page_id", "pages"},
      {"candidate_id", "candidates"},
      {"manifest_id", "manifests"},
      {"origin_candidate_id", "candidates"},
      {"propagation_group_id", "propagation_groups"},
      {"supersedes_revision_id", "disclosure_pack_revisions"},
      // The document an excluded copy duplicates: left as it was, it would
      // name a document of the original Matter.
      {"exclusion_duplicate_of", "documents"}};
  return refs;
}

}  // namespace

void slice_matter(const std::string& registry_db, const std::optional<std::string>& matter_db,
                  const std::string& job_id, const std::string& dest) {
  std::error_code ec;
  if (fs::exists(dest, ec)) throw ValueError("The backup database already exists: " + dest);
  if (!fs::is_regular_file(registry_db, ec)) throw ValueError("The registry database does not exist: " + registry_db);
  std::shared_ptr<Database> out = init_backup_db(dest);
  // A copy of rows as they stand: enforcement would only refuse an order.
  out->execute_script("PRAGMA foreign_keys = OFF");
  {
    Attached registry(*out, registry_db);
    if (!out->query_one("SELECT 1 FROM src.jobs WHERE job_id = ?", {job_id})) {
      throw ValueError("job_id not found in registry db: " + job_id);
    }
    copy_rows(*out, "jobs", "job_id = ?", {job_id});
    copy_rows(*out, "telemetry_events", "job_id = ?", {job_id});
    // Must happen before `registry` goes out of scope, whose destructor would roll the copied rows
    // back. Leaving the scope also frees the name `src` for the next attachment.
    out->commit();
  }
  // Without a Matter database the backup holds the registry's rows alone.
  if (matter_db && fs::is_regular_file(*matter_db, ec)) {
    Attached matter(*out, *matter_db);
    for (const char* table : {"documents", "review_actions", "manifests", "outputs", "propagation_groups",
                              "disclosure_pack_revisions", "excluded_source_files"}) {
      copy_rows(*out, table, "job_id = ?", {job_id});
    }
    // Pages and candidates are selected through their document; the subquery reads the attached
    // source, not the rows just copied.
    const std::string of_matter = "document_id IN (SELECT document_id FROM src.documents WHERE job_id = ?)";
    copy_rows(*out, "pages", of_matter, {job_id});
    copy_rows(*out, "candidates", of_matter, {job_id});
    out->commit();
  }
  out->close();
}

StagedBackup::StagedBackup(const std::string& path) : db_(Database::open(path)) {}

std::vector<BackupDocument> StagedBackup::documents() {
  std::vector<BackupDocument> out;
  for (const Row& r :
       db_->query("SELECT document_id, filename, source_path, source_hash FROM documents ORDER BY rowid")) {
    out.push_back({r.text("document_id"), r.text("filename"), r.text("source_path"), r.text("source_hash")});
  }
  return out;
}

void StagedBackup::set_source_paths(const std::vector<std::pair<std::string, std::string>>& id_and_path) {
  for (const auto& [id, path] : id_and_path) {
    db_->execute("UPDATE documents SET source_path = ? WHERE document_id = ?", {path, id});
  }
  // One commit for the whole list, so the new paths are stored together.
  db_->commit();
}

int64_t StagedBackup::decision_count() { return db_->scalar("SELECT COUNT(*) FROM review_actions").get<int64_t>(); }

int64_t StagedBackup::schema_version() {
  const Json v = db_->scalar("SELECT MAX(version) FROM schema_version");
  // MAX over an empty table is NULL, which counts as version 0.
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

void StagedBackup::close() {
  // Leaving WAL mode folds the log into the main file and removes the side files, so the database
  // is complete as one file once closed.
  db_->execute_script("PRAGMA journal_mode = DELETE");
  db_->close();
}

const std::vector<BackupTable>& backup_tables() {
  // The flag is true for tables that live in the registry and false for those in the Matter
  // database; merge_backup_rows picks its target by it.
  static const std::vector<BackupTable> tables = {{"jobs", "job_id", true},
                                                  {"documents", "document_id", false},
                                                  {"pages", "page_id", false},
                                                  {"candidates", "candidate_id", false},
                                                  {"review_actions", "action_id", false},
                                                  {"manifests", "manifest_id", false},
                                                  {"outputs", "output_id", false},
                                                  {"propagation_groups", "group_id", false},
                                                  {"disclosure_pack_revisions", "revision_id", false},
                                                  {"excluded_source_files", "excluded_id", false},
                                                  {"telemetry_events", "event_id", true}};
  return tables;
}

namespace {

// Only the tables of the backup union and their indexes; SQLite's own
// bookkeeping tables are allowed too.
void check_backup_schema(const std::string& staged_db) {
  std::set<std::string> tables = {"schema_version", "sqlite_sequence", "sqlite_stat1", "sqlite_stat4"};
  for (const TableDecl* t : backup_union_tables()) tables.insert(t->name());
  // Opened read-only so that the check itself changes nothing in the staged file.
  std::shared_ptr<Database> db = Database::open_read_only(staged_db);
  std::vector<Row> entries;
  try {
    entries = db->query("SELECT type, name, tbl_name FROM sqlite_master");
  } catch (const std::exception&) {
    db->close();
    throw ValueError("its database cannot be read");
  }
  db->close();
  for (const Row& e : entries) {
    const std::string type = e.opt_text("type").value_or(""), name = e.opt_text("name").value_or("");
    // An index is judged by its table, which also admits the automatic ones SQLite names itself.
    // Views and triggers match neither case and are refused.
    const bool known = (type == "table" && tables.count(name)) ||
                       (type == "index" && tables.count(e.opt_text("tbl_name").value_or("")));
    if (!known) throw ValueError("its database holds a " + type + " Velloran never writes (" + name + ")");
  }
}

}  // namespace

BackupRows read_backup_rows(const std::string& staged_db) {
  // Comes before init_backup_db, which opens the file for writing: a trigger in it could otherwise
  // run during the ensure-pass.
  check_backup_schema(staged_db);
  // The ensure-pass heals an archive of an older shape forward; nothing is dropped.
  std::shared_ptr<Database> db = init_backup_db(staged_db);
  BackupRows rows;
  for (const BackupTable& t : backup_tables()) {
    rows.emplace_back(t, db->query("SELECT * FROM " + quoted(t.name) + " ORDER BY rowid"));
  }
  db->close();
  return rows;
}

void merge_backup_rows(const BackupRows& rows, const std::string& new_job_id, const std::string& registry_db,
                       const std::string& matter_db, const RowAdjustment& adjust) {
  // One map per table, old identifier to new.
  std::map<std::string, std::map<std::string, std::string>> maps;
  // All maps are filled before any row is written, because a row may refer to one that comes
  // later, in its own table or another.
  for (const auto& [table, list] : rows) {
    if (std::string(table.name) == "jobs") {
      if (list.size() != 1) {
        throw Error("The backup holds " + std::to_string(list.size()) + " Matter rows; it must hold exactly one.");
      }
      // The Matter's identifier is given by the caller; other tables get a fresh one per row.
      maps["jobs"][list.front().text("job_id")] = new_job_id;
      continue;
    }
    auto& map = maps[table.name];
    for (const Row& r : list) {
      if (r.has(table.primary_key) && r[table.primary_key].is_string()) map[r.text(table.primary_key)] = new_id();
    }
  }

  std::shared_ptr<Database> matter = init_matter_db(matter_db);
  std::shared_ptr<Database> registry = init_registry_db(registry_db);
  auto enforce = [&](bool on) {
    const std::string pragma = std::string("PRAGMA foreign_keys = ") + (on ? "ON" : "OFF");
    matter->execute_script(pragma);
    registry->execute_script(pragma);
  };
  enforce(false);
  try {
    for (const auto& [table, list] : rows) {
      Database& target = table.registry ? *registry : *matter;
      // The live table decides which columns are written; extra ones in the backup are skipped.
      const std::vector<std::string> live = columns_of(target, table.name);
      for (const Row& r : list) {
        Json row = r.json();
        for (const auto& [column, target_table] : reference_columns()) {
          if (!row.contains(column) || !row[column].is_string()) continue;
          const auto& map = maps[target_table];
          auto it = map.find(row[column].get<std::string>());
          // An identifier that is not in the backup has no entry and stays as it was.
          if (it != map.end()) row[column] = it->second;
        }
        // Keys such as document_id were already replaced by the loop above, and the new value is
        // not found in the map. This step catches keys missing from reference_columns, such as
        // output_id or group_id.
        auto pk = maps[table.name].find(row.value(table.primary_key, std::string()));
        if (pk != maps[table.name].end()) row[table.primary_key] = pk->second;
        // Runs after the identifiers are rewritten, so the callback is given the new ones.
        if (adjust) adjust(table.name, row);
        std::vector<std::string> cols;
        Params values;
        for (const std::string& c : live) {
          // Leaving an absent column out lets the table's default apply, where binding NULL would
          // override it.
          if (!row.contains(c)) continue;
          cols.push_back(c);
          values.push_back(row[c]);
        }
        std::string marks;
        // One placeholder per column, in the order of `values`: three columns give "?, ?, ?".
        for (size_t i = 0; i < cols.size(); ++i) marks += i ? ", ?" : "?";
        target.execute("INSERT INTO " + quoted(table.name) + " (" + joined(cols) + ") VALUES (" + marks + ")", values);
      }
    }
    // Nothing is committed until every row of both databases is in, so a failed insert undoes the
    // whole merge.
    matter->commit();
    registry->commit();
  } catch (...) {
    for (Database* db : {matter.get(), registry.get()}) {
      // Each rollback has its own handler, so a failure in one neither skips the other nor
      // replaces the exception rethrown below.
      try {
        if (db->in_transaction()) db->rollback();
      } catch (const std::exception& e) {
        log::error("backup.merge_rollback_failed", {{"error", e.what()}});
      }
    }
    enforce(true);
    matter->close();
    registry->close();
    throw;
  }
  enforce(true);
  matter->close();
  registry->close();
}

}  // namespace velloran::db
