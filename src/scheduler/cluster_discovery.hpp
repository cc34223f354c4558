// The loops of database peer discovery: the heartbeat loop (register, heartbeat, peer refresh
// and connector decisions) every heartbeat interval, and the stale-row cleanup every cleanup
// interval. Both take their first pass at once and skip the ticks a slow pass missed. They run
// a shared PeerDiscovery, whose stop() turns every later pass into nothing.
#pragma once

#include <memory>
#include <vector>

#include "cluster/discovery.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

// Heartbeat loop first, cleanup loop second.
std::vector<PeriodicTask> cluster_discovery_tasks(std::shared_ptr<cluster::PeerDiscovery> discovery,
                                                  const cluster::DiscoverySettings& settings);

}  // namespace quorvel::scheduler
