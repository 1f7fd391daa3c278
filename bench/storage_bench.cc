// Storage benchmarks on real files: bulk candidate inserts inside one
// transaction, audit rows written one operator decision at a time (each its
// own commit), and re-opening a database that is already at its shape.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>

#include "common/random.h"
#include "db/candidate_repository.h"
#include "db/converters.h"
#include "db/document_repository.h"
#include "db/page_repository.h"
#include "db/review_action_repository.h"
#include "db/schema.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;

// Measures the candidate and audit repositories against a real SQLite file, with a hand-written C
// API insert as the yardstick for the bulk case. Each benchmark works in a TempMatter, a fresh
// directory with one document and one page for the rows to refer to, which closes its connection
// and deletes the directory when it goes out of scope. The two bulk benchmarks build one inside
// every iteration, so its set-up and removal are part of their time; the other two build it once,
// before the timed loop. Its fields depend on their declaration order: path is made from dir, and
// conn opens path.
struct TempMatter {
  fs::path dir = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  std::string path = (dir / "matter.db").string();
  std::shared_ptr<db::DeferredCommitConnection> conn = db::deferrable(db::init_matter_db(path));
  std::string document_id;
  std::string page_id;
  TempMatter() {
    db::DocumentRepository documents(*conn);
    db::PageRepository pages(*conn);
    document_id = documents.create_from_params("j1", {"a.pdf", "/a.pdf", "h", 1, 1}).document_id;
    page_id = pages.create(document_id, 1).page_id;
  }
  ~TempMatter() {
    conn->close();
    fs::remove_all(dir);
  }
};

// Lays n accepted e-mail boxes out in rows of 2,000, one unit apart across and 40 down, by integer
// division: i = 2500 gives x = 500, y = 40. With the 1,000 used by the bulk benchmarks, all sit at
// y = 0.
engine::PageCandidates page_of(int n) {
  engine::PageCandidates page{1, 2480, 3508, {}, std::nullopt};
  for (int i = 0; i < n; ++i) {
    engine::Candidate c;
    c.bbox = {i % 2000, i / 2000 * 40, 120, 30, 1};
    c.category = engine::CandidateCategory::kEmail;
    c.method = engine::DetectorMethod::kHeuristicPii;
    c.confidence = 1.0;
    c.should_redact = true;
    c.status = engine::CandidateStatus::kAccepted;
    c.label = "someone@example.org";
    c.context = "Please write to someone@example.org about the claim";
    page.candidates.push_back(c);
  }
  return page;
}

void BM_CreateBatch100kCandidatesInOneTransaction(benchmark::State& state) {
  engine::PageCandidates page = page_of(1000);
  for (auto _ : state) {
    TempMatter m;
    db::CandidateRepository candidates(*m.conn);
    // Declared after m, so it is destroyed before m closes the connection and removes the files.
    auto tx = m.conn->transaction();
    for (int batch = 0; batch < 100; ++batch) candidates.create_batch(page, m.document_id, m.page_id, "pii-1");
    tx.commit();
  }
  // 100 batches of 1,000 rows make 100,000 an iteration; kIsRate divides the total by elapsed
  // time, which UseRealTime makes wall time.
  state.counters["rows/s"] = benchmark::Counter(100000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateBatch100kCandidatesInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor for the bulk insert: the same rows through one prepared
// statement of the C API, on the same schema, in one transaction.
void BM_ReferenceRawSqlite100kCandidates(benchmark::State& state) {
  engine::PageCandidates page = page_of(1000);
  for (auto _ : state) {
    TempMatter m;
    sqlite3* h = nullptr;
    sqlite3_open(m.path.c_str(), &h);
    // A negative cache_size is in KiB, so this is 8 MiB. The BEGIN in the same call holds all the
    // inserts in one transaction until the COMMIT below.
    sqlite3_exec(h, "PRAGMA cache_size = -8192; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, db::kCandidateInsertSql, -1, &st, nullptr);
    for (int batch = 0; batch < 100; ++batch) {
      for (const auto& c : page.candidates) {
        std::string id = new_id();
        // SQLite numbers parameters from 1. The binds below run k up to 22, and their order must
        // follow the parameters of kCandidateInsertSql, so a change to that statement has to be
        // matched here.
        int k = 1;
        // SQLITE_TRANSIENT makes SQLite copy the text at once. That is needed because a literal
        // such as "email" arrives as a temporary string that is gone before sqlite3_step runs.
        auto text = [&](const std::string& v) { sqlite3_bind_text(st, k++, v.c_str(), -1, SQLITE_TRANSIENT); };
        text(id);
        text(m.document_id);
        text(m.page_id);
        text("email");
        text("heuristic_pii");
        for (int64_t v : {c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height, c.bbox.page_number}) {
          sqlite3_bind_int64(st, k++, v);
        }
        sqlite3_bind_double(st, k++, c.confidence);
        text("pii-1");
        text("redact");
        sqlite3_bind_null(st, k++);
        text("accepted");
        text(c.label);
        text(c.context);
        sqlite3_bind_null(st, k++);
        sqlite3_bind_null(st, k++);
        text("2026-01-01T00:00:00+00:00");
        text("2026-01-01T00:00:00+00:00");
        sqlite3_bind_null(st, k++);
        sqlite3_step(st);
        // A stepped statement must be reset before it can be bound again; its old bindings survive
        // the reset, but each one is overwritten for the next row.
        sqlite3_reset(st);
      }
    }
    // Finalized before the close, since sqlite3_close refuses a connection that still has open
    // statements.
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  state.counters["rows/s"] = benchmark::Counter(100000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceRawSqlite100kCandidates)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AuditRowsOneDecisionAtATime(benchmark::State& state) {
  const int kDecisions = 10000;
  TempMatter m;
  db::CandidateRepository candidates(*m.conn);
  db::ReviewActionRepository reviews(*m.conn);
  // All 10,000 decisions fall on this one candidate, so its row is updated over and over while the
  // audit rows pile up.
  std::string c = candidates.create(page_of(1).candidates[0], m.document_id, m.page_id).candidate_id;
  for (auto _ : state) {
    for (int i = 0; i < kDecisions; ++i) {
      // One decision: tags and reason, the audit row, the status; one commit.
      auto tx = m.conn->transaction();
      candidates.update_tags_and_reason(c, {"s40"}, std::nullopt);
      // Odd i accepts and even i rejects, here and in the status below, so the status changes on
      // each pass and ends as accepted (i = 9999).
      reviews.create({"j1", m.document_id, m.page_id, c, i % 2 ? "accept" : "reject", db::OPERATOR});
      candidates.update_status(c, i % 2 ? "accepted" : "rejected");
      tx.commit();
    }
  }
  state.counters["decisions/s"] =
      benchmark::Counter(static_cast<double>(kDecisions) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuditRowsOneDecisionAtATime)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ReopenStampedMatterDatabase(benchmark::State& state) {
  TempMatter m;
  // m keeps its own connection open throughout, so each pass opens a further one on the same file.
  // DoNotOptimize keeps the result from being discarded as unused.
  for (auto _ : state) benchmark::DoNotOptimize(db::init_matter_db(m.path));
}
BENCHMARK(BM_ReopenStampedMatterDatabase)->Unit(benchmark::kMicrosecond);

}  // namespace
