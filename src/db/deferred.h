// Deferred commits: one operator decision as one write transaction.
//
// A `DeferredCommitConnection` wraps one database connection. Repositories
// commit after every write; while the calling thread is inside a
// transaction block on the same wrapper those commits do nothing, and the
// outermost block commits once at its end or rolls back once. The depth is
// kept per thread (and per wrapper): a connection is used by one thread at a
// time, and a shared counter would let one thread's block swallow another
// thread's commits.
//
// Usage:
//   auto tx = m.transaction();   // depth + 1
//   ...writes through repositories...
//   tx.commit();                 // depth - 1; the outermost commits
// A block left without commit() (an exception, an early return) rolls back
// its own writes: the outermost the whole transaction, a nested one back to
// the savepoint it opened, so a caller that catches an inner failure and
// commits publishes its own writes and nothing of the failed step.
// The transaction itself still begins at the first write (reads before it
// see the newest data and take no snapshot): a nested block that starts
// before any write owns that transaction's writes, and undoes them with a
// rollback rather than a savepoint (whose release would commit).
#pragma once

#include <memory>
#include <string_view>

#include "db/sqlite.h"

namespace velloran::db {

class DeferredCommitConnection {
 public:
  explicit DeferredCommitConnection(std::shared_ptr<Database> raw);
  DeferredCommitConnection(const DeferredCommitConnection&) = delete;
  DeferredCommitConnection& operator=(const DeferredCommitConnection&) = delete;

  Database& raw() { return *raw_; }
  const std::shared_ptr<Database>& raw_ptr() const { return raw_; }

  // The calling thread's depth of open blocks on this wrapper.
  int transaction_depth() const;

  // Commits unless the calling thread is inside a block.
  void commit();
  // Rolls back at once, block or not.
  void rollback() { raw_->rollback(); }

  void execute(std::string_view sql, const Params& params = {}) { raw_->execute(sql, params); }
  std::vector<Row> query(std::string_view sql, const Params& params = {}) { return raw_->query(sql, params); }
  std::optional<Row> query_one(std::string_view sql, const Params& params = {}) { return raw_->query_one(sql, params); }
  void each(std::string_view sql, const Params& params, const std::function<void(const Cells&)>& on_row) {
    raw_->each(sql, params, on_row);
  }
  Json scalar(std::string_view sql, const Params& params = {}) { return raw_->scalar(sql, params); }
  int64_t changes() const { return raw_->changes(); }
  void close() { raw_->close(); }

  class Transaction {
   public:
    explicit Transaction(DeferredCommitConnection& conn);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Ends the block: the outermost block commits; a nested block keeps its
    // writes in the enclosing one.
    void commit();

   private:
    void finish(bool commit);
    DeferredCommitConnection& conn_;
    int level_ = 0;           // 1 for the outermost block
    bool savepoint_ = false;  // a nested block opened inside a transaction
    bool done_ = false;
  };

  [[nodiscard]] Transaction transaction() { return Transaction(*this); }

  // Runs `fn` inside a block and commits it; an exception rolls back (when
  // outermost) and propagates.
  template <class F>
  auto in_transaction(F&& fn) -> decltype(fn()) {
    Transaction tx(*this);
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      tx.commit();
    } else {
      auto result = fn();
      tx.commit();
      return result;
    }
  }

 private:
  int& depth();  // the calling thread's counter for this wrapper
  std::shared_ptr<Database> raw_;
};

// `conn` wrapped once; a wrapper is returned as it is.
std::shared_ptr<DeferredCommitConnection> deferrable(std::shared_ptr<Database> conn);
inline std::shared_ptr<DeferredCommitConnection> deferrable(std::shared_ptr<DeferredCommitConnection> conn) {
  return conn;
}

}  // namespace velloran::db
