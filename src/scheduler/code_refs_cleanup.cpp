/*
 * Runs a deletion of stale branch scans as a daily task. The deletion is passed in as a function,
 * so the pass depends on no particular store; the last overload adapts the repository to that
 * shape. Errors travel back through the pass to the task.
 */
#include "scheduler/code_refs_cleanup.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "database/insight/code_refs/code_refs.hpp"

namespace quorvel::scheduler {

Result<void> run_code_refs_cleanup_pass(const StaleBranchDeletion& delete_stale,
                                        std::int32_t retention_days) {
  auto deleted = delete_stale(retention_days);
  // The error is moved out and returned unlogged, so that the task reports it once with its own
  // message.
  if (!deleted) return std::unexpected(std::move(deleted).error());
  if (*deleted > 0) {
    log::get(kCodeRefsCleanupLogTarget)->info("code refs retention: deleted {} branches", *deleted);
  }
  return {};
}

// The retention is clamped once, before the closure captures it: 30 stays 30, while 3000000000
// becomes 2147483647 instead of turning negative in the signed conversion.
PeriodicTask code_refs_cleanup_task(StaleBranchDeletion delete_stale,
                                    std::uint32_t retention_days) {
  // The loader bounds the retention far below this; the bound only keeps the window in the
  // past should a caller pass more.
  const auto days = static_cast<std::int32_t>(std::min<std::uint32_t>(
      retention_days, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  return PeriodicTask{
      .log_target = std::string(kCodeRefsCleanupLogTarget),
      .start_message = std::nullopt,
      .period = kCodeRefsCleanupPeriod,
      .first_delay = kCodeRefsCleanupFirstDelay,
      .late_ticks = LateTicks::CatchUp,
      .pass = [delete_stale = std::move(delete_stale),
               days]() { return run_code_refs_cleanup_pass(delete_stale, days); },
      .failure_message = "code refs retention failed: {}",
      .failure_level = spdlog::level::warn,
  };
}

PeriodicTask code_refs_cleanup_task(std::shared_ptr<const db::CodeRefRepository> store,
                                    std::uint32_t retention_days) {
  // The closure shares ownership of the store, so the store lasts as long as the task.
  return code_refs_cleanup_task(
      [store = std::move(store)](std::int32_t days) { return store->delete_stale_branches(days); },
      retention_days);
}

}  // namespace quorvel::scheduler
