/*
 * Declares the tables as SQL text and brings a SQLite database, old or new, into line with them.
 * The init functions open a connection through init_db and pass it to ensure_schema with a table
 * list and a target version. There a matching stamp ends the work; otherwise old tables are
 * rebuilt first, then each listed table is created, given its missing columns and indexed, and the
 * stamp is written last. Column facts come from running a declaration in a scratch in-memory
 * database, so the CREATE text is the one source for new tables, added columns and the widening
 * rebuilds.
 */
#include "db/schema.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include "common/clock.h"
#include "common/log.h"

namespace velloran::db {

namespace {

// --- Declarations: one per table. ---

const TableDecl kJobs{R"(CREATE TABLE IF NOT EXISTS jobs (
    job_id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL DEFAULT 'redaction',
    status TEXT NOT NULL DEFAULT 'created'
        CHECK (status IN ('created', 'indexing', 'detecting', 'review', 'redacting', 'completed', 'failed', 'cancelled')),
    source_mode TEXT NOT NULL DEFAULT 'local_folder'
        CHECK (source_mode IN ('local_folder', 'gdrive', 'single_file', 'handoff_bundle')),
    source_path TEXT,
    source_id TEXT,
    review_mode TEXT NOT NULL DEFAULT 'all_pages'
        CHECK (review_mode IN ('all_pages', 'detections_only', 'auto_accept')),
    detection_policy TEXT,
    workspace_path TEXT,
    document_count INTEGER NOT NULL DEFAULT 0,
    page_count INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    redaction_count INTEGER NOT NULL DEFAULT 0,
    progress_current INTEGER NOT NULL DEFAULT 0,
    progress_total INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT,
    matter_name TEXT,
    matter_description TEXT,
    handoff_case_id TEXT,
    handoff_version TEXT,
    handoff_bundle_sha256 TEXT,
    subject_emails_json TEXT,
    requester_emails_json TEXT,
    archived_at TEXT,
    matter_type TEXT NOT NULL DEFAULT 'general'
        CHECK (matter_type IN ('sar', 'foi', 'eir', 'complaint', 'general', 'education_record')),
    requester_name TEXT,
    requester_relationship TEXT,
    excluded_files_json TEXT,
    lifecycle_state TEXT NOT NULL DEFAULT 'draft',
    state_changed_at TEXT,
    current_revision INTEGER NOT NULL DEFAULT 0,
    jurisdiction TEXT,
    institution_type TEXT,
    subject_json TEXT,
    received_date TEXT
))",
                      {"CREATE INDEX IF NOT EXISTS idx_jobs_status ON jobs (status)",
                       "CREATE INDEX IF NOT EXISTS idx_jobs_created ON jobs (created_at)"}};

// The ids carry no REFERENCES, so an event outlives the job or document it names; in the registry
// shape the document tables are not in the same database, and a SQLite foreign key cannot reach
// into another one. A new event type needs more than an edit of the list here, because a database
// that already has the table keeps its old CHECK until widen() rebuilds it.
const TableDecl kTelemetryEvents{R"(CREATE TABLE IF NOT EXISTS telemetry_events (
    event_id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL CHECK (event_type IN (
        'detection.started', 'detection.document_complete', 'detection.completed',
        'review.accept', 'review.reject', 'review.reset', 'review.dismiss', 'review.resize',
        'review.relabel', 'review.add_candidate', 'review.page_complete', 'review.page_confirmed_clear',
        'redaction.manifest_built', 'redaction.applied', 'redaction.validation_complete',
        'backup.created', 'backup.restored')),
    job_id TEXT,
    document_id TEXT,
    page_id TEXT,
    candidate_id TEXT,
    payload_json TEXT NOT NULL,
    payload_version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    uploaded_at TEXT,
    upload_attempts INTEGER NOT NULL DEFAULT 0
))",
                                 {"CREATE INDEX IF NOT EXISTS idx_telemetry_type ON telemetry_events (event_type)",
                                  "CREATE INDEX IF NOT EXISTS idx_telemetry_job ON telemetry_events (job_id)",
                                  "CREATE INDEX IF NOT EXISTS idx_telemetry_created ON telemetry_events (created_at)"}};

// Root of the cascades in a Matter: deleting a row also deletes its pages, candidates, manifests,
// outputs, sketch and duplicate memberships, while review_actions, which has no foreign key, keeps
// its rows. job_id is a plain value because jobs belongs to the registry list and not to the
// Matter list.
const TableDecl kDocuments{R"(CREATE TABLE IF NOT EXISTS documents (
    document_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    source_path TEXT NOT NULL,
    source_hash TEXT NOT NULL,
    file_size_bytes INTEGER NOT NULL,
    page_count INTEGER NOT NULL,
    source_type TEXT DEFAULT 'local'
        CHECK (source_type IN ('local', 'gdrive', 'web', 'handoff', 'converted')),
    source_id TEXT,
    status TEXT NOT NULL DEFAULT 'indexed'
        CHECK (status IN ('indexed', 'detecting', 'detected', 'reviewing', 'reviewed', 'redacting', 'redacted', 'failed')),
    error_message TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    conversion_warnings_json TEXT,
    detected_signatures_at TEXT,
    detected_pii_at TEXT,
    detected_credentials_at TEXT,
    detected_pro_pii_at TEXT,
    detected_identifiers_at TEXT,
    failure_phase TEXT,
    excluded_at TEXT,
    exclusion_reason TEXT,
    exclusion_note TEXT,
    exclusion_note_suppressed INTEGER NOT NULL DEFAULT 0 CHECK (exclusion_note_suppressed IN (0, 1)),
    exclusion_duplicate_of TEXT
))",
                           {"CREATE INDEX IF NOT EXISTS idx_documents_job ON documents (job_id)",
                            "CREATE INDEX IF NOT EXISTS idx_documents_status ON documents (status)",
                            "CREATE INDEX IF NOT EXISTS idx_documents_hash ON documents (source_hash)"}};

// The UNIQUE pair allows one row per page number in a document: a second page 3 for the same
// document_id fails, while page 3 of another document is accepted. ocr_status has a CHECK but no
// NOT NULL, and a CHECK fails only when it is false, so NULL is accepted there as well.
const TableDecl kPages{R"(CREATE TABLE IF NOT EXISTS pages (
    page_id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents (document_id) ON DELETE CASCADE,
    page_number INTEGER NOT NULL,
    render_width_px INTEGER,
    render_height_px INTEGER,
    render_dpi INTEGER,
    has_text_layer INTEGER NOT NULL DEFAULT 0 CHECK (has_text_layer IN (0, 1)),
    ocr_status TEXT DEFAULT 'not_needed' CHECK (ocr_status IN ('not_needed', 'pending', 'completed', 'failed')),
    candidate_count INTEGER NOT NULL DEFAULT 0,
    review_status TEXT NOT NULL DEFAULT 'pending'
        CHECK (review_status IN ('pending', 'in_progress', 'completed', 'confirmed_clear')),
    render_path TEXT,
    first_viewed_at TEXT,
    created_at TEXT NOT NULL,
    hidden_text_chars INTEGER,
    hidden_text_json TEXT,
    UNIQUE (document_id, page_number)
))",
                       {"CREATE INDEX IF NOT EXISTS idx_pages_document ON pages (document_id)",
                        "CREATE INDEX IF NOT EXISTS idx_pages_review ON pages (review_status)"}};

// A candidate hangs from its page and from its document, and deleting either one removes it. The
// two keys are checked separately, so whoever writes a row must supply a page of that same
// document. propagation_group_id has no REFERENCES, which lets propagation_groups be dropped and
// rebuilt without touching candidates.
const TableDecl kCandidates{R"(CREATE TABLE IF NOT EXISTS candidates (
    candidate_id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents (document_id) ON DELETE CASCADE,
    page_id TEXT NOT NULL REFERENCES pages (page_id) ON DELETE CASCADE,
    category TEXT NOT NULL CHECK (category IN (
        'signature', 'phone', 'email', 'credential', 'person_name', 'dob', 'address', 'national_id',
        'financial_account', 'ip_address', 'username', 'medical_term', 'biometric', 'mixed_pii_block',
        'tabular_block', 'section_redaction', 'unknown_other')),
    bbox_x INTEGER NOT NULL,
    bbox_y INTEGER NOT NULL,
    bbox_w INTEGER NOT NULL,
    bbox_h INTEGER NOT NULL,
    bbox_page INTEGER NOT NULL,
    confidence REAL NOT NULL,
    method TEXT NOT NULL CHECK (method IN ('ml_onnx', 'heuristic_pii', 'ner_model', 'manual')),
    detector_version TEXT NOT NULL DEFAULT '',
    detection_pattern_id TEXT,
    subtypes_json TEXT,
    subtype_counts_json TEXT,
    proposed_action TEXT NOT NULL DEFAULT 'redact'
        CHECK (proposed_action IN ('redact', 'retain', 'escalate', 'uncertain')),
    rationale_json TEXT,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'accepted', 'rejected', 'resized', 'dismissed')),
    reason_code TEXT,
    tags_json TEXT,
    operator_reason TEXT,
    label TEXT NOT NULL DEFAULT '',
    context TEXT NOT NULL DEFAULT '',
    metadata_json TEXT,
    propagation_group_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))",
                            {"CREATE INDEX IF NOT EXISTS idx_candidates_document ON candidates (document_id)",
                             "CREATE INDEX IF NOT EXISTS idx_candidates_page ON candidates (page_id)",
                             "CREATE INDEX IF NOT EXISTS idx_candidates_status ON candidates (status)",
                             "CREATE INDEX IF NOT EXISTS idx_candidates_category ON candidates (category)",
                             "CREATE INDEX IF NOT EXISTS idx_candidates_bbox ON candidates (bbox_page)"}};

// An action keeps its ids as plain values, so removing a document or a candidate leaves the
// actions taken on it in place. provenance may be NULL despite its list, since NULL IN (...) gives
// NULL and a CHECK rejects only false.
const TableDecl kReviewActions{
    R"(CREATE TABLE IF NOT EXISTS review_actions (
    action_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    page_id TEXT,
    candidate_id TEXT,
    action_type TEXT NOT NULL CHECK (action_type IN (
        'accept', 'reject', 'resize', 'relabel', 'add_candidate', 'remove_candidate', 'accept_all_page',
        'reject_all_page', 'reset_page', 'redetect_page', 'undo', 'complete_page', 'confirm_page_clear',
        'complete_document', 'dismiss_all_page', 'record_reason', 'decide_separately', 'follow_origin',
        'exclude_document', 'include_document')),
    old_status TEXT,
    new_status TEXT,
    old_bbox_json TEXT,
    new_bbox_json TEXT,
    old_category TEXT,
    new_category TEXT,
    reviewer_id TEXT,
    created_at TEXT NOT NULL,
    tags_json TEXT,
    reason TEXT,
    provenance TEXT CHECK (provenance IN ('operator', 'group', 'follow', 'propagation')),
    detail_json TEXT
))",
    {"CREATE INDEX IF NOT EXISTS idx_review_actions_job ON review_actions (job_id)",
     "CREATE INDEX IF NOT EXISTS idx_review_actions_candidate ON review_actions (candidate_id)",
     "CREATE INDEX IF NOT EXISTS idx_review_actions_page ON review_actions (page_id)",
     "CREATE INDEX IF NOT EXISTS idx_review_actions_created ON review_actions (created_at)"}};

const TableDecl kManifests{R"(CREATE TABLE IF NOT EXISTS manifests (
    manifest_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    document_id TEXT NOT NULL REFERENCES documents (document_id) ON DELETE CASCADE,
    manifest_json TEXT NOT NULL,
    original_sha256 TEXT NOT NULL,
    total_redactions INTEGER NOT NULL,
    pages_with_redactions INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'approved', 'applied', 'superseded')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))",
                           {"CREATE INDEX IF NOT EXISTS idx_manifests_job ON manifests (job_id)",
                            "CREATE INDEX IF NOT EXISTS idx_manifests_document ON manifests (document_id)"}};

// manifest_id has no ON DELETE action, so a manifest cannot be deleted on its own while an output
// still points to it. Deleting the document works, because manifest and output both cascade from
// it and SQLite makes the check when the statement ends.
const TableDecl kOutputs{R"(CREATE TABLE IF NOT EXISTS outputs (
    output_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    document_id TEXT NOT NULL REFERENCES documents (document_id) ON DELETE CASCADE,
    manifest_id TEXT NOT NULL REFERENCES manifests (manifest_id),
    file_path TEXT NOT NULL,
    output_sha256 TEXT NOT NULL,
    file_size_bytes INTEGER,
    pages_rasterised INTEGER NOT NULL,
    pages_copied INTEGER NOT NULL,
    total_redactions INTEGER NOT NULL,
    validation_status TEXT NOT NULL DEFAULT 'pending'
        CHECK (validation_status IN ('pending', 'passed', 'failed', 'skipped')),
    validation_json TEXT,
    created_at TEXT NOT NULL
))",
                         {"CREATE INDEX IF NOT EXISTS idx_outputs_job ON outputs (job_id)",
                          "CREATE INDEX IF NOT EXISTS idx_outputs_document ON outputs (document_id)"}};

// The last CHECK ties two columns together: a 'typed' or 'imported' origin may leave
// origin_candidate_id NULL, a 'candidate' origin may not. As origin_kind defaults to 'candidate',
// an INSERT that omits both columns fails.
const TableDecl kPropagationGroups{R"(CREATE TABLE IF NOT EXISTS propagation_groups (
    group_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    origin_candidate_id TEXT,
    origin_kind TEXT NOT NULL DEFAULT 'candidate' CHECK (origin_kind IN ('candidate', 'typed', 'imported')),
    origin_string TEXT NOT NULL,
    match_mode TEXT NOT NULL CHECK (match_mode IN ('exact', 'fuzzy')),
    ignore_case INTEGER NOT NULL DEFAULT 0 CHECK (ignore_case IN (0, 1)),
    scope TEXT NOT NULL CHECK (scope IN ('document', 'matter')),
    created_at TEXT NOT NULL,
    CHECK (origin_kind != 'candidate' OR origin_candidate_id IS NOT NULL)
))",
                                   {}};

// A revision may point to another row of this same table, and a row pointed to cannot be deleted
// while the later one remains. No index is listed because the one SQLite builds for UNIQUE
// (job_id, revision_no) starts with job_id and already serves lookups by job.
const TableDecl kDisclosurePackRevisions{R"(CREATE TABLE IF NOT EXISTS disclosure_pack_revisions (
    revision_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    revision_no INTEGER NOT NULL,
    produced_at TEXT NOT NULL,
    bundle_dir TEXT NOT NULL,
    bundle_sha256 TEXT NOT NULL,
    manifest_json TEXT NOT NULL,
    supersedes_revision_id TEXT REFERENCES disclosure_pack_revisions (revision_id),
    reopen_reason_code TEXT,
    reopen_reason_text TEXT,
    UNIQUE (job_id, revision_no)
))",
                                         {}};

const TableDecl kExcludedSourceFiles{R"(CREATE TABLE IF NOT EXISTS excluded_source_files (
    excluded_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    format TEXT,
    reason_code TEXT NOT NULL,
    reason_text TEXT,
    detected_at TEXT NOT NULL
))",
                                     {}};

// What the copy finder derives from a Matter's documents: each document's
// words as a sketch and, for an e-mail, what threads it; and the groups of
// copies and threads found from them, each member with the measure that
// placed it. Derived, so never backed up: a restored Matter finds them again.
const TableDecl kDocumentSketches{
    R"(CREATE TABLE IF NOT EXISTS document_sketches (
    document_id TEXT PRIMARY KEY REFERENCES documents (document_id) ON DELETE CASCADE,
    job_id TEXT NOT NULL,
    sketch_hex TEXT,
    word_count INTEGER NOT NULL DEFAULT 0,
    text_sha256 TEXT,
    source_sha256 TEXT,
    pages_unread INTEGER NOT NULL DEFAULT 0,
    read_by_ocr INTEGER NOT NULL DEFAULT 0 CHECK (read_by_ocr IN (0, 1)),
    message_json TEXT,
    computed_at TEXT NOT NULL
))",
    {"CREATE INDEX IF NOT EXISTS idx_document_sketches_job ON document_sketches (job_id)"}};

// Deleting a group takes its members along. The reverse does not hold: when documents go, their
// memberships cascade away and the group row stays.
const TableDecl kDuplicateGroups{R"(CREATE TABLE IF NOT EXISTS duplicate_groups (
    group_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('exact', 'near', 'thread')),
    created_at TEXT NOT NULL
))",
                                 {"CREATE INDEX IF NOT EXISTS idx_duplicate_groups_job ON duplicate_groups (job_id)"}};

// The composite key admits a document once per group but in several groups. Its index starts with
// group_id, so it cannot serve a search by document alone; the separate index does that, both for
// queries and for the cascade when a document is deleted.
const TableDecl kDuplicateMembers{R"(CREATE TABLE IF NOT EXISTS duplicate_members (
    group_id TEXT NOT NULL REFERENCES duplicate_groups (group_id) ON DELETE CASCADE,
    document_id TEXT NOT NULL REFERENCES documents (document_id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    resemblance REAL NOT NULL,
    measure TEXT NOT NULL,
    contained INTEGER NOT NULL DEFAULT 0 CHECK (contained IN (0, 1)),
    PRIMARY KEY (group_id, document_id)
))",
                                  {"CREATE INDEX IF NOT EXISTS idx_duplicate_members_document ON duplicate_members "
                                   "(document_id)"}};

// Nothing in the table limits it to one row; ensure_schema keeps it so by deleting the old stamps
// before it inserts the new one.
const char* kSchemaVersionSql =
    "CREATE TABLE IF NOT EXISTS schema_version (\n    version INTEGER NOT NULL,\n    applied_at TEXT NOT NULL\n)";

// The declarations and index texts end without a semicolon, so one is added after each. For the
// registry list this gives eight statements: schema_version, jobs with two indexes, then
// telemetry_events with three.
std::string compose(const std::vector<const TableDecl*>& tables) {
  std::string text = std::string(kSchemaVersionSql) + ";\n";
  for (const TableDecl* t : tables) {
    text += t->create_sql + ";\n";
    for (const auto& idx : t->indexes) text += idx + ";\n";
  }
  return text;
}

// Expects a name with no double quote inside, as none is escaped here. Table names from
// TableDecl::name() hold only letters, digits and underscores.
std::string quote_identifier(const std::string& name) { return "\"" + name + "\""; }

bool table_exists(Database& db, const std::string& name) {
  return !db.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).is_null();
}

std::vector<DeclaredColumn> present_columns(Database& db, const std::string& table) {
  std::vector<DeclaredColumn> out;
  for (const Row& r : db.query("PRAGMA table_info(" + quote_identifier(table) + ")")) {
    out.push_back(
        {r.text("name"), r.text("type"), r.integer("notnull") != 0, r.opt_text("dflt_value"), r.integer("pk") != 0});
  }
  return out;
}

bool has_column(const std::vector<DeclaredColumn>& cols, const std::string& name) {
  for (const auto& c : cols) {
    if (c.name == name) return true;
  }
  return false;
}

// Run this only once the table has its final name and columns, since the index texts refer to
// both. Repeating it does no harm, as each statement says IF NOT EXISTS.
void create_indexes(Database& db, const TableDecl& t) {
  for (const auto& idx : t.indexes) db.execute_script(idx);
}

// The select-similar groups table of older builds lacked origin_kind or
// required an origin candidate; it is rebuilt (nothing references it).
void rebuild_propagation_groups(Database& db) {
  if (!table_exists(db, "propagation_groups")) return;
  std::vector<DeclaredColumn> cols = present_columns(db, "propagation_groups");
  bool has_kind = has_column(cols, "origin_kind");
  bool origin_required = false;
  for (const auto& c : cols) {
    if (c.name == "origin_candidate_id") origin_required = c.not_null;
  }
  // Either flaw alone calls for the rebuild. SQLite has no ALTER that drops a NOT NULL in the way
  // needed here through add_missing_columns, which only adds columns, so a required origin has to
  // be handled by copying the table.
  if (has_kind && !origin_required) return;

  // BEGIN fails inside an open transaction, so pending work is committed first. That work
  // therefore stays even if the rebuild is rolled back.
  db.commit();
  db.execute_script("BEGIN");
  try {
    std::string create = kPropagationGroups.create_sql;
    // Only the first occurrence is replaced, and that is the table name straight after IF NOT
    // EXISTS. The rest of the declaration must stay as it is.
    create.replace(create.find("propagation_groups"), std::string("propagation_groups").size(),
                   "propagation_groups__v3");
    // The CREATE text says IF NOT EXISTS, so a leftover table of this name would be accepted
    // silently and the rows copied into its old shape. Dropping it first rules that out.
    db.execute_script("DROP TABLE IF EXISTS propagation_groups__v3");
    db.execute_script(create);
    // Rows from a table without origin_kind are labelled 'candidate', which the new CHECK accepts
    // only with an origin_candidate_id. A row that breaks it makes the INSERT throw, and the
    // rollback below leaves the old table as it was.
    db.execute_script(
        std::string("INSERT INTO propagation_groups__v3 (group_id, job_id, origin_candidate_id, origin_kind, "
                    "origin_string, match_mode, scope, created_at) SELECT group_id, job_id, "
                    "origin_candidate_id, ") +
        (has_kind ? "origin_kind" : "'candidate'") +
        ", origin_string, match_mode, scope, created_at FROM propagation_groups");
    db.execute_script("DROP TABLE propagation_groups");
    db.execute_script("ALTER TABLE propagation_groups__v3 RENAME TO propagation_groups");
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  log::info("db.rebuilt_table", {{"table", "propagation_groups"}});
}

// Rebuilds `t` so that its closed CHECK admits `value`, keeping every row.
void widen(Database& db, const TableDecl& t, const std::string& value) {
  const std::string name = t.name();
  // The stored CREATE text is the only place where SQLite exposes a CHECK, so the admitted values
  // are read from there. A null means the table is absent, as jobs is from a Matter, and there is
  // nothing to widen.
  Json stored = db.scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
  if (stored.is_null()) return;
  // The quotes are part of the search so that a longer value does not match: 'confirmed_clear' is
  // not found in 'review.page_confirmed_clear'. One value stands for the whole list, because a
  // rebuild brings in the complete current declaration. A value added later must therefore be the
  // one named in the widen() call, or tables that have the earlier one return here.
  if (stored.get<std::string>().find("'" + value + "'") != std::string::npos) return;

  db.commit();
  db.execute_script("PRAGMA foreign_keys = OFF");
  // The pragma is ignored inside a transaction; dropping a referenced table
  // with the cascade armed would delete every referencing row.
  if (db.scalar("PRAGMA foreign_keys").get<int64_t>() != 0) {
    throw Error("refusing to rebuild " + name +
                ": PRAGMA foreign_keys is still ON, so DROP TABLE would cascade-delete referencing rows");
  }
  struct ForeignKeysBackOn {
    Database& db;
    ~ForeignKeysBackOn() {
      try {
        db.commit();
        db.execute_script("PRAGMA foreign_keys = ON");
      } catch (const std::exception& e) {
        log::error("db.foreign_keys_restore_failed", {{"error", e.what()}});
      }
    }
  } restore{db};

  // Only columns known to both the old table and the declaration are copied, named on both sides
  // so that a different column order does not matter. A declared column the old table lacks takes
  // its default or NULL; an old column no longer declared is not carried over.
  std::vector<DeclaredColumn> old_cols = present_columns(db, name);
  std::string shared;
  for (const DeclaredColumn& c : declared_columns(t)) {
    if (!has_column(old_cols, c.name)) continue;
    shared += (shared.empty() ? "" : ", ") + quote_identifier(c.name);
  }
  const std::string rebuild = name + "__rebuild";
  std::string create = t.create_sql;
  create.replace(create.find(name), name.size(), rebuild);

  // The copy, the drop, the rename and the indexes share one transaction, so a failure at any
  // point leaves the old table in place with its rows.
  db.execute_script("BEGIN");
  try {
    db.execute_script("DROP TABLE IF EXISTS " + quote_identifier(rebuild));
    db.execute_script(create);
    db.execute_script("INSERT INTO " + quote_identifier(rebuild) + " (" + shared + ") SELECT " + shared + " FROM " +
                      quote_identifier(name));
    // The old table must go before the rename frees its name for the copy. Its indexes vanish with
    // it, which is why they are created again after the rename; done earlier, their names would
    // still be taken and IF NOT EXISTS would skip them.
    db.execute_script("DROP TABLE " + quote_identifier(name));
    db.execute_script("ALTER TABLE " + quote_identifier(rebuild) + " RENAME TO " + quote_identifier(name));
    create_indexes(db, t);
    size_t violations = db.query("PRAGMA foreign_key_check").size();
    if (violations > 0) {
      db.rollback();
      throw Error(name + " rebuild left " + std::to_string(violations) + " foreign-key violation(s); rolled back");
    }
    db.commit();
  } catch (...) {
    // The violation branch has already rolled back before it throws into this handler, so the
    // transaction may be gone by now.
    if (db.in_transaction()) db.rollback();
    throw;
  }
  log::info("db.rebuilt_table", {{"table", name}, {"admits", value}});
}

// Builds each ALTER from type, NOT NULL and DEFAULT alone; a CHECK or REFERENCES of the
// declaration is not carried into the added column. For example, a jobs table without
// current_revision gets ADD COLUMN "current_revision" INTEGER NOT NULL DEFAULT 0. SQLite refuses
// to add a NOT NULL column without a non-null default, so a new required column must be declared
// with one.
void add_missing_columns(Database& db, const TableDecl& t) {
  const std::string name = t.name();
  std::vector<DeclaredColumn> present = present_columns(db, name);
  for (const DeclaredColumn& c : declared_columns(t)) {
    if (has_column(present, c.name)) continue;
    std::string sql =
        "ALTER TABLE " + quote_identifier(name) + " ADD COLUMN " + quote_identifier(c.name) + " " + c.type;
    if (c.not_null) sql += " NOT NULL";
    // default_sql is the expression as written, quotes included, such as 'general' for
    // matter_type, so it can go into the statement unchanged.
    if (c.default_sql) sql += " DEFAULT " + *c.default_sql;
    db.execute_script(sql);
  }
}

std::shared_ptr<Database> init_db(const std::string& path, const std::vector<const TableDecl*>& tables, int version) {
  if (path != ":memory:") {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // SQLite creates a missing file but not a missing folder. A bare file name has an empty parent
    // and needs none.
    if (!parent.empty()) std::filesystem::create_directories(parent);
  }
  auto db = get_connection(path);
  ensure_schema(*db, tables, version);
  return db;
}

}  // namespace

// Takes the first CREATE TABLE in the text, whatever its letter case and with or without IF NOT
// EXISTS. The pattern accepts only a plain unquoted name; for other text it throws, quoting the
// first 60 characters.
std::string TableDecl::name() const {
  static const std::regex kName(R"(CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?([A-Za-z_][A-Za-z0-9_]*))",
                                std::regex::icase);
  std::smatch m;
  if (!std::regex_search(create_sql, m, kName)) {
    throw Error("could not parse table name from: " + create_sql.substr(0, 60));
  }
  return m[1].str();
}

std::vector<DeclaredColumn> declared_columns(const TableDecl& table) {
  // Read back from the declaration itself, so the added columns and the
  // rebuilds can never drift from it. Cached: declarations never change.
  static std::mutex mu;
  // The key is the address of the declaration, not its content. A TableDecl passed here must
  // therefore live as long as the program and stay unchanged, as the constants above do; a
  // temporary could share an address with an earlier one and get its columns.
  static std::map<const TableDecl*, std::vector<DeclaredColumn>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(&table);
  if (it != cache.end()) return it->second;
  auto scratch = Database::open(":memory:");
  // The scratch database holds this one table. REFERENCES to tables it lacks do not stop the
  // CREATE, because SQLite looks up the parent table only when rows change.
  scratch->execute_script(table.create_sql);
  auto cols = present_columns(*scratch, table.name());
  cache.emplace(&table, cols);
  return cols;
}

const std::vector<const TableDecl*>& registry_tables() {
  static const std::vector<const TableDecl*> t = {&kJobs, &kTelemetryEvents};
  return t;
}

// Parents stand ahead of the tables that reference them: documents before pages, pages before
// candidates, manifests before outputs, and duplicate_groups before duplicate_members.
const std::vector<const TableDecl*>& matter_tables() {
  static const std::vector<const TableDecl*> t = {&kDocuments,           &kPages,
                                                  &kCandidates,          &kReviewActions,
                                                  &kManifests,           &kOutputs,
                                                  &kPropagationGroups,   &kDisclosurePackRevisions,
                                                  &kExcludedSourceFiles, &kDocumentSketches,
                                                  &kDuplicateGroups,     &kDuplicateMembers};
  return t;
}

// Joins the two registry tables and the twelve Matter tables, less the three derived ones, which
// makes eleven. The three are excluded by address, so another derived table has to be named in the
// condition or it becomes part of the backup.
const std::vector<const TableDecl*>& backup_union_tables() {
  static const std::vector<const TableDecl*> t = [] {
    std::vector<const TableDecl*> all = registry_tables();
    for (const TableDecl* m : matter_tables()) {
      if (m != &kDocumentSketches && m != &kDuplicateGroups && m != &kDuplicateMembers) all.push_back(m);
    }
    return all;
  }();
  return t;
}

const std::string& REGISTRY_SCHEMA() {
  static const std::string s = compose(registry_tables());
  return s;
}
const std::string& MATTER_SCHEMA() {
  static const std::string s = compose(matter_tables());
  return s;
}
const std::string& BACKUP_UNION_SCHEMA() {
  static const std::string s = compose(backup_union_tables());
  return s;
}

std::shared_ptr<Database> get_connection(const std::string& path) { return Database::open(path); }

// A changed declaration reaches a database already stamped with the current version only after the
// version constant of that shape is raised, because an equal stamp returns before anything is
// compared. Added columns and indexes then follow by themselves, while a new value in a CHECK also
// needs a widen() call.
void ensure_schema(Database& db, const std::vector<const TableDecl*>& tables, int version) {
  db.execute_script(kSchemaVersionSql);
  // On a new database the stamp table has just been created empty, so scalar() gives null and the
  // full pass runs.
  Json stamped = db.scalar("SELECT version FROM schema_version ORDER BY rowid LIMIT 1");
  if (stamped.is_number_integer() && stamped.get<int64_t>() == version) return;  // the fast path

  // The rebuilds come before the loop because CREATE TABLE IF NOT EXISTS leaves an existing table,
  // with its old constraints, untouched. The same calls serve all three shapes, since each one
  // returns at once when its table is absent.
  rebuild_propagation_groups(db);
  widen(db, kPages, "confirmed_clear");
  widen(db, kReviewActions, "include_document");
  widen(db, kTelemetryEvents, "review.page_confirmed_clear");
  widen(db, kJobs, "education_record");

  for (const TableDecl* t : tables) {
    // The order within a table matters: the CREATE covers a missing table, the columns fill in an
    // old one, and only then can an index refer to a column that was just added.
    db.execute_script(t->create_sql);
    add_missing_columns(db, *t);
    create_indexes(db, *t);
  }
  // The DELETE opens a transaction through execute() and the INSERT joins it, so the commit
  // replaces the stamp in one step. It comes last on purpose: if an earlier step throws, the old
  // stamp stays and the next open repeats the pass, skipping what is already in place.
  db.execute("DELETE FROM schema_version");
  db.execute("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)", {version, utc_now_seconds_z()});
  db.commit();
}

std::shared_ptr<Database> init_registry_db(const std::string& path) {
  return init_db(path, registry_tables(), REGISTRY_SCHEMA_VERSION);
}
std::shared_ptr<Database> init_matter_db(const std::string& path) {
  return init_db(path, matter_tables(), MATTER_SCHEMA_VERSION);
}
std::shared_ptr<Database> init_backup_db(const std::string& path) {
  return init_db(path, backup_union_tables(), BACKUP_SCHEMA_VERSION);
}

}  // namespace velloran::db
