// The one service object of the gRPC server: what the methods of FeatureEvaluation work with.
// Built once by the server; the call handling and every call in progress share it, and it is
// released when the server stops. Releasing it closes the evaluation ingest queue, which ends
// the evaluation writer once the queue is drained.
#pragma once

#include <chrono>
#include <memory>

#include "app/channels.hpp"
#include "database/client.hpp"
#include "database/feature_repository.hpp"
#include "grpc/ingest_queue.hpp"
#include "grpc/stream_registry.hpp"
#include "logic/feature_evaluation.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::rpc {

struct FeatureEvaluationService {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const db::FeatureRepository> features;
  std::shared_ptr<const db::ClientRepository> clients;
  std::unique_ptr<logic::FeatureEvaluationLogic> evaluations;
  // Every update stream subscribes its own receiver of these two.
  app::FeatureUpdates::Sender updates;
  app::ClientRevocations::Sender revocations;
  // The producers' side of the queue in front of the evaluation writer.
  IngestSender ingest;
  // Update streams: the registries their filters live in, and the two periods every stream's
  // tasks run with (shorter ones only in tests).
  std::shared_ptr<StreamSubscriptions> stream_subscriptions =
      std::make_shared<StreamSubscriptions>();
  std::shared_ptr<OnDemandKeys> on_demand_keys = std::make_shared<OnDemandKeys>();
  std::chrono::steady_clock::duration relay_keepalive_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration recheck_period = std::chrono::seconds(60);
};

}  // namespace quorvel::rpc
