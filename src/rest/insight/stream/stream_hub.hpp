// What every dashboard live stream of the process shares: the threads its loads and checks run
// on, the periods of its timers, the bounds of a stream, the loads themselves, and the count of
// each reader's open streams.
//
// Fan-out: a document depends only on the stream's kind, its filters and (for the activity page)
// whether the reader is an administrator, so streams that need the same document at the same
// time share one load. A request joins the next load of its key that has not begun yet, never one
// already running: every stream is answered by a load that read the store after it asked. So a
// burst of evaluation events costs each key a load at a time, however many streams follow it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "rest/insight/stream/stream_loaders.hpp"
#include "rest/insight/stream/stream_query.hpp"

namespace quorvel::rest::stream {

struct StreamTiming {
  std::chrono::milliseconds recheck{5000};
  std::chrono::milliseconds system_metrics_refresh{30000};
  std::chrono::milliseconds recent_activities_refresh{45000};
  std::chrono::milliseconds feature_growth_refresh{60000};
};

// Well above what a dashboard that reads needs: it holds the document being written and at
// most one newer one (a newer document replaces the one still waiting), and a page opens a
// stream per kind.
struct StreamLimits {
  // Bytes a stream may have queued and not yet written, its document being written included;
  // a backlog that stays above them for `backlog_grace` ends the stream (close 1013).
  std::size_t backlog_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds backlog_grace{30000};
  // Streams one reader (a user or a system client) may hold open in this process at once.
  std::size_t streams_per_reader = 64;
};

// Retry-After of the refusal of a stream beyond a reader's limit.
inline constexpr std::uint64_t kStreamLimitRetryAfterSecs = 5;

struct StreamHubSettings {
  // Loads and checks wait for a pooled connection anyway; a few threads keep the streams from
  // crowding the request handlers' pool.
  std::size_t threads = 4;
  StreamTiming timing;
  StreamLimits limits;
  // Where loaders read the current time.
  std::shared_ptr<const Clock> clock = system_clock();
};

// The key of the document a stream follows: streams with equal keys get the same bytes.
std::string document_key(StreamKind kind, const StreamQuery& query, bool reader_is_admin);

class StreamHub {
 public:
  using Done = std::function<void(std::shared_ptr<const LoadOutcome>)>;

  // One of a reader's open streams, counted until it is let go (or destroyed). The hub must
  // outlive it.
  class Seat {
   public:
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&& other) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat();

   private:
    friend class StreamHub;
    Seat(StreamHub* hub, const Uuid& reader) : hub_(hub), reader_(reader) {}
    void release();
    StreamHub* hub_;
    Uuid reader_;
  };

  explicit StreamHub(StreamHubSettings settings = {});
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  const StreamTiming& timing() const { return settings_.timing; }
  const StreamLimits& limits() const { return settings_.limits; }

  // A seat for another stream of `reader`; none while it holds `streams_per_reader` already.
  std::optional<Seat> take_seat(const Uuid& reader);
  const std::shared_ptr<const Clock>& clock() const { return settings_.clock; }

  // The query of a stream: the very object the streams open on an equal query hold, if any.
  // Dashboards open the same few streams, and a query takes some 700 bytes.
  std::shared_ptr<const StreamQuery> share_query(StreamKind kind, StreamQuery query);

  // Runs `work` on the hub's threads.
  void run(std::function<void()> work);

  // Asks for the document of `key`: `done` runs on `executor` with the outcome of a load that
  // began after this call (the next one of the key; `loader` is run when this call starts it).
  void load(const std::string& key, std::function<LoadOutcome()> loader,
            boost::asio::any_io_executor executor, Done done);

  // Lets the loads and checks already asked for finish (their sessions then end as the
  // server's stop has them end); later requests are never answered. Called before the I/O
  // threads end, so that no answer is posted to an I/O context that is gone.
  void stop();

  // Loads run so far; for tests and the fan-out bench.
  std::size_t loads_started() const;
  // Queries kept for sharing, some of which no stream may hold any more; for tests.
  std::size_t queries_kept() const;

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    Done done;
  };
  struct Entry {
    bool running = false;
    std::function<LoadOutcome()> loader;  // of the next load
    std::vector<Waiter> next;             // answered by the next load
  };

  // With `mutex_` held; the entry has waiters and no running load.
  void start(const std::string& key, Entry& entry);

  StreamHubSettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t loads_started_ = 0;
  std::unordered_map<Uuid, std::size_t> seats_;  // open streams per reader
  // The queries held by open streams, under their document key (of the reader's view).
  std::unordered_map<std::string, std::weak_ptr<const StreamQuery>> queries_;
  std::size_t queries_kept_ = 0;  // entries left by the last sweep of the ones let go
  // Last, so that it is joined before the entries go.
  BlockingPool pool_;
};

}  // namespace quorvel::rest::stream
