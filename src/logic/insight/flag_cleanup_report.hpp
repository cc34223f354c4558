// The flag cleanup report of a team: which flags look stale, what to do with each, how well the
// team's default branches are scanned, and which deleted flags code still names. Reads only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/insight/flag_cleanup.hpp"
#include "logic/insight/flag_cleanup.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

inline constexpr std::int64_t kDefaultInactiveDays = 30;
inline constexpr std::int64_t kMostInactiveDays = 90;
// Deleted keys are looked for over this many days, whatever the usage window.
inline constexpr std::int32_t kDeletedKeyWindowDays = 90;

struct FlagCleanupQuery {
  std::int64_t inactive_days = kDefaultInactiveDays;
  // Empty: no filter. Repeats are kept; they change nothing.
  std::vector<Recommendation> recommendations;
  bool operator==(const FlagCleanupQuery&) const = default;
};

// The report's query as sent. `inactive_days` absent is 30; outside 1 to 90 it is refused
// "inactiveDays must be between 1 and 90, got {value}". `recommendation` is split at commas,
// each piece trimmed and empty ones skipped; the first other piece that is not exactly one of
// the nine words is refused "unknown recommendation '{piece}'".
Result<FlagCleanupQuery> validate_flag_cleanup_query(
    std::optional<std::int64_t> inactive_days, std::optional<std::string_view> recommendation);

// The first UTC day of the usage window: with 30 days, today and the 29 days before.
std::chrono::sys_days usage_window_start(Timestamp now, std::int64_t inactive_days);

struct CoverageSummary {
  CoverageState state = CoverageState::None;
  std::size_t repositories = 0;
  // The repositories whose default branch has no scan at or after the cut-off, in the store's
  // order (by name).
  std::vector<db::RepositoryScanRow> uncovered;
};

CoverageSummary summarize_coverage(std::vector<db::RepositoryScanRow> scans, Timestamp cutoff);

struct CleanupRow {
  db::CleanupCandidateRow flag;
  std::vector<std::string> stale_reasons;
  Recommendation recommendation = Recommendation::InUse;
};

// The flags that belong in the report and pass its filter, by recommendation in its order and,
// within one, by key compared byte by byte.
std::vector<CleanupRow> judge_cleanup_candidates(std::vector<db::CleanupCandidateRow> candidates,
                                                 Timestamp now, const FlagCleanupQuery& query,
                                                 CoverageState coverage);

struct FlagCleanupReport {
  Timestamp generated_at;
  std::int64_t inactive_days = kDefaultInactiveDays;
  CoverageSummary coverage;
  std::vector<CleanupRow> rows;
  std::vector<db::DeletedKeyReferenceRow> deleted_flag_references;
};

// The report of the team at `now`: repository scans, then flags, then deleted keys, each one
// statement on the pool, one after the other; the first failure ends it.
Result<FlagCleanupReport> load_flag_cleanup_report(const std::shared_ptr<db::Pool>& pool,
                                                   const Uuid& team_id,
                                                   const FlagCleanupQuery& query,
                                                   std::uint32_t coverage_days, Timestamp now);

}  // namespace quorvel::logic
