// The initial snapshot of an update stream: which flags it holds and which requested keys name
// none. Blocking (it reads the store); runs on the blocking pool.
#pragma once

#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "database/flags/feature_repository.hpp"
#include "grpc/client_credentials.hpp"
#include "grpc/stream_registry.hpp"

namespace quorvel::rpc {

// Full configurations are built this many flags at a time, each batch sent before the next.
inline constexpr std::size_t kSnapshotBatchSize = 200;

struct SnapshotPlan {
  std::vector<std::string> missing_keys;  // each announced as a DELETE first
  std::vector<db::Feature> flags;
};

// Without a filter: every flag of the team, by key. With one: the filter's keys and the
// client's on-demand keys (an empty union reads nothing). A failed read is Internal
// "db error: ...".
RpcResult<SnapshotPlan> load_snapshot_plan(const db::FeatureRepository& features,
                                           const Uuid& team_id, const Uuid& client_id,
                                           const FeatureKeyFilter& filter,
                                           const FeatureKeySet& on_demand_keys);

RpcStatus snapshot_db_error(const ServiceError& error);

}  // namespace quorvel::rpc
