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

DeferredCommitConnection::Transaction::Transaction(DeferredCommitConnection& conn) : conn_(conn) {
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
  if (d > 0) return;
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
