#include "db/deferred.h"

#include <unordered_map>

#include "common/log.h"

namespace velloran::db {

namespace {

// Per-thread depth counters, keyed by wrapper. Entries return to zero when
// their blocks end, so an address reused by a later wrapper starts at zero.
thread_local std::unordered_map<const DeferredCommitConnection*, int> t_depths;

}  // namespace

DeferredCommitConnection::DeferredCommitConnection(std::shared_ptr<Database> raw) : raw_(std::move(raw)) {}

int& DeferredCommitConnection::depth() { return t_depths[this]; }

int DeferredCommitConnection::transaction_depth() const {
  auto it = t_depths.find(this);
  return it == t_depths.end() ? 0 : it->second;
}

void DeferredCommitConnection::commit() {
  if (transaction_depth() > 0) return;
  raw_->commit();
}

namespace {

std::string savepoint_name(int level) { return "velloran_block_" + std::to_string(level); }

}  // namespace

DeferredCommitConnection::Transaction::Transaction(DeferredCommitConnection& conn) : conn_(conn) {
  level_ = conn_.depth() + 1;
  // A nested block inside an open transaction marks where its writes start.
  // With no transaction open yet, the enclosing blocks have written nothing,
  // and the transaction its first write begins is the block's own to undo.
  if (level_ > 1 && conn_.raw().in_transaction()) {
    conn_.raw().execute_script("SAVEPOINT " + savepoint_name(level_));
    savepoint_ = true;
  }
  ++conn_.depth();
}

DeferredCommitConnection::Transaction::~Transaction() {
  if (done_) return;
  try {
    finish(false);
  } catch (const std::exception& e) {
    // A destructor must not throw; the transaction is gone with the failed rollback.
    log::error("db.rollback_failed", {{"error", e.what()}});
  }
}

void DeferredCommitConnection::Transaction::commit() { finish(true); }

void DeferredCommitConnection::Transaction::finish(bool commit) {
  done_ = true;
  int& d = conn_.depth();
  --d;
  if (level_ > 1) {
    // A rollback inside the block (rollback() is immediate) has already
    // ended the transaction and its savepoints.
    if (!conn_.raw().in_transaction()) return;
    if (savepoint_) {
      const std::string name = savepoint_name(level_);
      if (!commit) conn_.raw().execute_script("ROLLBACK TO " + name);
      conn_.raw().execute_script("RELEASE " + name);
    } else if (!commit) {
      conn_.raw().rollback();
    }
    return;
  }
  t_depths.erase(&conn_);
  if (commit) {
    try {
      conn_.raw().commit();
    } catch (...) {
      // A commit that failed (a lock held past the busy timeout) leaves the
      // transaction open; it is rolled back so the next decision on this
      // connection does not inherit half of this one.
      try {
        conn_.raw().rollback();
      } catch (const std::exception& e) {
        log::error("db.rollback_failed", {{"error", e.what()}});
      }
      throw;
    }
  } else {
    conn_.raw().rollback();
  }
}

std::shared_ptr<DeferredCommitConnection> deferrable(std::shared_ptr<Database> conn) {
  return std::make_shared<DeferredCommitConnection>(std::move(conn));
}

}  // namespace velloran::db
