/*
 * Builds the two periodic tasks that drive one shared peer discovery object. Both go through the
 * same helper and differ only in their interval and in the method they call.
 */
#include "scheduler/cluster_discovery.hpp"

#include <string>
#include <utility>

namespace quorvel::scheduler {
namespace {

// The passes log their own failures; nothing reaches the loop as an error.
PeriodicTask discovery_task(std::string log_target, std::chrono::seconds period,
                            std::function<void()> pass) {
  return PeriodicTask{
      .log_target = std::move(log_target),
      .start_message = std::nullopt,
      .period = period,
      .first_delay = {},
      .late_ticks = LateTicks::Skip,
      .pass = [pass = std::move(pass)]() -> Result<void> {
        // The callback returns nothing, so the success below says only that it came back, not that
        // its work succeeded.
        pass();
        return {};
      },
      .failure_message = "Database discovery pass failed: {}",
      .failure_level = spdlog::level::err,
  };
}

}  // namespace

std::vector<PeriodicTask> cluster_discovery_tasks(std::shared_ptr<cluster::PeerDiscovery> discovery,
                                                  const cluster::DiscoverySettings& settings) {
  std::vector<PeriodicTask> tasks;
  // Each closure copies the shared pointer, so the discovery object lives until both tasks are
  // gone. The intervals are copied as well: changing the settings afterwards does not alter tasks
  // already built.
  tasks.push_back(discovery_task(std::string(cluster::kDiscoveryLogTarget),
                                 settings.heartbeat_interval,
                                 [discovery] { discovery->run_heartbeat_period(); }));
  tasks.push_back(discovery_task(std::string(cluster::kDiscoveryLogTarget),
                                 settings.cleanup_interval,
                                 [discovery] { discovery->run_cleanup_period(); }));
  return tasks;
}

}  // namespace quorvel::scheduler
