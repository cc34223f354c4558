// The bookkeeping writes that requests would otherwise make one by one (the access policy's
// decision records, the last-used times of system clients and their tokens), taken off the
// request path: a request hands its record over and goes on without borrowing a connection; a
// thread of the writer's own stores what has gathered, one multi-row statement per batch.
//
// Bounded, and nothing silently lost:
//  - decision records wait at most `activity_linger` for company. When `activity_capacity` are
//    waiting, the request that finds the queue full writes the whole queue itself, on its own
//    thread, before it goes on. That is back-pressure, not loss: an audit record is never
//    dropped to keep a request fast, and a request only pays what it paid before the writer
//    existed (one statement), with the others' records in the same statement;
//  - last-used times coalesce per client and per token (the latest use wins) and are written at
//    most once per `touch_interval`, so a busy client's row is rewritten once per interval,
//    not per request. More than `touch_capacity` distinct clients or tokens waiting: the
//    request that finds it so writes them itself;
//  - a request answered on a thread that must not wait (core/inline_attempt.hpp) hands its
//    decision records over only once its answer is certain, and goes to the blocking pool
//    instead when the queue has no room; a queue that others filled meanwhile is left to the
//    writer's thread, so it may pass its capacity by the records such threads are handing over
//    at that moment (an evaluation hands over at most one). Its uses are noted at once: were
//    the attempt abandoned, its rerun notes the same use, and the latest time is kept;
//  - `stop()` writes everything still waiting; a record handed over after it is written at once
//    by its caller. A statement that fails is retried record by record, so one bad record costs
//    only itself; every record that still fails is logged as its owner logs it.
//
// The writer has a thread of its own rather than a timer chain on the runtime: it must keep
// running through the graceful stop, after the servers have drained and the runtime's
// background tasks are gone, and its last writes happen when start-up takes it down.
//
// Rows are written with the instant their record arose (`created_at`, `last_used_at`), not the
// instant of the batch. Readers in this process that must see every record handed over so far
// call `flush()` first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// How a record's owner reports a record it could not store: the log target and the text that
// precedes the error.
struct RecordFailureNote {
  std::string_view log_target;
  std::string_view message;
};

struct WriteBehindSettings {
  std::size_t activity_capacity = 8192;
  // Rows per statement; a larger queue is written in several.
  std::size_t batch_rows = 500;
  std::chrono::milliseconds activity_linger{20};
  std::size_t touch_capacity = 4096;
  std::chrono::milliseconds touch_interval{1000};
};

class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  // Starts the writer's thread and attaches the writer to `pool` (see `write_behind_for`).
  static std::shared_ptr<WriteBehind> start(std::shared_ptr<db::Pool> pool,
                                            WriteBehindSettings settings = {});
  // Stops as stop() does.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Hands over one activity record that arose at `at`. `failure` must outlive the writer (a
  // constant).
  void record(db::NewActivity activity, RecordFailureNote failure, Timestamp at = now());

  // A system client's token was accepted at `at`.
  void touch_system_client(const Uuid& client_id, std::string_view token_hash,
                           Timestamp at = now());

  // One thread's standing note of its latest use of one client's token, which the thread moves
  // on by itself while the note waits (see note_system_client_use) and the writer reads when it
  // writes. Only its thread writes `last_used`, and only the writer clears `waiting`; each
  // reads the other's field after writing its own, so a use is either seen by the writer or
  // finds the note no longer waiting and hands it over again.
  struct StandingUse {
    StandingUse(const Uuid& client, std::string_view token) : client_id(client), token_hash(token) {}
    const Uuid client_id;
    const std::string token_hash;
    std::atomic<std::int64_t> last_used{0};  // microseconds since the epoch
    std::atomic<bool> waiting{false};

    // Moves the time on to `at` (never back); whether the note still waits, so that the writer
    // will read it.
    bool note(Timestamp at) noexcept;
  };
  // Queues the note unless it waits already; after stop() its time is written at once.
  void hand_over(const std::shared_ptr<StandingUse>& use);

  // Returns once everything handed over before the call is stored (or has failed and been
  // logged).
  void flush();

  // Ends the thread, writes what waits and detaches from the pool. Later records are written at
  // once by their callers. Idempotent.
  void stop();

  struct Waiting {
    std::size_t activities = 0;
    std::size_t clients = 0;
    std::size_t tokens = 0;
  };
  Waiting waiting() const;

 private:
  struct Record {
    db::TimedActivity timed;
    RecordFailureNote failure;
  };
  using SteadyClock = std::chrono::steady_clock;
  // By token digest, searched with the digest's text in hand.
  using TokenUses = std::unordered_map<std::string, Timestamp, text::TextHash, std::equal_to<>>;

  WriteBehind(std::shared_ptr<db::Pool> pool, WriteBehindSettings settings);

  void run();
  // Whether one more record or use is taken without its caller writing the queue itself.
  bool has_room_for_activity() const;
  bool has_room_for_touch() const;
  // Each takes what waits at the moment it gets its turn and writes it; one writes at a time.
  void write_waiting_activities();
  void write_waiting_touches();
  void write_activities(std::vector<Record> records) const;
  void write_touches(const std::unordered_map<Uuid, Timestamp>& clients,
                     const TokenUses& tokens) const;
  bool touches_wait() const;  // under mutex_

  const std::shared_ptr<db::Pool> pool_;
  const WriteBehindSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Record> activities_;
  SteadyClock::time_point oldest_activity_{};
  std::unordered_map<Uuid, Timestamp> clients_;
  TokenUses tokens_;
  // Handed over, not yet written; their times are read when they are.
  std::vector<std::shared_ptr<StandingUse>> standing_;
  SteadyClock::time_point last_touch_write_{};
  bool stopping_ = false;
  // Copies of the sizes above and of !stopping_, kept under `mutex_` and read without it.
  std::atomic<std::size_t> activities_waiting_{0};
  std::atomic<std::size_t> touches_waiting_{0};
  std::atomic<bool> accepting_{true};

  // Held while a batch is taken and written, so that flush() also waits for a batch that the
  // thread took just before it.
  std::mutex write_mutex_;
  std::thread thread_;
};

// The writer attached to this pool, if a running one is: the access policy hands its records
// to it, and writes them itself where there is none.
std::shared_ptr<WriteBehind> write_behind_for(const db::Pool& pool);

// Notes that a system client's token was just accepted: through the pool's writer, or at once
// where there is none. A failure is dropped: bookkeeping never costs a caller its request.
void note_system_client_use(const std::shared_ptr<db::Pool>& pool, const Uuid& client_id,
                            std::string_view token_hash);
// The same with the time of the use as the caller already read it (the guard reads the clock to
// check the token's expiry), so that a call reads the clock once.
void note_system_client_use(const std::shared_ptr<db::Pool>& pool, const Uuid& client_id,
                            std::string_view token_hash, Timestamp at);

}  // namespace quorvel::logic
