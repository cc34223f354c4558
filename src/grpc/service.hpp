// The one service object of the gRPC server: what the methods of FeatureEvaluation work with.
// Built once by the server; the call handling and every call in progress share it, and it is
// released when the server stops. Releasing it closes the evaluation ingest queue, which ends
// the evaluation writer once the queue is drained.
#pragma once

#include <chrono>
#include <memory>

#include "database/delivery/client.hpp"
#include "database/flags/feature_repository.hpp"
#include "grpc/ingest_queue.hpp"
#include "grpc/node_report.hpp"
#include "grpc/push_evaluation_events.hpp"
#include "grpc/push_user_assignments.hpp"
#include "grpc/stream_fan_out.hpp"
#include "grpc/stream_registry.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "logic/delivery/user_flag.hpp"
#include "logic/insight/metrics.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::rpc {

struct FeatureEvaluationService {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const db::FeatureRepository> features;
  // SDK clients, from memory while the change feed is live.
  std::shared_ptr<const logic::SdkClientCache> clients;
  // Null: Evaluate reads the database on every call.
  std::shared_ptr<logic::EvaluationSnapshots> evaluation_snapshots;
  std::unique_ptr<logic::FeatureEvaluationLogic> evaluations;
  // Every update stream subscribes its own receiver of these two.
  logic::FeatureUpdates::Sender updates;
  logic::ClientRevocations::Sender revocations;
  // The producers' side of the queue in front of the evaluation writer.
  IngestSender ingest;
  // Update streams: the registries their filters live in, the prepared change broadcast they
  // read, and the periods every stream runs with (shorter ones only in tests).
  std::shared_ptr<StreamSubscriptions> stream_subscriptions =
      std::make_shared<StreamSubscriptions>();
  std::shared_ptr<OnDemandKeys> on_demand_keys = std::make_shared<OnDemandKeys>();
  std::shared_ptr<UpdateFanOut> update_fan_out;
  StreamTimings stream_timings;
  // Edge nodes and relays: the stores the update streams write and read, and the recording of
  // subscribers, heartbeats and relay reports with its shared maps.
  std::shared_ptr<const db::EdgeNodeRepository> edge_nodes;
  std::shared_ptr<const db::EdgeRelayRepository> edge_relays;
  std::shared_ptr<NodeRecorder> node_recorder;

  // --- PushEvaluationEvents, PushUserAssignments, TrackMetrics
  // Batches stored lately, shared by every PushEvaluationEvents call.
  std::shared_ptr<IngestDuplicateCache> ingest_duplicates =
      std::make_shared<IngestDuplicateCache>();
  EvaluationIngestWaits ingest_waits;
  std::shared_ptr<const logic::UserFlagLogic> user_flags;
  // How long a PushUserAssignments stream writes on one authentication.
  std::chrono::steady_clock::duration assignment_reauthentication = kAssignmentReauthentication;
  std::shared_ptr<const logic::MetricLogic> metrics;
};

}  // namespace quorvel::rpc
