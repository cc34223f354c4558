// The PostgreSQL connection pool shared by every repository, service and background task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pqxx/result>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/executor.hpp"
#include "database/params.hpp"

namespace pqxx {
class connection_base;
}

namespace quorvel::db {

class Pool;
class Tx;
class CommitFence;

namespace detail {
struct PoolEntry;
}

struct PoolOptions {
  std::size_t max_connections = 5;
  // The reaper leaves this many idle connections open; it never opens new ones.
  std::size_t min_idle = 0;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  // An idle connection makes one round trip before it is handed out; a dead one is replaced.
  // Whatever this says, a connection that the server has visibly ended is never handed out
  // (nor sent a statement).
  bool test_before_acquire = true;
  // An acquisition that takes longer than this is logged as a warning.
  std::chrono::milliseconds slow_acquire_threshold = std::chrono::seconds(2);
};

struct PoolStatus {
  std::size_t open = 0;  // connections in use, idle, or being opened
  std::size_t idle = 0;
  std::size_t waiting = 0;  // callers queued for a connection
};

// One borrowed connection. Destroying it gives the connection back to the pool, or closes it
// when it is broken, too old, or the pool is gone.
class PooledConnection : public Executor {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  pqxx::connection_base& connection();

  // Runs one statement outside any transaction (each statement commits by itself). Without
  // parameters `sql` may also be a script of several statements.
  using Executor::exec;
  Result<pqxx::result> exec_bound(std::string_view sql, std::span<const Param> params) override;
  // Prepared on this connection at its first run here; kept until the connection is closed.
  using Executor::exec_prepared;
  Result<pqxx::result> exec_prepared_bound(const PreparedStatement& statement,
                                           std::span<const Param> params) override;

 private:
  friend class Pool;
  friend class Tx;

  PooledConnection(std::unique_ptr<detail::PoolEntry> entry, std::weak_ptr<Pool> pool);
  // One statement as `sql`, or as `prepared` (whose text is `sql`) when it is given.
  Result<pqxx::result> run(std::string_view sql, std::span<const Param> params,
                           const PreparedStatement* prepared);
  // Closes the connection instead of returning it (its state is unknown after a failure).
  void mark_broken();
  void give_back();

  std::unique_ptr<detail::PoolEntry> entry_;
  std::weak_ptr<Pool> pool_;
};

class Pool : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  // Accepts a postgresql:// URL or a libpq key=value string. Opens the first connection at
  // once, so that a wrong URL or an unreachable server is reported here.
  static Result<std::shared_ptr<Pool>> connect(std::string_view url, PoolOptions options = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Waits in arrival order for a connection, at most `acquire_timeout`.
  Result<PooledConnection> acquire();

  // A transaction on a connection of its own; defined with Tx in transaction.cpp.
  Result<Tx> begin();

  // Runs one statement (or a script, without parameters) on a borrowed connection outside any
  // transaction.
  using Executor::exec;
  Result<pqxx::result> exec_bound(std::string_view sql, std::span<const Param> params) override;
  using Executor::exec_prepared;
  Result<pqxx::result> exec_prepared_bound(const PreparedStatement& statement,
                                           std::span<const Param> params) override;

  const PoolOptions& options() const { return options_; }
  PoolStatus status() const;
  // False from an attempt to open a connection that failed until a connection opens again:
  // while the database is unreachable.
  bool reachable() const { return failed_opens_.load(std::memory_order_relaxed) == 0; }

  // From now on a committed change of a watched table waits, before its caller goes on, until
  // this fence has seen it handed to the change feed (see commit_fence.hpp); null ends
  // that. Applies to transactions begun afterwards and to single statements.
  void set_commit_fence(std::shared_ptr<CommitFence> listener);
  std::shared_ptr<CommitFence> commit_fence() const;

 private:
  struct Waiter;
  struct Grant;
  using Clock = std::chrono::steady_clock;

  Pool(std::vector<std::pair<std::string, std::string>> settings, PoolOptions options);

  Result<PooledConnection> acquire_until(Clock::time_point deadline);
  Result<std::unique_ptr<detail::PoolEntry>> open_connection(Clock::time_point deadline) const;
  bool usable(detail::PoolEntry& entry, Clock::time_point now) const;
  void release(std::unique_ptr<detail::PoolEntry> entry, bool broken);
  void hand_over(std::unique_ptr<detail::PoolEntry> entry, std::unique_lock<std::mutex>& lock);
  void free_slot(std::unique_lock<std::mutex>& lock);
  void reap_loop();
  // A connection opened after failed attempts ends an outage: logged once, with what the
  // limiter of repeated failure records left out meanwhile.
  void note_opened();

  friend class PooledConnection;

  const std::vector<std::pair<std::string, std::string>> settings_;  // parsed connection URL
  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<detail::PoolEntry>> idle_;  // most recently returned last
  std::deque<Waiter*> waiters_;                          // in arrival order
  std::size_t open_ = 0;
  bool stopping_ = false;
  std::condition_variable reaper_wake_;
  std::thread reaper_;
  std::atomic<std::shared_ptr<CommitFence>> commit_fence_;
  std::atomic<std::uint64_t> failed_opens_{0};  // since the last connection opened
};

}  // namespace quorvel::db
