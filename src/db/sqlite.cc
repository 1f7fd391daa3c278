/*
 * Wraps one SQLite connection behind a mutex, with JSON values as parameters and results.
 * Statements go through a cache of prepared statements, then are bound, stepped and reset in
 * step_locked; query, scalar and execute build JSON rows on top of it, while each hands out the
 * raw cells. An INSERT, UPDATE, DELETE or REPLACE run this way opens a transaction that lasts
 * until commit() or rollback(), but execute_script adds none. The functions ending in _locked
 * expect the caller to hold mu_.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <set>
#include <vector>

namespace velloran::db {

// Starts from an explicit array, so no rows give [] and not null. The rows are emptied as they are
// moved out.
Json rows_json(std::vector<Row> rows) {
  Json out = Json::array();
  for (Row& r : rows) out.push_back(std::move(r.json()));
  return out;
}

// Parsing runs with exceptions off, so malformed text gives a discarded value that fails a test
// such as is_object, and the result is nullopt. Valid JSON of another kind ends the same way:
// [1,2] checked with is_object is nullopt.
std::optional<Json> stored_json(const std::optional<std::string>& text, bool (Json::*is_kind)() const noexcept) {
  if (!text) return std::nullopt;
  Json parsed = Json::parse(*text, nullptr, false);
  if (!(parsed.*is_kind)()) return std::nullopt;
  return parsed;
}

namespace {

bool starts_row_change(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

void bind(sqlite3_stmt* st, int index, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(st, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(st, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(st, index, v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      rc = sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(v.get<uint64_t>()));
      break;
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(st, index, v.get<double>());
      break;
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    // Arrays and objects are stored as their JSON text. SQLITE_TRANSIENT makes SQLite take its own
    // copy, needed because s is gone before the statement is stepped.
    default: {
      std::string s = v.dump();
      rc = sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
  if (rc != SQLITE_OK) throw DatabaseError("cannot bind parameter " + std::to_string(index), rc);
}

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Json(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(st, i));
    case SQLITE_NULL:
      return Json(nullptr);
    default: {
      // The pointer is fetched before the length, the order SQLite advises, as fetching may
      // convert the value. A zero-length blob comes back as a null pointer, hence the fallback;
      // using the length keeps embedded zero bytes.
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Json(std::string(p ? p : "", static_cast<size_t>(n)));
    }
  }
}

}  // namespace

const Json* Row::find(const std::string& column) const {
  const auto it = data_.find(column);
  return it == data_.end() ? nullptr : &*it;
}

// A column missing from the row counts as null, so a misspelt name makes the opt_ readers return
// nullopt, while text() and integer() throw.
bool Row::is_null(const std::string& column) const {
  const Json* value = find(column);
  return !value || value->is_null();
}

std::string Row::text(const std::string& column) const {
  const Json* value = find(column);
  if (!value || !value->is_string()) throw ValueError("column '" + column + "' is not a text");
  return value->get<std::string>();
}

std::optional<std::string> Row::opt_text(const std::string& column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int64_t Row::integer(const std::string& column) const {
  const Json* value = find(column);
  if (!value || !value->is_number_integer()) throw ValueError("column '" + column + "' is not an integer");
  return value->get<int64_t>();
}

std::optional<int64_t> Row::opt_integer(const std::string& column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

// Accepts integers as well as floats, whereas integer() refuses a float even when it is whole,
// such as 3.0.
double Row::real(const std::string& column) const {
  const Json* value = find(column);
  if (!value || !value->is_number()) throw ValueError("column '" + column + "' is not a number");
  return value->get<double>();
}

// SQLite leaves the result undefined for a column index out of range, so the bounds are checked
// here, and the other readers of Cells go through this check first.
int Cells::type_of(int column) const {
  if (column < 0 || column >= sqlite3_column_count(st_)) {
    throw ValueError("no column " + std::to_string(column) + " in the row");
  }
  return sqlite3_column_type(st_, column);
}

bool Cells::is_null(int column) const { return type_of(column) == SQLITE_NULL; }

// Text and blobs alike, as a Row reads them.
std::string Cells::text(int column) const {
  const int type = type_of(column);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    throw ValueError("column '" + std::string(sqlite3_column_name(st_, column)) + "' is not a text");
  }
  const char* p = static_cast<const char*>(sqlite3_column_blob(st_, column));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, column)));
}

std::optional<std::string> Cells::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int64_t Cells::integer(int column) const {
  if (type_of(column) != SQLITE_INTEGER) {
    throw ValueError("column '" + std::string(sqlite3_column_name(st_, column)) + "' is not an integer");
  }
  return sqlite3_column_int64(st_, column);
}

Database::Database(std::string path) : path_(std::move(path)) {}

std::shared_ptr<Database> Database::open(const std::string& path) {
  std::shared_ptr<Database> db(new Database(path));
  int rc = sqlite3_open_v2(path.c_str(), &db->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
    // SQLite usually returns a handle even when opening fails, and it must be closed. Clearing db_
    // keeps the destructor from closing it a second time.
    if (db->db_) sqlite3_close_v2(db->db_);
    db->db_ = nullptr;
    throw DatabaseError("cannot open database: " + msg, rc);
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, 10000);
  db->execute("PRAGMA journal_mode = WAL");
  // Enforcement is a setting of the connection, not of the file, so it is needed at each open;
  // without it the ON DELETE CASCADE clauses would do nothing.
  db->execute("PRAGMA foreign_keys = ON");
  // A negative size is in KiB, so this allows about 8 MiB of page cache.
  db->execute("PRAGMA cache_size = -8192");
  return db;
}

// Leaves out the CREATE flag, so a missing file is an error and not a new empty database. It sets
// no journal mode, as changing that would write to the file.
std::shared_ptr<Database> Database::open_read_only(const std::string& path) {
  std::shared_ptr<Database> db(new Database(path));
  int rc = sqlite3_open_v2(path.c_str(), &db->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
    if (db->db_) sqlite3_close_v2(db->db_);
    db->db_ = nullptr;
    throw DatabaseError("cannot open database: " + msg, rc);
  }
  sqlite3_busy_timeout(db->db_, 10000);
  return db;
}

Database::~Database() { close(); }

// Call this straight after the failing call, since sqlite3_errmsg describes the latest one on the
// connection. The low byte is the primary code: a UNIQUE failure arrives as 2067, and 2067 & 0xff
// is 19, SQLITE_CONSTRAINT.
void Database::fail_locked(int rc, std::string_view what) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(msg, rc);
  // The statement text is kept out of the message: it may carry nothing
  // personal, but the message is shown to the operator as it is.
  (void)what;
  throw DatabaseError(msg, rc);
}

// The cache key is the exact text, so a difference in spacing makes another entry. Only the first
// statement in the text is compiled; several at once belong in execute_script().
sqlite3_stmt* Database::prepare_locked(std::string_view sql) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  std::string key(sql);
  auto it = statements_.find(key);
  if (it != statements_.end()) return it->second;
  // Texts built at run time (lists of placeholders) could grow the cache
  // without bound; past a few hundred statements it starts afresh.
  if (statements_.size() >= 256) {
    // No statement can be mid-step here: mu_ is held, and each step loop resets its statement
    // before the lock is released.
    for (auto& [text, cached] : statements_) sqlite3_finalize(cached);
    statements_.clear();
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail_locked(rc, sql);
  statements_.emplace(std::move(key), st);
  return st;
}

template <class OnStep>
void Database::step_locked(std::string_view sql, const Params& params, OnStep&& on_step) {
  sqlite3_stmt* st = prepare_locked(sql);
  // The statement is reset and unbound whatever happens, so the cache never
  // holds one mid-step.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(st)) {
    throw DatabaseError("wrong number of parameters: " + std::to_string(params.size()) + " for " +
                            std::to_string(sqlite3_bind_parameter_count(st)),
                        SQLITE_RANGE);
  }
  for (size_t i = 0; i < params.size(); ++i) bind(st, static_cast<int>(i) + 1, params[i]);
  // Comes after binding, so a wrong parameter count opens no transaction. If the step itself then
  // fails, the transaction stays open and the caller has to roll it back.
  if (!sqlite3_stmt_readonly(st) && sqlite3_get_autocommit(db_) && starts_row_change(sql)) {
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail_locked(rc, "BEGIN");
  }
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail_locked(rc, sql);
    on_step(st);
  }
}

template <class OnRow>
void Database::run_locked(std::string_view sql, const Params& params, OnRow&& on_row) {
  // A row is an object keyed by column name. When the names are distinct
  // (as nearly always), each row's columns are appended in order with no
  // search for a key already there; otherwise a later column of a name
  // replaces an earlier one. The names are read at the first row.
  std::vector<std::string> names;
  bool distinct = true;
  step_locked(sql, params, [&](sqlite3_stmt* st) {
    const int columns = sqlite3_column_count(st);
    if (names.empty() && columns > 0) {
      for (int i = 0; i < columns; ++i) names.emplace_back(sqlite3_column_name(st, i));
      distinct = std::set<std::string>(names.begin(), names.end()).size() == names.size();
    }
    Json row = Json::object();
    // Appending skips the duplicate check, so it is right only for distinct names. SELECT 1 AS a,
    // 2 AS a takes the other branch and gives {"a": 2}.
    if (distinct) {
      Json::object_t& fields = row.get_ref<Json::object_t&>();
      fields.reserve(names.size());
      for (int i = 0; i < columns; ++i) fields.emplace_back(names[static_cast<size_t>(i)], column_value(st, i));
    } else {
      for (int i = 0; i < columns; ++i) row[names[static_cast<size_t>(i)]] = column_value(st, i);
    }
    on_row(std::move(row));
  });
}

void Database::execute(std::string_view sql, const Params& params) {
  std::lock_guard<std::mutex> lock(mu_);
  run_locked(sql, params, [](Json&&) {});
}

// Collects all rows before the lock is released, so the caller may run further statements while
// going through them.
std::vector<Row> Database::query(std::string_view sql, const Params& params) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Row> rows;
  run_locked(sql, params, [&rows](Json&& r) { rows.emplace_back(std::move(r)); });
  return rows;
}

// The callback runs with mu_ held and must not use this Database again, as the mutex is not
// recursive. The Cells read the live statement, so they must not be kept after the callback
// returns.
void Database::each(std::string_view sql, const Params& params, const std::function<void(const Cells&)>& on_row) {
  std::lock_guard<std::mutex> lock(mu_);
  step_locked(sql, params, [&](sqlite3_stmt* st) { on_row(Cells(st)); });
}

// Reads the whole result and keeps the first row; a LIMIT 1 in the statement saves the rest.
std::optional<Row> Database::query_one(std::string_view sql, const Params& params) {
  std::vector<Row> rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Returns null both for no row and for a NULL in the first column, so callers that must tell them
// apart need query_one(). Rows after the first are stepped through and ignored.
Json Database::scalar(std::string_view sql, const Params& params) {
  std::lock_guard<std::mutex> lock(mu_);
  Json value;
  bool first = true;
  run_locked(sql, params, [&](Json&& r) {
    if (first && !r.empty()) value = r.begin().value();
    first = false;
  });
  return value;
}

// Runs several statements in turn and discards their rows. Outside a transaction each commits by
// itself, so those before a failing one remain. The copy supplies the terminating zero that a
// string_view may lack.
void Database::execute_script(std::string_view sql) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail_locked(rc, sql);
}

void Database::commit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  // Without an open transaction COMMIT would be an error, so this returns quietly and callers may
  // commit without asking first.
  if (sqlite3_get_autocommit(db_)) return;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail_locked(rc, "COMMIT");
}

void Database::rollback() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  if (sqlite3_get_autocommit(db_)) return;
  int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail_locked(rc, "ROLLBACK");
}

bool Database::in_transaction() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ && !sqlite3_get_autocommit(db_);
}

int64_t Database::last_insert_rowid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int64_t Database::changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ ? sqlite3_changes64(db_) : 0;
}

// A second call does nothing, so closing by hand and then destroying the object is fine.
// Statements are finalized first, as they would otherwise keep the connection alive.
void Database::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return;
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  statements_.clear();
  // An open transaction is rolled back by closing; close_v2 defers the
  // release if anything is still outstanding.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Database::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ == nullptr;
}

}  // namespace velloran::db
