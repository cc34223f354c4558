// Committed changes of the tables that in-memory caches copy, as this process learns of them.
//
// Every watched table carries a trigger that sends a notification on the channel
// "quorvel_changes" inside the writing transaction, so PostgreSQL delivers it exactly when that
// transaction commits, to every server process on the database. The feed listens on a
// connection of its own (never a pooled one) and hands each batch of notes to its subscribers.
//
// Caches built on the feed keep one promise: they never answer from data older than a commit
// they could have learned of. Hence:
//  - while the feed is not live (not yet connected, or its connection was lost), caches answer
//    from the database; on the loss every subscriber's `OnLost` runs and drops everything;
//  - a cache that fills an entry from the database takes a `ticket()` before it reads and keeps
//    what it read only while `current(ticket)` holds, so a change that arrives during the read is
//    never overwritten by the older data;
//  - the process that commits a change learns of it before its request answers (see
//    `await_own_commits`), other processes within milliseconds; a cache that reads a change in
//    behind the feed's back may also have the committing request wait for that (`settle`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace quorvel::db {

// The tables whose committed changes the caches must hear of. The trigger of each table names
// it by `watched_table_name`.
enum class WatchedTable : std::uint8_t {
  teams,
  environments,
  features,
  features_pipeline_stages,
  feature_dependencies,
  feature_variants,
  feature_stage_contexts,
  feature_stage_criteria,
  rule_groups,
  rule_conditions,
  variant_allocations,
  contexts,
  context_entries,
  clients,
  client_web_origins,
  users,
  user_teams,
  user_roles,
  roles,
  jwt_tokens,
  system_clients,
  system_client_tokens,
  user_flag_assignments,
  pipeline_stages,
  jwt_secrets,
};
inline constexpr std::size_t kWatchedTableCount = 25;

std::string_view watched_table_name(WatchedTable table);
std::optional<WatchedTable> watched_table_from_name(std::string_view name);

// One changed row (inserted, updated or deleted) with the ids a cache keys on; an id the row
// does not carry is absent.
struct ChangeNote {
  WatchedTable table{};
  std::optional<Uuid> team_id;
  std::optional<Uuid> row_id;
  std::optional<Uuid> feature_id;
  std::optional<Uuid> user_id;

  bool operator==(const ChangeNote&) const = default;
};

// The notification payload: "<table>|<team>|<row>|<feature>|<user>", absent ids empty.
std::string encode_change_note(const ChangeNote& note);
std::optional<ChangeNote> decode_change_note(std::string_view payload);

class ChangeFeed {
 public:
  using OnChanges = std::function<void(std::span<const ChangeNote>)>;
  using OnLost = std::function<void()>;
  // Runs on a committing thread once the feed has handed on that commit's notes; it may wait
  // (briefly: the request answers after it) until the subscriber has read them in.
  using OnSettle = std::function<void()>;
  using Ticket = std::uint64_t;

  // Ends the subscription when destroyed; callbacks never run after that.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class ChangeFeed;
    Subscription(std::weak_ptr<void> state, std::uint64_t id);
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
  };

  ChangeFeed();
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Callbacks run on the feed's own thread (or the dispatching caller's), one batch at a time;
  // they must be quick and must not call back into the feed's subscribe.
  [[nodiscard]] Subscription subscribe(OnChanges on_changes, OnLost on_lost,
                                       OnSettle on_settle = {});

  // True while notifications are being received: caches may answer from memory.
  bool live() const noexcept;

  Ticket ticket() const noexcept;
  bool current(Ticket ticket) const noexcept;

  // Hands the notes to every subscriber (and moves every ticket on). The listener calls it for
  // each batch it receives; tests call it to play a commit.
  void dispatch(std::span<const ChangeNote> notes);

  // Runs every `OnSettle`, on the calling thread. The committing request calls it after its
  // fence came back, holding no connection. A subscription that ends waits for the calls of its
  // own that are running.
  void settle();

  // The feed is live from now on, or was lost: `set_live(false)` runs every `OnLost`.
  void set_live(bool live);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::db
