/*
 * Takes a batch of feature evaluation events from an SDK client and answers only once a writer has
 * confirmed storing them, or with a status saying why not. A batch passes a credential check, is
 * hashed into a fingerprint, looked up in the duplicate cache, turned into database records,
 * checked for environments of other teams, and then queued for the writer. The fingerprint enters
 * the cache only after a confirmed write, so a failed or timed-out batch can be sent again. The
 * cache guards its state with a mutex, and its two private helpers rely on their caller holding
 * it.
 */
#include "grpc/push_evaluation_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "grpc/service.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kPushEvaluationsTarget = "cindral_backend::grpc";

const std::string kVariantValueTooDeep =
    fmt::format("variant_value is nested deeper than {} levels", json::kMaxDepth);

// The context entries as one object: keys in byte order, the last of equal keys winning.
std::map<std::string, std::string> push_evaluation_context_entries(
    const cindral::FeatureEvaluationEvent& event) {
  std::map<std::string, std::string> entries;
  // Used for both the fingerprint and the stored record, so the two agree on repeated keys:
  // entries b=1, a=2, b=3 give a=2, b=3.
  for (const auto& entry : event.evaluation_context()) entries[entry.key()] = entry.value();
  return entries;
}

// A number other than these two yields none instead of an error, so an event with an unfamiliar
// source is still stored, just without one.
std::optional<std::string> push_evaluation_source(int source) {
  switch (source) {
    case cindral::EVALUATION_SOURCE_SINGLE:
      return "single";
    case cindral::EVALUATION_SOURCE_BULK:
      return "bulk";
    default:
      return std::nullopt;
  }
}

// An unset protobuf string reads as "", so empty text is stored as absent rather than as an empty
// value.
std::optional<std::string> push_evaluation_non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The ack id is random for each reply: a duplicate batch gets a different id from its first
// delivery, though the same accepted count.
cindral::PushEvaluationEventsReply push_evaluation_reply(int event_count) {
  cindral::PushEvaluationEventsReply reply;
  reply.set_ack_id(Uuid::v4().to_string());
  reply.set_accepted(event_count);
  return reply;
}

}  // namespace

// --- Duplicate cache ---------------------------------------------------------------------------

IngestDuplicateCache::IngestDuplicateCache(std::size_t capacity, Clock::duration window)
    : capacity_(capacity), window_(window) {}

// Expired entries are dropped first, so a hit means the batch was recorded less than one window
// ago.
bool IngestDuplicateCache::contains(const std::string& fingerprint, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return recorded_at_.contains(fingerprint);
}

// Recording a known fingerprint again restarts its window: the map keeps the newer time while
// `order_` holds both entries. The capacity counts distinct fingerprints, so dropping a superseded
// entry frees no room and the loop goes on to the next oldest.
void IngestDuplicateCache::record(const std::string& fingerprint, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  recorded_at_[fingerprint] = now;
  order_.emplace_back(fingerprint, now);
  while (recorded_at_.size() > capacity_ && !order_.empty()) forget_oldest();
}

// Stops at the first entry still inside the window, which works because entries are appended in
// recording order. An entry exactly one window old is already expired. The caller holds the mutex.
void IngestDuplicateCache::prune(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().second >= window_) forget_oldest();
}

// The caller holds the mutex and has checked that `order_` is not empty.
void IngestDuplicateCache::forget_oldest() {
  auto& [fingerprint, at] = order_.front();
  // The times must match before the map entry goes. If a fingerprint was recorded at 0 s and again
  // at 5 s, dropping the 0 s entry leaves the map's 5 s time alone; without this test the renewed
  // fingerprint would be forgotten early.
  if (auto found = recorded_at_.find(fingerprint);
      found != recorded_at_.end() && found->second == at) {
    recorded_at_.erase(found);
  }
  // Must come last: `fingerprint` and `at` refer into the front element.
  order_.pop_front();
}

// --- Conversion --------------------------------------------------------------------------------

std::expected<std::string, std::string> evaluation_batch_fingerprint(
    const cindral::PushEvaluationEventsRequest& request) {
  // Ordered JSON keeps the fields in the order written here, and the context keys arrive sorted,
  // so a retry whose context entries come in another order still hashes the same. The order of the
  // events does count. Changing a field name or the field order changes every fingerprint,
  // including the dedupe keys built from it.
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& event : request.events()) {
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    for (auto& [key, value] : push_evaluation_context_entries(event)) context[key] = value;
    events.push_back(nlohmann::ordered_json{
        {"feature_key", event.feature_key()},
        {"environment_id", event.environment_id()},
        {"client_id", event.client_id()},
        {"client_secret", event.client_secret()},
        {"evaluation_result", event.evaluation_result()},
        {"evaluation_context", std::move(context)},
        {"user_context", event.user_context()},
        {"evaluated_at_unix_ms", event.evaluated_at_unix_ms()},
        {"prior_assignment", event.prior_assignment()},
        {"variant", event.variant()},
        {"variant_value", event.variant_value()},
    });
  }
  // The strict handler makes the dump throw on invalid UTF-8; the exception becomes an error value
  // here instead of leaving the call.
  try {
    // Non-ASCII stays as it is; only the quotation mark, the backslash and control characters
    // are escaped.
    return crypto::sha256_hex(events.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<Timestamp> reported_evaluation_time(std::int64_t evaluated_at_unix_ms) {
  // The largest millisecond count that can be multiplied by 1000 without overflowing 64 bits,
  // 9223372036854775. Zero, which an unset field reads as, and negative times count as not
  // reported.
  constexpr std::int64_t kLatestMillis = std::numeric_limits<std::int64_t>::max() / 1000;
  if (evaluated_at_unix_ms <= 0 || evaluated_at_unix_ms > kLatestMillis) return std::nullopt;
  return from_unix_micros(evaluated_at_unix_ms * 1000);
}

// All or nothing: the first unacceptable event refuses the whole batch. Each record carries the
// authenticated `client_id` passed in, not the one written in its event.
RpcResult<std::vector<db::NewFeatureEvaluation>> evaluation_records_of(
    const cindral::PushEvaluationEventsRequest& request, const Uuid& client_id,
    const std::string& fingerprint, Timestamp now) {
  std::vector<db::NewFeatureEvaluation> records;
  records.reserve(static_cast<std::size_t>(request.events_size()));
  std::size_t position = 0;
  for (const auto& event : request.events()) {
    if (event.feature_key().empty()) {
      return std::unexpected(RpcStatus{RpcCode::InvalidArgument, "feature_key cannot be empty"});
    }
    if (event.environment_id().empty()) {
      return std::unexpected(
          RpcStatus{RpcCode::InvalidArgument, "environment_id cannot be empty"});
    }
    // Without a variant value the boolean result is the value. Otherwise the text is read as JSON,
    // so `3` becomes a number and `"red"` a string, while a bare `red` does not parse and is kept
    // as the text itself.
    nlohmann::json value;
    if (event.variant_value().empty()) {
      value = event.evaluation_result();
    } else if (auto parsed = json::parse_json_nested(event.variant_value())) {
      value = std::move(*parsed);
    } else if (parsed.error() == json::NestedJsonRefusal::TooDeep) {
      // Stored as text it would be harmless, but the SDK sent a value nothing could read back.
      return std::unexpected(RpcStatus{RpcCode::InvalidArgument, kVariantValueTooDeep});
    } else {
      log::log_limited(*log::get(kPushEvaluationsTarget), spdlog::level::warn, "variant value",
                       "Failed to parse variant_value as JSON for feature '{}', using as string",
                       event.feature_key());
      value = event.variant_value();
    }
    // No entries means no context at all, not an empty object.
    std::optional<nlohmann::json> context;
    if (event.evaluation_context_size() > 0) {
      context = nlohmann::json::object();
      for (auto& [key, text] : push_evaluation_context_entries(event)) (*context)[key] = text;
    }
    // An event without a usable time gets `now`, which differs on each retry and so cannot
    // identify it. Such an event gets a dedupe key from the batch fingerprint and its position
    // instead: the third event's key ends in ":2" on every identical retry, and two equal events
    // in one batch still get different keys.
    const auto reported_at = reported_evaluation_time(event.evaluated_at_unix_ms());
    records.push_back(db::NewFeatureEvaluation{
        .feature_key = event.feature_key(),
        .environment_id = event.environment_id(),
        .client_id = client_id,
        .evaluated_at = reported_at.value_or(now),
        .evaluation_result = event.evaluation_result(),
        .evaluation_context = std::move(context),
        .user_context = push_evaluation_non_empty(event.user_context()),
        .prior_assignment = event.prior_assignment(),
        .evaluation_success = true,
        .evaluation_value = std::move(value),
        .variant = push_evaluation_non_empty(event.variant()),
        .ingest_dedupe_key = reported_at ? std::nullopt
                                         : std::optional<std::string>(
                                               fingerprint + ":" + std::to_string(position)),
        .source = push_evaluation_source(event.source()),
    });
    // Counts every event, including those without a dedupe key, so a key depends only on the
    // event's place in the batch.
    ++position;
  }
  return records;
}

// Returns none when the batch may go on. A failed look-up refuses the batch as Unavailable, so an
// environment is never accepted unchecked because the database was down.
std::optional<RpcStatus> other_team_environment_refusal(
    const logic::FeatureEvaluationLogic& evaluations, const db::SdkClient& client,
    const cindral::PushEvaluationEventsRequest& request) {
  std::vector<Uuid> named;
  for (const auto& event : request.events()) {
    // The client's own environment, the usual case, needs no look-up.
    if (auto id = Uuid::parse(event.environment_id()); id && *id != client.environment_id) {
      named.push_back(*id);
    }
  }
  if (named.empty()) return std::nullopt;
  // `std::unique` removes only neighbouring equals, hence the sort: B, A, B becomes A, B and each
  // environment is looked up once.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  auto within = evaluations.environments_within_team(client.team_id, named);
  if (!within) {
    log::log_limited(*log::get(kPushEvaluationsTarget), spdlog::level::warn, "environment lookup",
                     "gRPC: Could not look up the environments reported by client {}: {}",
                     client.id.to_string(), within.error().message());
    return RpcStatus{RpcCode::Unavailable, "environment lookup unavailable"};
  }
  if (!*within) {
    return RpcStatus{RpcCode::PermissionDenied,
                     "environment_id does not belong to the client's team"};
  }
  return std::nullopt;
}

// --- The call ----------------------------------------------------------------------------------

RpcResult<cindral::PushEvaluationEventsReply> push_evaluation_events(
    const EvaluationIngest& ingest, const cindral::PushEvaluationEventsRequest& request) {
  const int count = request.events_size();
  // An empty batch has no event to take credentials from; it is acknowledged with zero accepted.
  if (count == 0) return push_evaluation_reply(0);

  // The first event's credentials stand for the whole batch.
  const auto& first = request.events(0);
  if (first.client_id().empty() || first.client_secret().empty()) {
    return std::unexpected(
        RpcStatus{RpcCode::InvalidArgument, "client_id and client_secret are required"});
  }
  auto client = check_client_credentials_after_presence(ingest.clients, first.client_id(),
                                                        first.client_secret());
  if (!client) return std::unexpected(std::move(client.error()));

  auto fingerprint = evaluation_batch_fingerprint(request);
  if (!fingerprint) {
    return std::unexpected(RpcStatus{
        RpcCode::Internal, "failed to fingerprint evaluation payload: " + fingerprint.error()});
  }
  auto logger = log::get(kPushEvaluationsTarget);
  // Comes after the credential check, so a repeat with refused credentials never gets an
  // acknowledgement. A repeat is answered with the full count, as if it had been stored now.
  if (ingest.duplicates.contains(*fingerprint, IngestDuplicateCache::Clock::now())) {
    logger->debug("Skipping duplicate push_evaluation_events batch ({} events)", count);
    return push_evaluation_reply(count);
  }

  auto records = evaluation_records_of(request, client->id, *fingerprint, quorvel::now());
  if (!records) return std::unexpected(std::move(records.error()));
  if (auto refused = other_team_environment_refusal(ingest.evaluations, *client, request)) {
    return std::unexpected(std::move(*refused));
  }

  auto [reply, acknowledgement] = make_write_ack();
  // Must be measured before the records are moved into the job on the next line.
  const std::size_t bytes = estimated_job_bytes(*records);
  EvaluationWriteJob job{.events = std::move(*records), .reply = std::move(reply), .bytes = bytes};
  switch (ingest.queue.push_within(job, ingest.waits.queue_room)) {
    case PushResult::Queued:
      break;
    case PushResult::Full:
      log::log_limited(*logger, spdlog::level::warn, "queue full",
                       "Timed out queueing {} evaluation events (writer queue backpressure)",
                       count);
      return std::unexpected(RpcStatus{RpcCode::ResourceExhausted,
                                       "evaluation ingest queue is saturated; retry later"});
    case PushResult::Closed:
      log::log_limited(*logger, spdlog::level::err, "queue closed",
                       "Failed to queue evaluation events: channel closed");
      return std::unexpected(RpcStatus{RpcCode::Internal, "failed to queue evaluation events"});
  }

  // Timed out and closed have to be ruled out before the `std::get` below, which throws if the
  // outcome holds anything but a WriteAck.
  const auto outcome = acknowledgement.wait_for(ingest.waits.writer_ack);
  if (std::holds_alternative<ack::TimedOut>(outcome)) {
    // The writer keeps the batch and may still store it; the fingerprint is not recorded, so a
    // retry is taken, and the store's identities keep it from doubling what has one.
    log::log_limited(*logger, spdlog::level::warn, "ack timed out",
                     "Timed out waiting for durability ack for {} evaluation events", count);
    return std::unexpected(
        RpcStatus{RpcCode::ResourceExhausted, "evaluation ingest writer is slow; retry later"});
  }
  if (std::holds_alternative<ack::Closed>(outcome)) {
    log::log_limited(*logger, spdlog::level::err, "ack closed",
                     "Async writer dropped persistence ack channel");
    return std::unexpected(
        RpcStatus{RpcCode::Internal, "failed to confirm persistence of evaluation events"});
  }
  if (const auto& written = std::get<WriteAck>(outcome); !written) {
    log::log_limited(*logger, spdlog::level::err, "persist failed",
                     "Async writer failed to persist evaluation events: {}", written.error());
    return std::unexpected(
        RpcStatus{RpcCode::Internal, "failed to persist evaluation events: " + written.error()});
  }
  // Reads the clock again, so the window starts at the confirmed write and not before the waits
  // for queue room and writer.
  ingest.duplicates.record(*fingerprint, IngestDuplicateCache::Clock::now());
  logger->debug("Persisted {} evaluation events after bounded queueing", count);
  return push_evaluation_reply(count);
}

RpcResult<cindral::PushEvaluationEventsReply> push_evaluation_events(
    const FeatureEvaluationService& service, const cindral::PushEvaluationEventsRequest& request) {
  // The service's clients, evaluations and duplicate cache must be set before the first call, as
  // they are dereferenced here.
  return push_evaluation_events(EvaluationIngest{.clients = *service.clients,
                                                 .evaluations = *service.evaluations,
                                                 .queue = service.ingest,
                                                 .duplicates = *service.ingest_duplicates,
                                                 .waits = service.ingest_waits},
                                request);
}

}  // namespace quorvel::rpc
