// A small RAII layer over the SQLite C API.
//
// `Database` owns one connection. A statement that changes rows (INSERT,
// UPDATE, DELETE, REPLACE) opens a transaction implicitly when none is open,
// and it stays open until commit() or rollback(): callers decide when their
// writes become durable. Other statements (schema changes, pragmas, reads)
// run as they are. Rows come back as `Row`s: ordered JSON objects of column
// name to value with SQLite's types kept (integers stay integers, JSON
// columns stay text).
//
// Thread-safety: a Database is used by one thread at a time; its calls are
// also serialised internally so that close() from another thread (at
// shutdown) is safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velloran::db {

// Any failure reported by SQLite ("database is locked", a syntax error...).
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A constraint was violated: a CHECK, NOT NULL, UNIQUE or foreign key.
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// One row: every selected column by name.
class Row {
 public:
  Row() : data_(Json::object()) {}
  explicit Row(Json data) : data_(std::move(data)) {}

  bool has(const std::string& column) const { return data_.contains(column); }
  bool is_null(const std::string& column) const;
  const Json& operator[](const std::string& column) const { return data_.at(column); }

  // Typed readers; each throws ValueError when the column is missing or of another type.
  std::string text(const std::string& column) const;
  std::optional<std::string> opt_text(const std::string& column) const;
  int64_t integer(const std::string& column) const;
  std::optional<int64_t> opt_integer(const std::string& column) const;
  double real(const std::string& column) const;

  const Json& json() const { return data_; }
  Json& json() { return data_; }

 private:
  const Json* find(const std::string& column) const;  // null when the row has no such column

  Json data_;
};

// Rows as a JSON array of their objects, in order.
Json rows_json(std::vector<Row> rows);

// A JSON column's stored text, parsed, when it is JSON of the kind `is_kind`
// accepts (&Json::is_object, &Json::is_array); none when absent, not JSON
// or of another kind.
std::optional<Json> stored_json(const std::optional<std::string>& text, bool (Json::*is_kind)() const noexcept);

// Each row read as a record by `of` (a repository's reader), in order.
template <class Of>
auto records_of(Of of, const std::vector<Row>& rows) {
  std::vector<std::invoke_result_t<Of, const Row&>> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(of(r));
  return out;
}
// The row read as a record by `of`; none without a row.
template <class Of>
auto record_of(Of of, const std::optional<Row>& row) -> std::optional<std::invoke_result_t<Of, const Row&>> {
  if (!row) return std::nullopt;
  return of(*row);
}

using Params = std::vector<Json>;

// The current row of a statement being stepped, read by column index, for
// the queries whose rows are many and read once (see Database::each). Valid
// only inside the callback it is given to. Readers throw ValueError when the
// column is out of range or of another type.
class Cells {
 public:
  explicit Cells(sqlite3_stmt* st) : st_(st) {}
  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> opt_text(int column) const;
  int64_t integer(int column) const;

 private:
  int type_of(int column) const;
  sqlite3_stmt* st_;
};

class Database {
 public:
  // Opens (creating) the file with the connection settings of the system:
  // write-ahead logging, foreign keys on, a 10 s busy timeout. ":memory:"
  // opens a private in-memory database. Throws DatabaseError.
  static std::shared_ptr<Database> open(const std::string& path);
  // Opens an existing file for reading only, with no settings changed.
  static std::shared_ptr<Database> open_read_only(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void execute(std::string_view sql, const Params& params = {});
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Calls `on_row` for each row, in order, without making a Row of it. The
  // database is locked meanwhile: `on_row` must not use it.
  void each(std::string_view sql, const Params& params, const std::function<void(const Cells&)>& on_row);
  // The first column of the first row, or null.
  Json scalar(std::string_view sql, const Params& params = {});
  // Several statements separated by ';', with no parameters and no implicit transaction.
  void execute_script(std::string_view sql);

  void commit();
  void rollback();
  bool in_transaction() const;
  int64_t last_insert_rowid() const;
  // Rows changed by the last statement that changed rows.
  int64_t changes() const;

  void close();
  bool closed() const;
  const std::string& path() const { return path_; }

 private:
  explicit Database(std::string path);
  sqlite3_stmt* prepare_locked(std::string_view sql);
  // Prepares (cached), binds and steps `sql`, calling `on_step` with the
  // statement at each row; the statement is reset however it ends.
  template <class OnStep>
  void step_locked(std::string_view sql, const Params& params, OnStep&& on_step);
  // The same with each row made a JSON object keyed by column name.
  template <class OnRow>
  void run_locked(std::string_view sql, const Params& params, OnRow&& on_row);
  [[noreturn]] void fail_locked(int rc, std::string_view what) const;

  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_; null once closed
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;  // guarded by mu_
};

}  // namespace velloran::db
