// The listening side of the change feed: a connection of its own (never a pooled one) that
// LISTENs on the change channel and hands every committed change to the ChangeFeed, and the
// fence that lets a writing request wait until the feed has dispatched its own commit.
//
// The feed is live only while LISTEN is in place. A lost connection makes it not live at once
// (the caches drop everything and read the database) and is reopened with a growing pause,
// 50 ms at first and at most 5 s; the feed is live again once LISTEN is back in place.
//
// The fence: a transaction that changed a watched table (the triggers mark the session) sends,
// just before its COMMIT, a notification on the fence channel carrying a token of this
// process. PostgreSQL delivers the notifications of one listener in commit order and those of
// one transaction in the order they were sent, so once the listener has dispatched the token,
// it has dispatched every change of that transaction. The committing request waits for that
// (`await_own_commits`), so its answer never races the caches of its own process. A fence that
// does not come back within `fence_timeout` drops the caches whole and reopens the connection:
// the caches read the database until LISTEN is back, never stale data.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "database/commit_fence.hpp"
#include "database/delivery/change_feed.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

inline constexpr std::string_view kChangeChannel = "quorvel_changes";
inline constexpr std::string_view kFenceChannel = "quorvel_fence";
// Flag changes a server process announces to the others on the database after its commit (the
// change notes tell the caches that rows changed; this tells the update streams what changed).
inline constexpr std::string_view kUpdateChannel = "quorvel_updates";
// PostgreSQL refuses a notification payload of 8000 bytes or more.
inline constexpr std::size_t kMaxAnnouncementBytes = 7999;

// Sends `payload` on the update channel, to every listener on the database (the sender's own
// included); delivered at once, outside any transaction.
Result<void> announce_on_update_channel(Executor& executor, std::string_view payload);
// Several, in order, in one statement.
Result<void> announce_on_update_channel(Executor& executor,
                                        const std::vector<std::string>& payloads);

struct ChangeListenerOptions {
  std::chrono::milliseconds first_retry_pause{50};
  std::chrono::milliseconds longest_retry_pause{5000};
  std::chrono::milliseconds fence_timeout{1000};
};

class ChangeListener : public CommitFence {
 public:
  // `url` is the database URL the pool connects with.
  ChangeListener(std::string url, std::shared_ptr<ChangeFeed> feed,
                 ChangeListenerOptions options = {});
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  // Starts the listening thread; it connects in the background (start-up does not wait).
  void start();
  // Ends the thread and closes the connection; the feed is no longer live. Idempotent.
  void stop();

  ChangeFeed& feed() { return *feed_; }

  // Receives every announcement on the update channel, on the listening thread, after the
  // change notes that arrived before it; it must be quick. Replaces the one before; empty ends.
  using OnAnnouncement = std::function<void(std::string_view payload)>;
  void set_announcement_handler(OnAnnouncement handler);
  // Called on the listening thread each time LISTEN is in place, with whether it was in place
  // before since the start (what was announced while it was not has not been heard). A handler
  // set late learns of a return all the same, even if it missed the first LISTEN. Replaces the
  // one before; empty ends.
  using OnListening = std::function<void(bool again)>;
  void set_listening_handler(OnListening handler);

  // The process id of the listening backend, 0 while not connected (for tests that end it).
  int backend_pid() const noexcept { return backend_pid_.load(std::memory_order_acquire); }

  // A fence for one commit: a token to notify on the fence channel before COMMIT, or none
  // while the feed is not live (the caches then read the database: nothing to wait for).
  // Every opened fence is closed by `await_own_commits` or `close_fence`.
  std::optional<std::string> open_fence() override;
  // Waits until the listener has dispatched the fence's token (and so every change committed
  // with it), the feed was lost meanwhile, or `fence_timeout` passed (then the caches are
  // dropped whole). Closes the fence. True when the token came back.
  bool await_own_commits(const std::string& token) override;
  // Closes a fence that no commit sent (nothing was changed, or the commit failed).
  void close_fence(const std::string& token) override;
  void settle_feed() override { feed_->settle(); }

 private:
  struct Fence {
    std::uint64_t losses = 0;  // `losses_` when it was opened
    bool reached = false;
  };

  void run();
  // Waits `pause` unless stopped or woken first; false when stopping.
  bool pause_for(std::chrono::milliseconds pause);
  void wake();
  void lose();
  void fence_reached(std::string_view token);
  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

  const std::string url_;
  const std::shared_ptr<ChangeFeed> feed_;
  const ChangeListenerOptions options_;
  // Unique to this listener: fences of other processes (and other listeners) are not ours.
  const std::string token_prefix_;

  std::atomic<bool> stopping_{false};
  // Set when a fence timed out: the listening thread reopens its connection.
  std::atomic<bool> reopen_{false};
  std::atomic<int> backend_pid_{0};
  int wake_fd_ = -1;
  std::thread thread_;

  std::mutex announcement_mutex_;
  OnAnnouncement on_announcement_;
  OnListening on_listening_;

  std::mutex fence_mutex_;
  std::condition_variable fence_reached_;
  std::map<std::uint64_t, Fence> fences_;
  std::uint64_t next_fence_ = 1;
  // Moved on by every loss: a fence opened before it need not wait any longer.
  std::uint64_t losses_ = 0;
};

}  // namespace quorvel::db
