/*
 * Checks how the service container shares its state between threads: database connections and
 * repositories belong to a thread, services to the whole container. Tests open something on one
 * thread, then look at it, close it or commit from another. Closing reaches the connections of
 * other threads, and a later use opens new ones. The same fixture checks that unknown or malformed
 * ids leave nothing on disk, and that telemetry never fails its caller.
 */
#include "services/service_container.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "common/log.h"
#include "db/schema.h"
#include "services/telemetry_service.h"
#include "support/test_support.h"

namespace velloran::services {
namespace {

namespace fs = std::filesystem;

// Members are built in order and destroyed in reverse: the container needs the folder's path, j1
// needs the container, and the container goes before the folder does. Each test thus starts with
// one job in the registry.
class Container : public ::testing::Test {
 protected:
  testing::TempDir home;
  ServiceContainer c{home.path() / "registry.db", home.path() / "workspace"};
  const std::string j1 = c.jobs().create({}).job_id;

  // The async policy forces a new thread; the default could run the call on this one. get() waits
  // for the result and rethrows what the call threw.
  template <class F>
  auto on_other_thread(F&& f) {
    return std::async(std::launch::async, std::forward<F>(f)).get();
  }
};

TEST_F(Container, EachThreadHasItsOwnConnections) {
  db::DeferredCommitConnection* mine = &c.conn();
  EXPECT_EQ(&c.conn(), mine);  // cached for the thread
  // (The other thread's cache ends with the thread; its connection stays open.)
  std::shared_ptr<db::Database> theirs = on_other_thread([&] { return c.conn().raw_ptr(); });
  // Both shared pointers keep their databases alive, so the addresses cannot match through reuse.
  EXPECT_NE(theirs, mine->raw_ptr());
  EXPECT_FALSE(theirs->closed());
  EXPECT_EQ(&c.matter(j1), &c.matter(j1));
  EXPECT_TRUE(fs::exists(home.path() / "workspace" / j1 / "matter.db"));
}

// A request resolves its Matter once: the row, this thread's repositories
// and the workspace; an unknown id is refused before anything is made.
TEST_F(Container, AMattersContextIsItsRowThisThreadsRepositoriesAndItsWorkspace) {
  const MatterContext matter = c.context(j1);
  EXPECT_EQ(matter.job_id, j1);
  EXPECT_EQ(matter.job.job_id, j1);
  EXPECT_EQ(&matter.repos, &c.matter(j1));
  EXPECT_EQ(matter.workspace, home.path() / "workspace" / j1);
  // The other thread has repositories of its own for the same Matter.
  EXPECT_NE(on_other_thread([&] { return &c.context(j1).repos; }), &matter.repos);

  try {
    // The id has the right form and is merely unregistered, so the registry lookup refuses it, not
    // the check on names.
    c.context("0123456789abcdef0123456789abcdef");
    ADD_FAILURE() << "an unknown Matter has no context";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Job 0123456789abcdef0123456789abcdef not found");
  }
  EXPECT_FALSE(fs::exists(home.path() / "workspace" / "0123456789abcdef0123456789abcdef"));
}

// Promises fix the order: B opens, A closes, B uses the Matter again. B is parked in wait() during
// the close, so nothing is using its connection then.
TEST_F(Container, ClosingAMatterMakesOtherThreadsReopen) {
  // Thread B opens the Matter first and stays alive across the close on thread A.
  std::promise<std::shared_ptr<db::Database>> b_opened;
  std::promise<void> closed;
  std::promise<std::pair<bool, std::string>> b_after;
  std::thread b([&] {
    b_opened.set_value(c.matter(j1).conn->raw_ptr());
    closed.get_future().wait();
    // B's earlier connection is closed by now, so this call must open another rather than return
    // the old one.
    MatterRepos& again = c.matter(j1);
    std::string name = again.documents.create_from_params(j1, {"a.pdf", "/a.pdf", "h", 1, 1}).filename;
    b_after.set_value({again.conn->raw().closed(), name});
  });
  std::shared_ptr<db::Database> old = b_opened.get_future().get();
  EXPECT_FALSE(old->closed());
  c.close_matter(j1);
  EXPECT_TRUE(old->closed());
  closed.set_value();
  auto [was_closed, name] = b_after.get_future().get();
  b.join();
  EXPECT_FALSE(was_closed);  // B worked on a fresh connection
  EXPECT_EQ(name, "a.pdf");
  // This thread reads through its own connection, so B's document must have been committed.
  EXPECT_EQ(c.matter(j1).documents.list_by_job(j1).size(), 1u);
}

TEST_F(Container, CommitOfAMatterThisThreadNeverOpenedCommitsOnlyTheRegistry) {
  // Another thread has opened the Matter, but this one has no connection to it, and commit must
  // accept that.
  on_other_thread([&] {
    c.matter(j1);
    return 0;
  });
  auto tx = c.conn().transaction();
  c.jobs().create({});
  tx.commit();
  EXPECT_NO_THROW(c.commit(j1));
  // Two jobs: the fixture's j1 and the one created here.
  EXPECT_EQ(c.jobs().count_jobs(), 2);
}

TEST_F(Container, OneDecisionIsOneTransactionOnTheMattersConnection) {
  MatterRepos& m = c.matter(j1);
  try {
    // The exception destroys tx before any commit, which rolls back. This holds only while
    // create_from_params does not commit by itself inside an open transaction.
    auto tx = m.transaction();
    m.documents.create_from_params(j1, {"a.pdf", "/a.pdf", "h", 1, 1});
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.documents.list_by_job(j1).empty());
}

TEST_F(Container, AMatterTheRegistryDoesNotHoldGetsNoDatabase) {
  const std::string unknown(32, 'e');
  EXPECT_THROW(c.matter(unknown), ValueError);
  EXPECT_FALSE(fs::exists(home.path() / "workspace" / unknown));
  // Nor does one deleted while this thread held its connection.
  c.matter(j1);
  // With the connection closed, the row removed and the folder deleted, the next call must ask the
  // registry again and must not recreate the folder.
  c.close_matter(j1);
  c.jobs().remove(j1);
  fs::remove_all(home.path() / "workspace" / j1);
  EXPECT_THROW(c.matter(j1), ValueError);
  EXPECT_FALSE(fs::exists(home.path() / "workspace" / j1));
}

TEST_F(Container, JobIdsThatAreNotPlainNamesNeverReachTheFileSystem) {
  // Joined to the workspace path, "../escape" would land in home/escape, the place checked below,
  // while "" and "." would mean the workspace itself.
  for (const char* bad : {"../escape", "a/b", "..", ".", "", "a\\b"}) {
    EXPECT_THROW(c.job_workspace(bad), ValueError) << bad;
  }
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
}

TEST_F(Container, ServicesAreSharedAcrossThreads) {
  std::set<TelemetryService*> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Fetched outside the lock, so the four threads can race to the first use; the mutex guards
      // only the set.
      TelemetryService* s = &c.telemetry_service();
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Container, CloseClosesConnectionsOfEveryThread) {
  std::shared_ptr<db::Database> raw = on_other_thread([&] { return c.conn().raw_ptr(); });
  c.close();
  EXPECT_TRUE(raw->closed());
  // The count is still 1, so j1 outlived the close on disk.
  EXPECT_EQ(c.jobs().count_jobs(), 1);  // this thread reopens after a close
}

// The sink is set after the container and j1 exist, so only warnings from the test body are kept.
// It holds this fixture's pointer, so TearDown must remove it before warnings is destroyed.
class Telemetry : public Container {
 protected:
  std::vector<std::string> warnings;
  void SetUp() override {
    log::set_sink([this](log::Level level, const std::string& line) {
      if (level == log::Level::kWarning) warnings.push_back(line);
    });
  }
  void TearDown() override { log::set_sink(nullptr); }
};

TEST_F(Telemetry, UnknownTypesAreDroppedWithOneWarning) {
  c.telemetry_service().emit("review.teleport", Json{{"x", 1}});
  EXPECT_EQ(c.telemetry_service().summary().total, 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("telemetry.unknown_event_type"), std::string::npos);
}

TEST_F(Telemetry, ListingFilterOrderSummaryAndClear) {
  TelemetryService& t = c.telemetry_service();
  const telemetry::TelemetrySummary empty = t.summary();
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.by_event_type.empty());
  EXPECT_FALSE(empty.earliest);
  EXPECT_FALSE(empty.latest);
  t.emit("review.accept", Json{{"n", 1}}, {.document_id = std::string("d1")});
  t.emit("review.reject", Json{{"n", 2}});
  t.emit("review.accept", Json{{"n", 3}});
  t.emit("review.accept");
  // Equal times leave only the order of insertion to sort by, so the event without a payload,
  // added last, comes first.
  c.conn().execute("UPDATE telemetry_events SET created_at = 'same'");
  c.conn().commit();
  auto accepts = t.list_recent(50, 0, std::string("review.accept"));
  ASSERT_EQ(accepts.size(), 3u);
  EXPECT_EQ(accepts[0].json()["payload"], Json::object());  // newest first: the last insert
  EXPECT_EQ(accepts[1].json()["payload"]["n"], 3);
  EXPECT_EQ(accepts[2].text("document_id"), "d1");
  EXPECT_EQ(accepts[2].integer("payload_version"), 1);
  const telemetry::TelemetrySummary s = t.summary();
  EXPECT_EQ(s.total, 4);
  EXPECT_EQ(s.by_event_type,
            (std::vector<std::pair<std::string, int64_t>>{{"review.accept", 3}, {"review.reject", 1}}));
  EXPECT_EQ(s.earliest, "same");
  EXPECT_EQ(t.clear(), 4);
  EXPECT_EQ(t.summary().total, 0);
}

TEST_F(Telemetry, ALockedRegistryNeverFailsTheEmitter) {
  // Another connection holds the write lock for longer than the busy timeout.
  auto locker = db::get_connection((home.path() / "registry.db").string());
  c.conn();  // make sure the database exists and is shaped
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything.
  locker->execute_script("BEGIN IMMEDIATE");
  c.conn().raw().execute("PRAGMA busy_timeout = 50");  // the product waits 10 s; the test need not
  EXPECT_NO_THROW(c.telemetry_service().emit("review.accept", Json{{"n", 1}}));
  locker->rollback();
  // One warning carries both the event name and SQLite's reason.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("telemetry.emit_failed"), std::string::npos);
  EXPECT_NE(warnings[0].find("database is locked"), std::string::npos);
  // And the connection is usable again afterwards, as it is.
  c.telemetry_service().emit("review.accept");
  // The total is 1, not 2: the event that met the lock was dropped, not kept for a later try.
  EXPECT_EQ(c.telemetry_service().summary().total, 1);
}

}  // namespace
}  // namespace velloran::services
