// Every table of the system, declared once, and the three database shapes
// composed from those declarations: the registry (version 5), a Matter
// (version 13) and the backup union (version 13: the Matter's tables but
// those derived again after a restore).
//
// The ensure-pass brings any database to its shape each time it is opened:
// a database stamped with the target version takes the fast path (only the
// stamp is read); anything else gets the row-preserving shape rebuilds, the
// missing tables, columns and indexes (derived from the declarations
// themselves), and one fresh stamp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace velloran::db {

inline constexpr int REGISTRY_SCHEMA_VERSION = 5;
inline constexpr int MATTER_SCHEMA_VERSION = 13;
inline constexpr int BACKUP_SCHEMA_VERSION = 13;

struct TableDecl {
  std::string create_sql;            // CREATE TABLE IF NOT EXISTS ...
  std::vector<std::string> indexes;  // CREATE INDEX IF NOT EXISTS ...
  std::string name() const;          // parsed from create_sql
};

// The tables of each shape, in their order.
const std::vector<const TableDecl*>& registry_tables();
const std::vector<const TableDecl*>& matter_tables();
const std::vector<const TableDecl*>& backup_union_tables();

// The full creation text of each shape: schema_version, then each table
// followed by its indexes.
const std::string& REGISTRY_SCHEMA();
const std::string& MATTER_SCHEMA();
const std::string& BACKUP_UNION_SCHEMA();

// Opens a connection with the system's settings; no schema work.
std::shared_ptr<Database> get_connection(const std::string& path);

// Create the parent folder (unless ":memory:"), open, run the ensure-pass.
std::shared_ptr<Database> init_registry_db(const std::string& path);
std::shared_ptr<Database> init_matter_db(const std::string& path);
std::shared_ptr<Database> init_backup_db(const std::string& path);

// The ensure-pass on an open connection.
void ensure_schema(Database& db, const std::vector<const TableDecl*>& tables, int version);

// One declared column, as SQLite reads it back from the declaration.
struct DeclaredColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_sql;  // the DEFAULT expression text
  bool primary_key = false;
};
std::vector<DeclaredColumn> declared_columns(const TableDecl& table);

}  // namespace velloran::db
