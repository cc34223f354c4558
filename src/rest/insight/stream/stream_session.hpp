// One dashboard live stream: authorises its reader, has the kind's loader send the first
// document, keeps it fresh (a timer for some kinds, evaluation or approval events for others,
// and for those a notice that such events of other processes may have been missed),
// re-checks the reader's login and rights every few seconds and at once when a revocation may
// concern them, and ends when the dashboard goes away.
//
// The session lives on its connection's strand and handles one thing at a time: while a check
// or a load runs, nothing else is read, and what arrives meanwhile waits in the channels and
// the socket. Events that arrived while it was busy make one refresh, not one each: the loader
// reads current figures, so the document is the one the last of them would give. Each time it
// is free it starts looking at a randomly chosen source, so a busy one cannot starve the rest.
// Loads and checks run on the hub's threads; documents needed by several streams at once are
// loaded once for all of them (stream_hub.hpp), and their bytes are held once for all of them.
//
// A dashboard that reads more slowly than its documents change gets the latest one: a newer
// document replaces the one still waiting to be written. One whose backlog stays past the
// hub's limit is closed with 1013 "backlog_exceeded" (http/websocket.hpp).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/websocket.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/delivery/channels.hpp"
#include "rest/insight/stream/stream_hub.hpp"
#include "rest/insight/stream/stream_reader.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest::stream {

// The ticks of a refresh timer: the first is due one period after the start, and ticks missed
// while the session was busy are all delivered, one per missed period.
class RefreshTicks {
 public:
  using Clock = std::chrono::steady_clock;
  RefreshTicks(Clock::time_point start, Clock::duration period)
      : next_(start + period), period_(period) {}

  Clock::time_point next_due() const { return next_; }
  // The ticks due by `now`, which are then taken.
  std::uint64_t take(Clock::time_point now);

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

// The period of the kind's refresh timer; none for the kinds that refresh on events only.
std::optional<std::chrono::milliseconds> refresh_period(StreamKind kind,
                                                        const StreamTiming& timing);

class StreamSession final : public http::WebSocketAcceptor,
                            public std::enable_shared_from_this<StreamSession> {
 public:
  struct Parts {
    // The application's handles, without the hub (held below), for the loaders and checks.
    std::shared_ptr<const app::AppState> app;
    std::shared_ptr<StreamHub> hub;
    StreamKind kind = StreamKind::EvaluationSummary;
    // Shared with the loader of the stream's document.
    std::shared_ptr<const StreamQuery> query;
    std::optional<logic::AuthenticatedUser> identity;
    // Subscribed before the upgrade is answered, so that nothing published after the request
    // was accepted is missed.
    logic::EvaluationEvents::Receiver evaluations;
    logic::ApprovalEvents::Receiver approvals;
    std::optional<logic::SessionRevocations::Receiver> revocations;
    // Notices that other processes' events may have been missed; read only by the kinds that
    // refresh on events.
    std::optional<logic::DashboardRefreshes::Receiver> missed_events;
    // The reader's place among its open streams (none without an identity); given back when
    // the session ends.
    std::optional<StreamHub::Seat> seat;
  };

  explicit StreamSession(Parts parts);
  ~StreamSession() override;

  void open(std::shared_ptr<http::WebSocketConnection> connection) override;
  http::WebSocketBacklog backlog() const override;

 private:
  enum class Phase { Starting, Running, Ended };
  enum Source {
    kFrames,
    kRecheck,
    kRevocations,
    kEvaluations,
    kApprovals,
    kRefresh,
    kMissedEvents,
    kSources
  };

  void pump();
  void handle(Source source);
  void finish_step();

  void start_resolved(std::optional<StreamFailure> refusal, StreamReader reader);
  void first_document(std::shared_ptr<const LoadOutcome> outcome);
  void after_check(CheckOutcome outcome, StreamReader reader, bool then_load);

  // Runs the kind's loader through the hub; `first` marks the first document.
  void request_document(bool admin, bool first);
  void refreshed(std::shared_ptr<const LoadOutcome> outcome);
  // Queues a document; `then` runs once it is queued.
  void send_document(std::shared_ptr<const LoadOutcome> outcome, std::function<void()> then);
  void run_check(CheckForm form, bool then_load);

  void arm_refresh();
  void arm_recheck();
  void watch_channels();

  void close_stream_with_failure(const StreamFailure& failure);
  // Ends the session: the connection is ended without a close frame unless the caller has
  // queued one (`close_connection` false).
  void end(bool close_connection = true);

  // The parts, but for the identity, which starts the reader.
  std::shared_ptr<const app::AppState> app_;
  std::shared_ptr<StreamHub> hub_;
  StreamKind kind_;
  std::shared_ptr<const StreamQuery> query_;
  logic::EvaluationEvents::Receiver evaluations_;
  logic::ApprovalEvents::Receiver approvals_;
  std::optional<logic::SessionRevocations::Receiver> revocations_;
  std::optional<logic::DashboardRefreshes::Receiver> missed_events_;
  std::optional<StreamHub::Seat> seat_;
  StreamReader reader_;
  std::shared_ptr<http::WebSocketConnection> connection_;
  std::shared_ptr<StreamSession> self_;  // while the session runs
  std::optional<boost::asio::steady_timer> refresh_timer_;
  std::optional<boost::asio::steady_timer> recheck_timer_;
  std::optional<RefreshTicks> refresh_ticks_;
  // The key and loader of the document, made once per view (the reader's or the
  // administrator's); the query never changes.
  std::optional<std::pair<std::string, std::function<LoadOutcome()>>> documents_[2];

  Phase phase_ = Phase::Starting;
  bool busy_ = true;
  bool peer_done_ = false;  // a close frame came, or the connection ended
  bool recheck_due_ = false;
  bool revocations_ready_ = false;
  bool evaluations_ready_ = false;
  bool approvals_ready_ = false;
  bool missed_events_ready_ = false;
  std::uint64_t refreshes_due_ = 0;
};

}  // namespace quorvel::rest::stream
