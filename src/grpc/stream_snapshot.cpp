/*
 * Works out what a new stream must be sent first, by one of two reads chosen by whether it has a
 * filter. The caller queues the missing keys as removals, then builds the flags in batches. A
 * failed read returns at once, so no partial plan gets out.
 */
#include "grpc/stream_snapshot.hpp"

#include <unordered_map>
#include <utility>

#include "core/log.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kStreamSnapshotTarget = "cindral_backend::grpc";

}  // namespace

RpcStatus snapshot_db_error(const ServiceError& error) {
  return RpcStatus{RpcCode::Internal, "db error: " + error.message()};
}

RpcResult<SnapshotPlan> load_snapshot_plan(const db::FeatureRepository& features,
                                           const Uuid& team_id, const Uuid& client_id,
                                           const FeatureKeyFilter& filter,
                                           const FeatureKeySet& on_demand_keys) {
  auto logger = log::get(kStreamSnapshotTarget);
  SnapshotPlan plan;
  // On-demand keys are not consulted here, since the whole team is listed, and missing_keys stays
  // empty.
  if (!filter) {
    logger->info("gRPC: Sending full snapshot for client {}", client_id.to_string());
    auto flags = features.list_team_features(team_id, std::nullopt, std::nullopt);
    if (!flags) return std::unexpected(snapshot_db_error(flags.error()));
    plan.flags = std::move(*flags);
  } else {
    // The union is built in a copy, and duplicates collapse: {a, b} with {b, c} asks for three
    // keys.
    FeatureKeySet key_set = *filter;
    key_set.insert(on_demand_keys.begin(), on_demand_keys.end());
    if (!key_set.empty()) {
      logger->info("gRPC: Sending snapshot of {} feature key(s) for client {}", key_set.size(),
                   client_id.to_string());
      std::vector<std::string> keys(key_set.begin(), key_set.end());
      auto flags = features.list_features_by_keys(team_id, keys);
      if (!flags) return std::unexpected(snapshot_db_error(flags.error()));
      std::unordered_map<std::string, db::Feature> by_key;
      for (db::Feature& flag : *flags) {
        // Copied before the flag is moved into the map, as the move would take its key along.
        std::string key = flag.key;
        by_key.emplace(std::move(key), std::move(flag));
      }
      // Goes by requested key, not by row: asked for a, b and c with a and c found, the plan gets
      // two flags and b as missing. Keys are distinct, so no flag is moved out twice.
      for (std::string& key : keys) {
        if (auto found = by_key.find(key); found != by_key.end()) {
          plan.flags.push_back(std::move(found->second));
        } else {
          plan.missing_keys.push_back(std::move(key));
        }
      }
    }
  }
  logger->info("gRPC: Snapshot contains {} features", plan.flags.size());
  return plan;
}

}  // namespace quorvel::rpc
