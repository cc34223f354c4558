/*
 * Adjusts process-wide settings through the C library, abseil and the kernel, keeping no state of
 * its own. The two tuning functions log nothing and so can run before logging is set up, while
 * raising the descriptor limit reports through the startup logger and belongs after it.
 */
#include "startup/resources.hpp"

#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "core/log.hpp"

namespace quorvel::startup {
namespace {

std::uint64_t value_of(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(limit);
}

// Blocks from this size on are mapped on their own and unmapped when freed: request bodies past
// their first growth, Argon2's work memory, large answers.
constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

// hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps that from
// reaching M_ARENA_MAX, where 0 sets no fixed cap.
void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

void tune_locks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

std::uint64_t raise_descriptor_limit() {
  const auto logger = log::get(log::kStartupTarget);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger->warn("Could not read the open file limit: {}", std::strerror(errno));
    return 1024;
  }
  // Already at the ceiling, so nothing is changed or logged.
  if (limit.rlim_cur >= limit.rlim_max) return value_of(limit.rlim_cur);
  const rlim_t before = limit.rlim_cur;
  // Only the soft limit moves: with soft 1024 and hard 4096, both become 4096.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger->warn("Could not raise the open file limit from {} to {}: {}", value_of(before),
                 value_of(limit.rlim_max), std::strerror(errno));
    // `limit` already holds the refused value, so the saved one is returned.
    return value_of(before);
  }
  logger->info("Open file limit raised from {} to {}", value_of(before), value_of(limit.rlim_cur));
  return value_of(limit.rlim_cur);
}

}  // namespace quorvel::startup
