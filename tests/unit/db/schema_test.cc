/*
 * Checks that the init functions create the registry, matter and backup databases in their current
 * shape and bring older files up to it without losing rows. Migration tests write an old file, let
 * that connection close, run init on the same path and then query the result. Composed SQL text
 * and init must build identical tables, and a migration that would leave broken references must
 * roll back whole. The last tests cover how query results are read, by column name or by index.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velloran::db {
namespace {

namespace fs = std::filesystem;

// The table name is joined into the SQL because SQLite cannot bind an identifier as a parameter.
// Pass only fixed names from the tests.
int64_t count(Database& db, const std::string& table) {
  return db.scalar("SELECT COUNT(*) FROM " + table).get<int64_t>();
}

// Returns every stamp row, so callers can check that there is exactly one as well as what it says.
std::vector<Row> stamps(Database& db) { return db.query("SELECT * FROM schema_version"); }

TEST(Schema, OpeningAMissingPathCreatesFolderAndStampsTheShape) {
  testing::TempDir dir;
  // Pairs each init function with the version it must stamp, so the same checks run over all three
  // shapes.
  const std::pair<std::shared_ptr<Database> (*)(const std::string&), int> shapes[] = {
      {&init_registry_db, REGISTRY_SCHEMA_VERSION},
      {&init_matter_db, MATTER_SCHEMA_VERSION},
      {&init_backup_db, BACKUP_SCHEMA_VERSION}};
  int n = 0;
  for (const auto& [init, version] : shapes) {
    // Each shape gets its own path with two missing folder levels, so init has to create the whole
    // chain and not just the last folder.
    fs::path path = dir.path() / ("missing" + std::to_string(n++)) / "deeper" / "x.db";
    auto db = init(path.string());
    ASSERT_TRUE(fs::exists(path));
    auto rows = stamps(*db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].integer("version"), version);
    EXPECT_EQ(rows[0].text("applied_at").size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
    // An in-memory database cannot use write-ahead logging, so this check needs the real file
    // created above.
    EXPECT_EQ(db->scalar("PRAGMA journal_mode").get<std::string>(), "wal");
    // SQLite keeps this setting per connection and does not save it in the file, so init has to
    // switch it on at every open.
    EXPECT_EQ(db->scalar("PRAGMA foreign_keys").get<int64_t>(), 1);
  }
}

TEST(Schema, AStampedDatabaseIsLeftUntouched) {
  testing::TempDir dir;
  std::string path = (dir.path() / "m.db").string();
  int64_t cookie;
  std::string applied;
  {
    auto db = init_matter_db(path);
    cookie = db->scalar("PRAGMA schema_version").get<int64_t>();
    applied = stamps(*db)[0].text("applied_at");
  }
  // The first connection was closed by the end of the block above, so this is a true reopening of
  // a finished file.
  auto again = init_matter_db(path);
  // SQLite bumps its schema cookie on any CREATE, ALTER or DROP.
  EXPECT_EQ(again->scalar("PRAGMA schema_version").get<int64_t>(), cookie);
  EXPECT_EQ(stamps(*again)[0].text("applied_at"), applied);
}

TEST(Schema, ComposedShapesComeFromTheSameDeclarations) {
  auto names = [](const std::vector<const TableDecl*>& tables) {
    std::vector<std::string> out;
    for (auto* t : tables) out.push_back(t->name());
    return out;
  };
  EXPECT_EQ(names(registry_tables()), (std::vector<std::string>{"jobs", "telemetry_events"}));
  EXPECT_EQ(names(matter_tables()),
            (std::vector<std::string>{"documents", "pages", "candidates", "review_actions", "manifests", "outputs",
                                      "propagation_groups", "disclosure_pack_revisions", "excluded_source_files",
                                      "document_sketches", "duplicate_groups", "duplicate_members"}));
  // The copy finder's tables are derived again after a restore: never backed up.
  std::vector<std::string> both = names(registry_tables());
  // The union lists the registry tables first and then the matter tables in their own order, so
  // the comparison fixes the sequence as well as the members.
  for (auto& n : names(matter_tables())) {
    if (n != "document_sketches" && n != "duplicate_groups" && n != "duplicate_members") both.push_back(n);
  }
  EXPECT_EQ(names(backup_union_tables()), both);

  // Calling rfind with position 0 tests for a prefix: the script has to begin with the stamp
  // table.
  EXPECT_EQ(BACKUP_UNION_SCHEMA().rfind("CREATE TABLE IF NOT EXISTS schema_version", 0), 0u);
  // The index on jobs comes before the next table's CREATE, which shows that each table's indexes
  // are written with it and not gathered at the end.
  EXPECT_LT(BACKUP_UNION_SCHEMA().find("idx_jobs_created"),
            BACKUP_UNION_SCHEMA().find("TABLE IF NOT EXISTS telemetry_events"));
  // The composed text builds exactly the tables the ensure-pass builds.
  auto scripted = Database::open(":memory:");
  scripted->execute_script(MATTER_SCHEMA());
  auto ensured = init_matter_db(":memory:");
  // The filter leaves out SQLite's internal objects, such as automatic indexes. The sql column
  // holds the CREATE text as written, so even a difference in spacing between the two routes would
  // show up.
  const char* q = "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name";
  auto a = scripted->query(q);
  auto b = ensured->query(q);
  // The sizes are asserted, not just expected, because the loop below indexes both lists by the
  // same counter.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].json(), b[i].json());
}

TEST(Schema, TableNameThatCannotBeParsedIsAProgrammingError) {
  // Building the declaration does not throw; the name is taken from the CREATE text when name() is
  // called, so the error appears there.
  TableDecl bad{"CREATE VIEW nothing AS SELECT 1", {}};
  try {
    (void)bad.name();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "could not parse table name from: CREATE VIEW nothing AS SELECT 1");
  }
}

// An older Matter database: pages without 'confirmed_clear' in its CHECK,
// documents without the later exclusion columns, and a select-similar table
// without origin_kind whose origin was required.
void write_old_matter_db(const std::string& path) {
  // The connection lives only for this function, so the file is closed again by the time a test
  // passes it to init.
  auto db = Database::open(path);
  // Parents are created and filled before the rows that refer to them. The data is one document
  // with two pages, one candidate on each page and one group, which gives the tests their expected
  // counts.
  db->execute_script(R"(
    CREATE TABLE schema_version (version INTEGER NOT NULL, applied_at TEXT NOT NULL);
    INSERT INTO schema_version VALUES (7, '2024-01-01T00:00:00Z');
    CREATE TABLE documents (
        document_id TEXT PRIMARY KEY, job_id TEXT NOT NULL, filename TEXT NOT NULL, source_path TEXT NOT NULL,
        source_hash TEXT NOT NULL, file_size_bytes INTEGER NOT NULL, page_count INTEGER NOT NULL,
        source_type TEXT DEFAULT 'local', source_id TEXT, status TEXT NOT NULL DEFAULT 'indexed',
        error_message TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE pages (
        page_id TEXT PRIMARY KEY,
        document_id TEXT NOT NULL REFERENCES documents (document_id) ON DELETE CASCADE,
        page_number INTEGER NOT NULL, render_width_px INTEGER, render_height_px INTEGER, render_dpi INTEGER,
        has_text_layer INTEGER NOT NULL DEFAULT 0, ocr_status TEXT DEFAULT 'not_needed',
        candidate_count INTEGER NOT NULL DEFAULT 0,
        review_status TEXT NOT NULL DEFAULT 'pending' CHECK (review_status IN ('pending', 'in_progress', 'completed')),
        render_path TEXT, created_at TEXT NOT NULL, UNIQUE (document_id, page_number));
    CREATE TABLE candidates (
        candidate_id TEXT PRIMARY KEY,
        document_id TEXT NOT NULL REFERENCES documents (document_id) ON DELETE CASCADE,
        page_id TEXT NOT NULL REFERENCES pages (page_id) ON DELETE CASCADE,
        category TEXT NOT NULL, bbox_x INTEGER NOT NULL, bbox_y INTEGER NOT NULL, bbox_w INTEGER NOT NULL,
        bbox_h INTEGER NOT NULL, bbox_page INTEGER NOT NULL, confidence REAL NOT NULL, method TEXT NOT NULL,
        status TEXT NOT NULL DEFAULT 'pending', label TEXT NOT NULL DEFAULT '', context TEXT NOT NULL DEFAULT '',
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE propagation_groups (
        group_id TEXT PRIMARY KEY, job_id TEXT NOT NULL, origin_candidate_id TEXT NOT NULL,
        origin_string TEXT NOT NULL, match_mode TEXT NOT NULL, scope TEXT NOT NULL, created_at TEXT NOT NULL);
    INSERT INTO documents VALUES ('d1', 'j1', 'a.pdf', '/a.pdf', 'h', 10, 2, 'local', NULL, 'indexed', NULL, 't', 't');
    INSERT INTO pages (page_id, document_id, page_number, created_at) VALUES ('p1', 'd1', 1, 't'), ('p2', 'd1', 2, 't');
    INSERT INTO candidates (candidate_id, document_id, page_id, category, bbox_x, bbox_y, bbox_w, bbox_h, bbox_page,
        confidence, method, created_at, updated_at)
      VALUES ('c1', 'd1', 'p1', 'email', 1, 2, 3, 4, 1, 1.0, 'heuristic_pii', 't', 't'),
             ('c2', 'd1', 'p2', 'phone', 1, 2, 3, 4, 2, 1.0, 'heuristic_pii', 't', 't');
    INSERT INTO propagation_groups VALUES ('g1', 'j1', 'c1', 'jo@x.org', 'exact', 'document', 't');
  )");
}

TEST(Schema, WideningPagesKeepsEveryPageAndCandidate) {
  testing::TempDir dir;
  std::string path = (dir.path() / "old.db").string();
  write_old_matter_db(path);
  // SQLite cannot alter a CHECK in place, so pages has to be rebuilt and the old table dropped.
  // With foreign keys on, a drop first deletes the rows, which would cascade into candidates and
  // empty it.
  auto db = init_matter_db(path);
  EXPECT_EQ(count(*db, "pages"), 2);
  EXPECT_EQ(count(*db, "candidates"), 2);  // the cascade was not armed while pages was dropped
  db->execute("UPDATE pages SET review_status = 'confirmed_clear' WHERE page_id = 'p1'");
  db->commit();
  // The set of allowed values is wider but still closed: the rebuilt CHECK refuses an unknown
  // status.
  EXPECT_THROW(db->execute("UPDATE pages SET review_status = 'bogus' WHERE page_id = 'p1'"), IntegrityError);
  db->rollback();
  // The rebuilt table keeps its foreign key and its indexes.
  EXPECT_FALSE(db->scalar("SELECT 1 FROM sqlite_master WHERE name = 'idx_pages_review'").is_null());
  // Enforcement has to be back on once the rebuild is over, or the delete below would leave pages
  // and candidates behind.
  EXPECT_EQ(db->scalar("PRAGMA foreign_keys").get<int64_t>(), 1);
  // One delete has to travel two levels, from the document to its pages and from the pages to
  // their candidates, so the rebuilt table must still link both ways.
  db->execute("DELETE FROM documents WHERE document_id = 'd1'");
  db->commit();
  EXPECT_EQ(count(*db, "pages"), 0);
  EXPECT_EQ(count(*db, "candidates"), 0);
}

TEST(Schema, OldSelectSimilarGroupsAndMissingColumnsAreBroughtForward) {
  testing::TempDir dir;
  std::string path = (dir.path() / "old.db").string();
  write_old_matter_db(path);
  auto db = init_matter_db(path);
  auto g = db->query_one("SELECT * FROM propagation_groups WHERE group_id = 'g1'");
  ASSERT_TRUE(g);
  // The old table had no such column. Its origin was required, so each existing group came from a
  // candidate and is filled in that way, with case still significant.
  EXPECT_EQ(g->text("origin_kind"), "candidate");
  EXPECT_EQ(g->integer("ignore_case"), 0);
  EXPECT_EQ(g->text("origin_string"), "jo@x.org");
  // A typed origin needs no candidate now.
  db->execute(
      "INSERT INTO propagation_groups (group_id, job_id, origin_kind, origin_string, match_mode, scope, "
      "created_at) VALUES ('g2', 'j1', 'typed', 's', 'exact', 'document', 't')");
  db->commit();

  auto d = db->query_one("SELECT * FROM documents WHERE document_id = 'd1'");
  // The column's presence is checked first because is_null also returns true for a column that
  // does not exist.
  ASSERT_TRUE(d->has("excluded_at"));
  EXPECT_TRUE(d->is_null("excluded_at"));
  EXPECT_EQ(d->integer("exclusion_note_suppressed"), 0);
  auto c = db->query_one("SELECT * FROM candidates WHERE candidate_id = 'c1'");
  // Candidates stored before these columns existed take the defaults: they propose redaction and
  // carry an empty detector version.
  EXPECT_EQ(c->text("proposed_action"), "redact");
  EXPECT_EQ(c->text("detector_version"), "");
  auto rows = stamps(*db);
  // The old stamp of 7 is replaced, not joined by a second row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("version"), MATTER_SCHEMA_VERSION);
}

// One migration case: an old table with a narrow CHECK, a row that fits it, an insert that only
// the widened table accepts, and the init function that must do the widening.
struct Widening {
  const char* table;
  const char* old_create;
  const char* insert_old;
  const char* use_new_value;
  std::shared_ptr<Database> (*init)(const std::string&);
};

// The old files hold a single table and no stamp at all, so init must also cope with an
// unversioned database and create whatever else the shape needs.
TEST(Schema, EachClosedValueSetIsWidenedKeepingRows) {
  const Widening cases[] = {
      {"review_actions",
       "CREATE TABLE review_actions (action_id TEXT PRIMARY KEY, job_id TEXT NOT NULL, document_id TEXT NOT NULL, "
       "page_id TEXT, candidate_id TEXT, action_type TEXT NOT NULL CHECK (action_type IN ('accept', "
       "'exclude_document')), created_at TEXT NOT NULL)",
       "INSERT INTO review_actions VALUES ('a1', 'j', 'd', 'p', NULL, 'accept', 't')",
       "INSERT INTO review_actions (action_id, job_id, document_id, action_type, created_at, provenance) "
       "VALUES ('a2', 'j', 'd', 'include_document', 't', 'operator')",
       &init_matter_db},
      {"telemetry_events",
       "CREATE TABLE telemetry_events (event_id TEXT PRIMARY KEY, event_type TEXT NOT NULL CHECK (event_type IN "
       "('review.accept')), payload_json TEXT NOT NULL, created_at TEXT NOT NULL)",
       "INSERT INTO telemetry_events VALUES ('e1', 'review.accept', '{}', 't')",
       "INSERT INTO telemetry_events (event_id, event_type, payload_json, created_at) "
       "VALUES ('e2', 'review.page_confirmed_clear', '{}', 't')",
       &init_registry_db},
      {"jobs",
       "CREATE TABLE jobs (job_id TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'created', matter_type TEXT NOT "
       "NULL DEFAULT 'general' CHECK (matter_type IN ('sar', 'general')), created_at TEXT NOT NULL, updated_at TEXT "
       "NOT NULL)",
       "INSERT INTO jobs VALUES ('j1', 'review', 'sar', 't', 't')",
       "INSERT INTO jobs (job_id, matter_type, created_at, updated_at) VALUES ('j2', 'education_record', 't', 't')",
       &init_registry_db},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = (dir.path() / "old.db").string();
    {
      // The inner block closes this connection before init opens the same path.
      auto old = Database::open(path);
      old->execute_script(c.old_create);
      old->execute_script(c.insert_old);
    }
    auto db = c.init(path);
    EXPECT_EQ(count(*db, c.table), 1) << c.table;
    // The value used here is absent from the old CHECK, so the insert passes only if the
    // constraint was rebuilt. For review_actions it also uses the provenance column, which the old
    // table lacks.
    EXPECT_NO_THROW(db->execute(c.use_new_value)) << c.table;
    db->commit();
    // The old row and the new one together make two, so the rebuild neither lost nor doubled the
    // existing row.
    EXPECT_EQ(count(*db, c.table), 2) << c.table;
  }
}

TEST(Schema, ARebuildThatWouldLeaveBrokenReferencesIsRolledBack) {
  testing::TempDir dir;
  std::string path = (dir.path() / "old.db").string();
  write_old_matter_db(path);
  {
    // A candidate pointing at a page that does not exist, written with checks off.
    auto db = Database::open(path);
    // Without this, a connection that enforces foreign keys would refuse the row naming the page
    // 'ghost'.
    db->execute_script("PRAGMA foreign_keys = OFF");
    db->execute_script(
        "INSERT INTO candidates (candidate_id, document_id, page_id, category, bbox_x, bbox_y, "
        "bbox_w, bbox_h, bbox_page, confidence, method, created_at, updated_at) VALUES ('c9', 'd1', "
        "'ghost', 'email', 1, 1, 1, 1, 1, 1.0, 'heuristic_pii', 't', 't')");
  }
  try {
    init_matter_db(path);
    FAIL() << "expected the rebuild to refuse";
  } catch (const Error& e) {
    // The message counts the single violation planted above. The check finds a reference that was
    // already broken before the rebuild, so such a file cannot be migrated until that row is dealt
    // with.
    EXPECT_EQ(std::string(e.what()), "pages rebuild left 1 foreign-key violation(s); rolled back");
  }
  // Opened directly and not through init, which would try the migration again; this shows the file
  // as the rollback left it.
  auto db = Database::open(path);
  EXPECT_EQ(count(*db, "pages"), 2);
  std::string sql = db->scalar("SELECT sql FROM sqlite_master WHERE name = 'pages'").get<std::string>();
  EXPECT_EQ(sql.find("confirmed_clear"), std::string::npos);  // the old table is back as it was
  // The version is still 7, so a failed rebuild does not mark the file as current and the next
  // init will try again.
  EXPECT_EQ(db->scalar("SELECT version FROM schema_version").get<int64_t>(), 7);
}

TEST(Schema, AFutureStampIsProcessedAndReplaced) {
  testing::TempDir dir;
  std::string path = (dir.path() / "r.db").string();
  {
    auto db = init_registry_db(path);
    db->execute("DELETE FROM schema_version");
    // Two rows, both ahead of this build, cover a newer stamp and a duplicated one together. Init
    // does not refuse the file; it ends with one row at its own version.
    db->execute("INSERT INTO schema_version VALUES (99, 'x'), (98, 'y')");
    db->commit();
  }
  auto db = init_registry_db(path);
  auto rows = stamps(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("version"), REGISTRY_SCHEMA_VERSION);
}

TEST(Schema, DeletingADocumentCascadesToEverythingItOwns) {
  auto db = init_matter_db(":memory:");
  // Only columns without a default are given. The rows form a chain in which the output refers to
  // both the document and the manifest, so parents are inserted first.
  db->execute_script(R"(
    INSERT INTO documents (document_id, job_id, filename, source_path, source_hash, file_size_bytes, page_count,
      created_at, updated_at) VALUES ('d1', 'j', 'a.pdf', '/a.pdf', 'h', 1, 1, 't', 't');
    INSERT INTO pages (page_id, document_id, page_number, created_at) VALUES ('p1', 'd1', 1, 't');
    INSERT INTO candidates (candidate_id, document_id, page_id, category, bbox_x, bbox_y, bbox_w, bbox_h, bbox_page,
      confidence, method, created_at, updated_at) VALUES ('c1', 'd1', 'p1', 'email', 1, 1, 1, 1, 1, 1, 'manual', 't', 't');
    INSERT INTO manifests (manifest_id, job_id, document_id, manifest_json, original_sha256, total_redactions,
      pages_with_redactions, created_at, updated_at) VALUES ('m1', 'j', 'd1', '{}', 'h', 1, 1, 't', 't');
    INSERT INTO outputs (output_id, job_id, document_id, manifest_id, file_path, output_sha256, pages_rasterised,
      pages_copied, total_redactions, created_at) VALUES ('o1', 'j', 'd1', 'm1', '/o.pdf', 'h', 1, 0, 1, 't');
  )");
  db->execute("DELETE FROM documents WHERE document_id = 'd1'");
  db->commit();
  // The tables start with one row each, so a zero in all four means the single delete reached
  // every one of them.
  for (const char* t : {"pages", "candidates", "manifests", "outputs"}) EXPECT_EQ(count(*db, t), 0) << t;
}

// A row is its columns by name, in the query's order, read by type; a name
// given twice keeps its last value, once.
TEST(Rows, ColumnsByNameInOrderAndARepeatedNameKeepsItsLastValue) {
  auto db = Database::open(":memory:");
  // Using at(0) throws if the query returned nothing, where plain indexing would be undefined.
  const Row row = db->query("SELECT 'x' AS b, 2 AS a, NULL AS c, 1.5 AS d").at(0);
  EXPECT_EQ(row.json().dump(), R"({"b":"x","a":2,"c":null,"d":1.5})");
  EXPECT_EQ(row.text("b"), "x");
  EXPECT_EQ(row.integer("a"), 2);
  EXPECT_EQ(row.opt_text("c"), std::nullopt);
  EXPECT_DOUBLE_EQ(row.real("d"), 1.5);
  // Typed reads do not convert: asking for text from an integer column throws, and so does naming
  // a column that is not there.
  EXPECT_THROW(row.text("a"), ValueError);
  EXPECT_THROW(row.integer("missing"), ValueError);
  // Unlike the typed reads, is_null treats a missing name as null. Use has() where the difference
  // matters.
  EXPECT_TRUE(row.is_null("missing"));

  const Row repeated = db->query("SELECT 1 AS a, 'y' AS z, 3 AS a").at(0);
  // The repeated name keeps its first position but takes the last value, so a stays ahead of z and
  // reads 3, not 1.
  EXPECT_EQ(repeated.json().dump(), R"({"a":3,"z":"y"})");
}

// Stepping rows reads the same values by index, each row once and in order,
// with the same refusals.
TEST(Rows, SteppedRowsReadByIndexInOrder) {
  auto db = Database::open(":memory:");
  db->execute("CREATE TABLE t (n INTEGER, s TEXT, b BLOB)");
  // Rows go in as 3, 2, 1, so ascending output can only come from the ORDER BY. Row 2 has a null
  // text, to show how a null is stepped over.
  for (int i = 3; i >= 1; --i)
    db->execute("INSERT INTO t VALUES (?, ?, ?)", {i, i == 2 ? Json(nullptr) : Json("s" + std::to_string(i)), "b"});
  std::vector<std::string> seen;
  // The bound 2 filters out row 1, leaving two calls of the callback, for n = 2 and then n = 3.
  db->each("SELECT n, s, b FROM t WHERE n >= ? ORDER BY n", {2}, [&](const Cells& r) {
    seen.push_back(std::to_string(r.integer(0)) + ":" + r.opt_text(1).value_or("null") + ":" + r.text(2));
    // Column 1 is null in one row and text in the other, and integer() refuses both. The next two
    // lines try text() on an integer and on index 3, one past the last column.
    EXPECT_THROW(r.integer(1), ValueError);
    EXPECT_THROW(r.text(0), ValueError);
    EXPECT_THROW(r.text(3), ValueError);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"2:null:b", "3:s3:b"}));
}

}  // namespace
}  // namespace velloran::db
