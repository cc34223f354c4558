// The code-reference cleanup task: once a day it deletes the scans of branches other than their
// repository's default that no upload refreshed within the retention window, with their
// references, so that abandoned feature branches stop counting. The default branch's scan is
// never aged out. The first pass waits a minute after start; missed days are caught up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::db {
class CodeRefRepository;
}

namespace quorvel::scheduler {

inline constexpr std::string_view kCodeRefsCleanupLogTarget =
    "cindral_backend::scheduler::code_refs_cleanup";
inline constexpr std::chrono::seconds kCodeRefsCleanupPeriod{86400};
inline constexpr std::chrono::seconds kCodeRefsCleanupFirstDelay{60};

// Deletes the stale branch scans for a retention in days; the number deleted.
using StaleBranchDeletion = std::function<Result<std::uint64_t>(std::int32_t retention_days)>;

// One pass: the deletion, and "code refs retention: deleted {} branches" at info when it
// deleted any. A failure comes back for the task to log.
Result<void> run_code_refs_cleanup_pass(const StaleBranchDeletion& delete_stale,
                                        std::int32_t retention_days);

// The task over a deletion; `retention_days` as configured (at most 36500 after loading).
PeriodicTask code_refs_cleanup_task(StaleBranchDeletion delete_stale, std::uint32_t retention_days);

// The task over the store's own deletion.
PeriodicTask code_refs_cleanup_task(std::shared_ptr<const db::CodeRefRepository> store,
                                    std::uint32_t retention_days);

}  // namespace quorvel::scheduler
