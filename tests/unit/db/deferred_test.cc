#include "db/deferred.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "db/schema.h"
#include "support/test_support.h"

namespace velloran::db {
namespace {

// Two connections to one file: `seen` tells what has been committed.
struct TwoConnections {
  testing::TempDir dir;
  std::shared_ptr<DeferredCommitConnection> conn;
  std::shared_ptr<Database> observer;
  TwoConnections() {
    std::string path = (dir.path() / "r.db").string();
    conn = deferrable(init_registry_db(path));
    observer = get_connection(path);
  }
  void write(const std::string& id) {
    conn->execute("INSERT INTO jobs (job_id, created_at, updated_at) VALUES (?, 't', 't')", {id});
    conn->commit();  // what every repository does after a write
  }
  int64_t seen() { return observer->scalar("SELECT COUNT(*) FROM jobs").get<int64_t>(); }
};

TEST(DeferredCommits, WithoutABlockEveryCommitLands) {
  TwoConnections t;
  t.write("a");
  EXPECT_EQ(t.seen(), 1);
}

TEST(DeferredCommits, AnExceptionInsideTheBlockLeavesNothing) {
  TwoConnections t;
  try {
    auto tx = t.conn->transaction();
    t.write("a");
    t.write("b");
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(t.seen(), 0);
  EXPECT_EQ(t.conn->transaction_depth(), 0);
  EXPECT_FALSE(t.conn->raw().in_transaction());
}

TEST(DeferredCommits, NestedBlocksCommitOnceAtTheOutermostEnd) {
  TwoConnections t;
  {
    auto outer = t.conn->transaction();
    t.write("a");
    {
      auto inner = t.conn->transaction();
      t.write("b");
      inner.commit();
      EXPECT_EQ(t.conn->transaction_depth(), 1);
    }
    EXPECT_EQ(t.seen(), 0);  // the inner end committed nothing
    outer.commit();
  }
  EXPECT_EQ(t.seen(), 2);
  EXPECT_EQ(t.conn->in_transaction([&] {
    t.write("c");
    return 7;
  }),
            7);
  EXPECT_EQ(t.seen(), 3);
}

TEST(DeferredCommits, ANestedBlockLeftByAnExceptionTakesItsWritesWithIt) {
  TwoConnections t;
  {
    auto outer = t.conn->transaction();
    t.write("a");
    try {
      auto inner = t.conn->transaction();
      t.write("b");
      {
        auto innermost = t.conn->transaction();
        t.write("c");
        innermost.commit();  // kept in `inner`, and goes with it
      }
      throw std::runtime_error("inner failed");
    } catch (const std::runtime_error&) {
    }
    t.write("d");
    outer.commit();  // the caller caught the failure and commits its own work
  }
  EXPECT_EQ(t.seen(), 2);
  EXPECT_EQ(t.observer->scalar("SELECT group_concat(job_id, '') FROM (SELECT job_id FROM jobs ORDER BY job_id)"), "ad");
  EXPECT_FALSE(t.conn->raw().in_transaction());
}

TEST(DeferredCommits, ANestedBlockThatStartsBeforeAnyWriteCommitsNothingOfItsOwn) {
  TwoConnections t;
  auto outer = t.conn->transaction();
  {
    auto inner = t.conn->transaction();
    t.write("a");
    inner.commit();
  }
  EXPECT_EQ(t.seen(), 0);  // kept in the outer transaction, not committed
  outer.commit();
  EXPECT_EQ(t.seen(), 1);

  // Left by an exception, it takes its writes and leaves the caller's next ones.
  {
    auto again = t.conn->transaction();
    try {
      auto inner = t.conn->transaction();
      t.write("b");
      throw std::runtime_error("inner failed");
    } catch (const std::runtime_error&) {
    }
    t.write("c");
    again.commit();
  }
  EXPECT_EQ(t.observer->scalar("SELECT group_concat(job_id, '') FROM (SELECT job_id FROM jobs ORDER BY job_id)"), "ac");
}

TEST(DeferredCommits, RollbackInsideABlockIsImmediate) {
  TwoConnections t;
  auto tx = t.conn->transaction();
  t.write("a");
  t.conn->rollback();
  EXPECT_FALSE(t.conn->raw().in_transaction());
  tx.commit();
  EXPECT_EQ(t.seen(), 0);
}

TEST(DeferredCommits, TwoThreadsNeverDeferEachOthersCommits) {
  testing::TempDir dir;
  std::string path = (dir.path() / "r.db").string();
  auto shared = deferrable(init_registry_db(path));
  auto own = deferrable(get_connection(path));
  auto observer = get_connection(path);
  // Thread A holds a block open on `shared`; thread B writes through its own
  // connection and through `shared`, outside any block of its own, and
  // commits each: neither commit may be deferred by A's block.
  auto tx = shared->transaction();
  std::thread b([&] {
    EXPECT_EQ(shared->transaction_depth(), 0);  // A's block is not B's
    own->execute("INSERT INTO jobs (job_id, created_at, updated_at) VALUES ('b', 't', 't')");
    own->commit();
    EXPECT_EQ(observer->scalar("SELECT COUNT(*) FROM jobs").get<int64_t>(), 1);
    shared->execute("INSERT INTO jobs (job_id, created_at, updated_at) VALUES ('c', 't', 't')");
    shared->commit();
  });
  b.join();
  EXPECT_EQ(observer->scalar("SELECT COUNT(*) FROM jobs").get<int64_t>(), 2);
  tx.commit();
}

TEST(DeferredCommits, DeferrableOfAWrapperIsTheSameWrapper) {
  auto wrapper = deferrable(init_registry_db(":memory:"));
  EXPECT_EQ(deferrable(wrapper), wrapper);
}

TEST(DeferredCommits, AFailedCommitRollsBackSoTheNextDecisionStartsClean) {
  testing::TempDir dir;
  std::string path = (dir.path() / "r.db").string();
  auto conn = deferrable(init_registry_db(path));
  // In rollback-journal mode a commit needs every reader gone, which lets the
  // test make the commit itself fail. The reader is a bare handle, so that
  // opening it does not switch the file back to write-ahead logging.
  conn->raw().execute_script("PRAGMA journal_mode = DELETE; PRAGMA busy_timeout = 0");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  {
    auto tx = conn->transaction();
    conn->execute("INSERT INTO jobs (job_id, created_at, updated_at) VALUES ('a', 't', 't')");
    sqlite3_stmt* st = nullptr;
    sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM jobs", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);  // holds a shared lock
    EXPECT_THROW(tx.commit(), DatabaseError);
    sqlite3_finalize(st);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  }
  EXPECT_FALSE(conn->raw().in_transaction());
  conn->execute("INSERT INTO jobs (job_id, created_at, updated_at) VALUES ('b', 't', 't')");
  conn->commit();
  EXPECT_EQ(conn->scalar("SELECT group_concat(job_id) FROM jobs").get<std::string>(), "b");
  sqlite3_close(reader);
}

}  // namespace
}  // namespace velloran::db
