// PushEvaluationEvents: SDKs, edge nodes and relays report the evaluations they made locally, a
// batch per call. The call authenticates the caller with the first event's credentials, skips a
// batch it stored within the last minute, turns the events into evaluation records and hands
// them to the evaluation writer, waiting a bounded time for room in its queue and for its
// confirmation that they are stored.
//
// Storage never runs on the calling thread, and both waits answer ResourceExhausted so that
// SDKs back off and retry.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "grpc/client_credentials.hpp"
#include "grpc/ingest_queue.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

inline constexpr std::size_t kIngestDuplicateCapacity = 4096;
inline constexpr std::chrono::seconds kIngestDuplicateWindow{60};

// Fingerprints of the batches stored lately, so that an SDK resending a batch whose answer it
// lost does not store it twice. Bounded in count and age; shared by every call. The lock is held
// only for the prune-and-look-up and the prune-and-record, never across a wait.
class IngestDuplicateCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IngestDuplicateCache(std::size_t capacity = kIngestDuplicateCapacity,
                                Clock::duration window = kIngestDuplicateWindow);

  // Whether the fingerprint was recorded less than the window ago.
  bool contains(const std::string& fingerprint, Clock::time_point now);
  // Records the fingerprint at `now` (again, if it is held already); past the capacity the
  // oldest records are forgotten.
  void record(const std::string& fingerprint, Clock::time_point now);

 private:
  void prune(Clock::time_point now);
  // Drops the oldest queue entry; its fingerprint goes too unless it was recorded again later.
  void forget_oldest();

  std::mutex mutex_;
  std::size_t capacity_;
  Clock::duration window_;
  std::unordered_map<std::string, Clock::time_point> recorded_at_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

// How long a call waits for room in the writer queue and for the writer's confirmation.
struct EvaluationIngestWaits {
  std::chrono::steady_clock::duration queue_room = std::chrono::seconds(1);
  std::chrono::steady_clock::duration writer_ack = std::chrono::seconds(5);
};

// The batch fingerprint: SHA-256 (64 lower-case hexadecimal digits) of the events written as
// compact JSON, each an object of fixed members in a fixed order, the context as an object with
// its keys in byte order (the last of equal keys winning). `source` is not part of it. The
// error is the JSON writer's (a text that is not UTF-8).
std::expected<std::string, std::string> evaluation_batch_fingerprint(
    const cindral::PushEvaluationEventsRequest& request);

// The event's own time, when it is after 1970 and one the timestamps can hold; they end in the
// year 294247, before PostgreSQL's own end, so every such time can also be stored.
std::optional<Timestamp> reported_evaluation_time(std::int64_t evaluated_at_unix_ms);

// The records of the batch, in request order, or InvalidArgument for an event without flag key
// or environment. Events without a usable time get `now` and an identity made of the batch
// fingerprint and their position, so that the store keeps one row of each however often the
// batch comes.
RpcResult<std::vector<db::NewFeatureEvaluation>> evaluation_records_of(
    const cindral::PushEvaluationEventsRequest& request, const Uuid& client_id,
    const std::string& fingerprint, Timestamp now);

// What a call needs besides its request.
struct EvaluationIngest {
  const logic::SdkClientCache& clients;
  // Where the environments the events name are checked against the client's team.
  const logic::FeatureEvaluationLogic& evaluations;
  const IngestSender& queue;
  IngestDuplicateCache& duplicates;
  EvaluationIngestWaits waits;
};

// An event may name its environment by id (any UUID form); naming an environment of another
// team than the client's is PermissionDenied, since the evaluation would count in that team's
// figures. Ids of no environment, and texts that are no UUID, are the store's to resolve.
std::optional<RpcStatus> other_team_environment_refusal(
    const logic::FeatureEvaluationLogic& evaluations, const db::SdkClient& client,
    const cindral::PushEvaluationEventsRequest& request);

RpcResult<cindral::PushEvaluationEventsReply> push_evaluation_events(
    const EvaluationIngest& ingest, const cindral::PushEvaluationEventsRequest& request);

struct FeatureEvaluationService;

RpcResult<cindral::PushEvaluationEventsReply> push_evaluation_events(
    const FeatureEvaluationService& service, const cindral::PushEvaluationEventsRequest& request);

}  // namespace quorvel::rpc
