/*
 * Drives one live stream through three phases: Starting until the first document is queued, then
 * Running, then Ended. open() has the reader resolved on the hub, and the answer comes back
 * through start_resolved() and request_document(). From then on timers, channels and the socket
 * merely set flags or counters; pump() picks one ready source for handle(), which keeps the
 * session busy until finish_step(). Slow work gets copies of the state and posts its result to the
 * connection's executor, where the session's changing members are used.
 */
#include "rest/insight/stream/stream_session.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>
#include <variant>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace quorvel::rest::stream {
namespace {

constexpr std::uint16_t kPolicyViolation = 1008;

int random_source(int sources) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, sources - 1)(generator);
}

// Lists the exceptions, so a kind added to StreamKind follows evaluations unless it is named here.
// SystemMetrics refreshes both ways, on its timer and on evaluation events.
bool follows_evaluations(StreamKind kind) {
  return kind != StreamKind::RecentActivities && kind != StreamKind::FeatureGrowth &&
         kind != StreamKind::ApprovalRequests;
}

// The kinds whose figures can miss what another process stored: the others read the store on
// their timer alone.
bool follows_events(StreamKind kind) {
  return follows_evaluations(kind) || kind == StreamKind::ApprovalRequests;
}

// Queues the error frame of `failure` (its ErrorBody, or the fixed fallback when that cannot be
// written) and calls `then` with whether it was queued.
void send_stream_error_frame(http::WebSocketConnection& connection, const StreamFailure& failure,
                             std::function<void(bool)> then) {
  std::string text;
  // dump() throws on a string that is not valid UTF-8, and first_document() passes on whatever
  // text a loader reported.
  try {
    nlohmann::ordered_json body;
    body["error"] = failure.error;
    body["message"] = failure.message;
    body["code"] = nullptr;
    body["details"] = nullptr;
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    text = std::string(kSerializationFallback);
  }
  connection.send_text(std::move(text), std::move(then));
}

// Cheap to copy: the hub keeps one copy per load, whatever the number of streams asking.
std::function<LoadOutcome()> make_loader(std::shared_ptr<const app::AppState> app,
                                         std::shared_ptr<const Clock> clock, StreamKind kind,
                                         std::shared_ptr<const StreamQuery> shared_query,
                                         bool admin) {
  // The clock is read when the loader runs, not when it is made: the session keeps this function
  // for later refreshes, and a time captured here would go stale.
  return [app = std::move(app), clock = std::move(clock), kind,
          shared_query = std::move(shared_query), admin]() -> LoadOutcome {
    const StreamQuery& query = *shared_query;
    switch (kind) {
      case StreamKind::EvaluationSummary:
        return load_stream_evaluation_summary(*app, query, clock->now());
      case StreamKind::EvaluationRates:
        return load_stream_evaluation_rates(*app, query, clock->now());
      case StreamKind::EvaluationsByFeature:
        return load_stream_evaluations_by_feature(*app, query, clock->now());
      case StreamKind::EvaluationDashboard:
        return load_stream_evaluation_dashboard(*app, query, clock->now());
      case StreamKind::SystemMetrics: {
        std::optional<Uuid> team;
        if (query.teamId) {
          if (auto parsed = Uuid::parse(*query.teamId)) team = *parsed;
        }
        return load_stream_system_metrics(*app, team, clock->now());
      }
      case StreamKind::RecentActivities:
        return load_stream_recent_activities(*app, query, admin);
      case StreamKind::FeatureGrowth:
        return load_stream_feature_growth(*app, query);
      case StreamKind::ApprovalRequests:
        return load_stream_approval_requests(*app, query);
    }
    return std::unexpected(std::string("unknown stream kind"));
  };
}

}  // namespace

std::uint64_t RefreshTicks::take(Clock::time_point now) {
  if (now < next_) return 0;
  // With a period of 10 s, next_ at 10 s and now at 35 s, missed is 25 / 10 = 2, next_ moves to 40
  // s and 3 ticks are returned, for 10, 20 and 30 s. With now exactly at next_, one tick is
  // returned. Adding whole periods to next_ keeps the schedule from drifting.
  const auto missed = static_cast<std::uint64_t>((now - next_) / period_);
  next_ += period_ * static_cast<Clock::duration::rep>(missed + 1);
  return missed + 1;
}

std::optional<std::chrono::milliseconds> refresh_period(StreamKind kind,
                                                        const StreamTiming& timing) {
  switch (kind) {
    case StreamKind::SystemMetrics:
      return timing.system_metrics_refresh;
    case StreamKind::RecentActivities:
      return timing.recent_activities_refresh;
    case StreamKind::FeatureGrowth:
      return timing.feature_growth_refresh;
    default:
      return std::nullopt;
  }
}

StreamSession::StreamSession(Parts parts)
    : app_(std::move(parts.app)),
      hub_(std::move(parts.hub)),
      kind_(parts.kind),
      query_(std::move(parts.query)),
      evaluations_(std::move(parts.evaluations)),
      approvals_(std::move(parts.approvals)),
      revocations_(std::move(parts.revocations)),
      missed_events_(std::move(parts.missed_events)),
      seat_(std::move(parts.seat)) {
  reader_.identity = std::move(parts.identity);
}

StreamSession::~StreamSession() = default;

http::WebSocketBacklog StreamSession::backlog() const {
  const auto& limits = hub_->limits();
  return {.limit = limits.backlog_bytes, .grace = limits.backlog_grace};
}

void StreamSession::open(std::shared_ptr<http::WebSocketConnection> connection) {
  connection_ = std::move(connection);
  // The session holds itself from here until end() lets go, as the read, channel and hub callbacks
  // have only weak references and would otherwise find it gone.
  self_ = shared_from_this();
  const auto executor = connection_->executor();
  if (const auto period = refresh_period(kind_, hub_->timing())) {
    refresh_ticks_.emplace(std::chrono::steady_clock::now(), *period);
    refresh_timer_.emplace(executor);
    arm_refresh();
  }
  recheck_timer_.emplace(executor);
  connection_->read([weak = weak_from_this()](http::IncomingFrame frame) {
    auto self = weak.lock();
    if (!self) return;
    // Pings were answered and closes echoed by the connection; only the end matters here.
    if (frame.kind == http::IncomingFrame::Kind::Close ||
        frame.kind == http::IncomingFrame::Kind::Ended) {
      self->peer_done_ = true;
      self->pump();
    }
  });
  watch_channels();

  // The worker gets a copy of the reader, since reader_ belongs to the connection's executor;
  // start_resolved() installs the copy there.
  hub_->run([weak = weak_from_this(), app = app_, reader = reader_,
                   query = query_, kind = kind_, executor]() mutable {
    auto refusal = resolve_stream_reader(reader, *app, *query, kind);
    boost::asio::post(executor,
                      [weak, refusal = std::move(refusal), reader = std::move(reader)]() mutable {
                        if (auto self = weak.lock())
                          self->start_resolved(std::move(refusal), std::move(reader));
                      });
  });
}

void StreamSession::watch_channels() {
  // Builds the callback for one ready flag, chosen by member pointer. Whatever thread calls it,
  // the flag is changed on the connection's executor. The reference is weak because the session
  // owns the receivers, and a strong one would let it keep itself alive through them.
  auto notifier = [weak = weak_from_this(),
                   executor = connection_->executor()](bool StreamSession::*flag) {
    return [weak, executor, flag] {
      boost::asio::post(executor, [weak, flag] {
        if (auto self = weak.lock()) {
          (*self).*flag = true;
          self->pump();
        }
      });
    };
  };
  if (follows_evaluations(kind_)) {
    evaluations_.set_notify(notifier(&StreamSession::evaluations_ready_));
  }
  if (kind_ == StreamKind::ApprovalRequests) {
    approvals_.set_notify(notifier(&StreamSession::approvals_ready_));
  }
  if (revocations_) {
    revocations_->set_notify(notifier(&StreamSession::revocations_ready_));
  }
  if (!follows_events(kind_)) missed_events_.reset();
  if (missed_events_) missed_events_->set_notify(notifier(&StreamSession::missed_events_ready_));
}

void StreamSession::start_resolved(std::optional<StreamFailure> refusal, StreamReader reader) {
  if (phase_ == Phase::Ended) return;
  reader_ = std::move(reader);
  if (refusal) return close_stream_with_failure(*refusal);
  request_document(reader_.identity->is_admin, /*first=*/true);
}

void StreamSession::request_document(bool admin, bool first) {
  // Only the activity page depends on the administrator view.
  const bool view = kind_ == StreamKind::RecentActivities && admin;
  // Slot 1 is for an administrator reading activities, slot 0 for everything else. An
  // administrator watching feature growth thus uses slot 0 and the same key as other readers with
  // that query, so their loads can be shared.
  auto& document = documents_[view ? 1 : 0];
  if (!document) {
    document.emplace(document_key(kind_, *query_, view),
                     make_loader(app_, hub_->clock(), kind_,
                                 query_, view));
  }
  hub_->load(document->first, document->second, connection_->executor(),
                   [weak = weak_from_this(), first](std::shared_ptr<const LoadOutcome> outcome) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (first) {
                       self->first_document(std::move(outcome));
                     } else {
                       self->refreshed(std::move(outcome));
                     }
                   });
}

void StreamSession::first_document(std::shared_ptr<const LoadOutcome> outcome) {
  if (phase_ == Phase::Ended) return;
  if (!*outcome) {
    // Kept apart because end() resets connection_, while the close has to wait for the error
    // frame's callback.
    auto connection = connection_;
    send_stream_error_frame(*connection, {"invalid_input", outcome->error()},
                            [connection](bool) { connection->close(std::nullopt); });
    return end(/*close_connection=*/false);
  }
  // busy_ has been true since construction, and finish_step() clears it here for the first time.
  // phase_ must change before that, or pump() would return at once and leave what arrived during
  // the start unhandled.
  send_document(std::move(outcome), [this] {
    phase_ = Phase::Running;
    arm_recheck();
    finish_step();
  });
}

void StreamSession::refreshed(std::shared_ptr<const LoadOutcome> outcome) {
  if (phase_ == Phase::Ended) return;
  // A later document that cannot be made ends the stream quietly: the dashboard reconnects.
  if (!*outcome) return end();
  send_document(std::move(outcome), [this] { finish_step(); });
}

// The outcome must hold a document, as value() throws on an error; both callers check first.
// `then` runs while self is locked, which is why the callers' bare `this` is enough.
void StreamSession::send_document(std::shared_ptr<const LoadOutcome> outcome,
                                  std::function<void()> then) {
  // The text stays inside the outcome the hub made, which every stream of the key shares.
  http::FrameText text(outcome, &outcome->value());
  connection_->send_latest(std::move(text), [weak = weak_from_this(),
                                             then = std::move(then)](bool queued) {
    auto self = weak.lock();
    if (!self || self->phase_ == Phase::Ended) return;
    if (!queued) return self->end();
    then();
  });
}

void StreamSession::finish_step() {
  busy_ = false;
  pump();
}

void StreamSession::pump() {
  if (phase_ != Phase::Running || busy_) return;
  // The order must match enum Source, whose values index this array. The extra conditions keep a
  // flag from selecting a channel that was dropped or that the kind does not follow.
  const bool ready[kSources] = {
      peer_done_,
      recheck_due_,
      revocations_ready_ && revocations_.has_value(),
      evaluations_ready_ && follows_evaluations(kind_),
      approvals_ready_ && kind_ == StreamKind::ApprovalRequests,
      refreshes_due_ > 0,
      missed_events_ready_ && missed_events_.has_value(),
  };
  const int first = random_source(kSources);
  // Tries each source once, wrapping round: starting at 5, the order is 5, 6, 0, 1, 2, 3, 4. With
  // none ready the session stays idle until a callback calls pump() again.
  for (int i = 0; i < kSources; ++i) {
    const auto source = static_cast<Source>((first + i) % kSources);
    if (ready[source]) return handle(source);
  }
}

void StreamSession::handle(Source source) {
  // Each source's case must lead to finish_step() or end(), at once or after the hub answers; a
  // path that did neither would leave busy_ set and the stream stuck.
  busy_ = true;
  switch (source) {
    case kFrames:
      return end();
    case kRecheck:
      recheck_due_ = false;
      // A late tick is not made up: the next one is a full period after this one.
      arm_recheck();
      return run_check(CheckForm::Periodic, /*then_load=*/false);
    case kRevocations: {
      // Cleared before the channel is drained, so a notice arriving during the loop raises the
      // flag again and costs at most an empty pass. Draining first also means that five notices
      // about this reader cost one check.
      revocations_ready_ = false;
      bool concerned = false;
      bool reading = true;
      while (reading) {
        auto received = revocations_->try_recv();
        std::visit(
            [&](const auto& value) {
              using T = std::decay_t<decltype(value)>;
              if constexpr (std::is_same_v<T, logic::SessionRevocation>) {
                if (!reader_.identity || value.covers(reader_.identity->user_id)) concerned = true;
              } else if constexpr (std::is_same_v<T, broadcast::Lagged>) {
                concerned = true;  // a lost notice may have been ours
              } else if constexpr (std::is_same_v<T, broadcast::Closed>) {
                revocations_.reset();
                reading = false;
              } else {
                reading = false;
              }
            },
            received);
      }
      if (concerned) return run_check(CheckForm::Periodic, /*then_load=*/false);
      return finish_step();
    }
    case kEvaluations:
    case kApprovals: {
      bool closed = false;
      bool arrived = false;
      auto take = [&](auto& receiver, bool& ready) {
        ready = false;
        const auto skipped = receiver.skip_all();
        closed = skipped.closed;
        arrived = skipped.items > 0 || skipped.lost > 0;
      };
      if (source == kEvaluations) {
        take(evaluations_, evaluations_ready_);
      } else {
        take(approvals_, approvals_ready_);
      }
      // A closed channel ends the stream even when events were waiting in it, whereas a closed
      // missed-events channel below is merely switched off.
      if (closed) return end();
      if (!arrived) return finish_step();
      // Lost events need no refresh of their own: this one reads the current figures.
      return request_document(/*admin=*/false, /*first=*/false);
    }
    case kRefresh:
      // Takes one tick for each pass: with 3 due, three refreshes are made, and other ready
      // sources can get a turn in between.
      --refreshes_due_;
      if (kind_ == StreamKind::RecentActivities) {
        return run_check(CheckForm::Refresh, /*then_load=*/true);
      }
      return request_document(/*admin=*/false, /*first=*/false);
    case kMissedEvents: {
      missed_events_ready_ = false;
      const auto skipped = missed_events_->skip_all();
      // No notice can come any more: the source is off.
      if (skipped.closed) missed_events_.reset();
      if (skipped.items == 0 && skipped.lost == 0) return finish_step();
      // The document is read afresh, as the dashboard would on reconnecting.
      return request_document(/*admin=*/false, /*first=*/false);
    }
    case kSources:
      break;
  }
}

void StreamSession::run_check(CheckForm form, bool then_load) {
  hub_->run([weak = weak_from_this(), app = app_, reader = reader_,
                   query = query_, kind = kind_, form, then_load,
                   executor = connection_->executor()]() mutable {
    auto outcome = check_stream_session(reader, *app, *query, kind, form);
    boost::asio::post(executor, [weak, outcome = std::move(outcome), reader = std::move(reader),
                                 then_load]() mutable {
      if (auto self = weak.lock())
        self->after_check(std::move(outcome), std::move(reader), then_load);
    });
  });
}

void StreamSession::after_check(CheckOutcome outcome, StreamReader reader, bool then_load) {
  if (phase_ == Phase::Ended) return;
  // Replacing the whole reader loses nothing, because busy_ kept other steps from changing reader_
  // during the check.
  reader_ = std::move(reader);
  if (outcome.close) return close_stream_with_failure(*outcome.close);
  // The flag comes from this check rather than from reader_: it is false when the login could not
  // be looked up, and the activity page is then loaded in the ordinary view.
  if (then_load) return request_document(outcome.admin, /*first=*/false);
  finish_step();
}

void StreamSession::arm_refresh() {
  refresh_timer_->expires_at(refresh_ticks_->next_due());
  refresh_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // A cancelled wait reports an error, but a handler already queued when end() cancels runs
    // without one, so the phase is checked as well.
    if (ec || self->phase_ == Phase::Ended) return;
    self->refreshes_due_ += self->refresh_ticks_->take(std::chrono::steady_clock::now());
    // Armed before pump(), since pump() may end the session and its cancel has to reach the new
    // wait.
    self->arm_refresh();
    self->pump();
  });
}

// Sets a single wait: the handler only raises the flag, and handle() arms the timer again when it
// takes up the re-check. A session busy past the due time therefore has one re-check waiting, not
// several.
void StreamSession::arm_recheck() {
  recheck_timer_->expires_after(hub_->timing().recheck);
  recheck_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->phase_ == Phase::Ended) return;
    self->recheck_due_ = true;
    self->pump();
  });
}

void StreamSession::close_stream_with_failure(const StreamFailure& failure) {
  const bool ended_login = failure.error == "unauthorized";
  if (ended_login) {
    log::get(kStreamLogTarget)
        ->info("Closing a live stream of user {}: the session ended",
               reader_.identity ? reader_.identity->user_id.to_string() : std::string());
  }
  auto connection = connection_;
  // Only an ended login gets a close code and a reason; other failures are closed without either.
  // The callback has its own reference to the connection because end() below drops connection_.
  send_stream_error_frame(*connection, failure, [connection, ended_login](bool) {
    if (ended_login) {
      connection->close(kPolicyViolation, "session_ended");
    } else {
      connection->close(std::nullopt);
    }
  });
  end(/*close_connection=*/false);
}

// A second call does nothing. phase_ changes first, so that callbacks still on their way see Ended
// and return. The timers are cancelled because their waits hold the session strongly and would
// keep it until they expired.
void StreamSession::end(bool close_connection) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  if (refresh_timer_) refresh_timer_->cancel();
  if (recheck_timer_) recheck_timer_->cancel();
  if (close_connection && connection_) connection_->end();
  connection_.reset();
  seat_.reset();
  // Last: this may be the session's last reference, and the caller holds one of its own.
  self_.reset();
}

}  // namespace quorvel::rest::stream
