// The change feed's side of a commit, as the pool and its transactions see it. A transaction
// that changed a watched table sends a fence token before its COMMIT and, once committed,
// waits until this process's caches have been handed that commit, so that its answer never
// races them. The feed's listener (database/delivery/change_feed_listener.hpp) provides it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::db {

// Whether a statement may change rows (and so set off the triggers): it names INSERT, UPDATE,
// DELETE or MERGE as a word. A false alarm costs one round trip; a statement that writes only
// through a function it calls is missed and its process learns of it as the others do.
bool statement_may_write(std::string_view sql);

class CommitFence {
 public:
  virtual ~CommitFence() = default;

  // A fence for one commit: a token to notify on the fence channel before COMMIT, or none
  // while the feed is not live (the caches then read the database: nothing to wait for).
  // Every opened fence is closed by `await_own_commits` or `close_fence`.
  virtual std::optional<std::string> open_fence() = 0;
  // Waits until the fence's token came back (and so every change committed with it), or the
  // fence gave up. Closes the fence. True when the token came back.
  virtual bool await_own_commits(const std::string& token) = 0;
  // Closes a fence that no commit sent (nothing was changed, or the commit failed).
  virtual void close_fence(const std::string& token) = 0;
  // Runs what the feed's subscribers do once a commit reached them, on the calling thread.
  virtual void settle_feed() = 0;

  // The statement that sends the fence before COMMIT: one row when the session changed a
  // watched table since the last fence (and clears that mark), none otherwise. $1 is the token.
  static constexpr std::string_view kFenceSql =
      "SELECT pg_notify('quorvel_fence', $1), set_config('quorvel.changed', '', false) "
      "WHERE current_setting('quorvel.changed', true) = '1'";
};

}  // namespace quorvel::db
