/*
 * Builds the cleanup report of a team from three reads of the store and the rules for single
 * flags. The query is validated first, and its `inactive_days` then sets both the usage window and
 * the minimum age of a flag. The repository scans are summarized into a coverage state, which the
 * judging of the candidates needs, so they are loaded before the flags. Judging drops flags
 * without a recommendation or outside the filter, then sorts what remains.
 */
#include "logic/insight/flag_cleanup_report.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logic/insight/code_refs/coverage.hpp"

namespace quorvel::logic {

Result<FlagCleanupQuery> validate_flag_cleanup_query(
    std::optional<std::int64_t> inactive_days, std::optional<std::string_view> recommendation) {
  FlagCleanupQuery query;
  if (inactive_days) {
    if (*inactive_days < 1 || *inactive_days > kMostInactiveDays) {
      return fail(ServiceError::invalid_input(fmt::format(
          "inactiveDays must be between 1 and {}, got {}", kMostInactiveDays, *inactive_days)));
    }
    query.inactive_days = *inactive_days;
  }
  // Every comma ends a piece; blank pieces (",,", a trailing comma) name nothing.
  std::string_view rest = recommendation.value_or("");
  // An absent parameter skips the loop, while an empty one runs it once and yields a blank piece.
  // For "archive,,in_use" the pieces are "archive", "" and "in_use", and the last round finds no
  // comma and clears `more`.
  for (bool more = recommendation.has_value(); more;) {
    const auto comma = rest.find(',');
    more = comma != std::string_view::npos;
    const std::string_view piece = text::trim(rest.substr(0, comma));
    // `piece` views the caller's characters, not `rest` itself, so it stays valid when the prefix
    // is dropped.
    if (more) rest.remove_prefix(comma + 1);
    if (piece.empty()) continue;
    auto parsed = parse_recommendation(piece);
    if (!parsed) {
      return fail(ServiceError::invalid_input(fmt::format("unknown recommendation '{}'", piece)));
    }
    query.recommendations.push_back(*parsed);
  }
  return query;
}

std::chrono::sys_days usage_window_start(Timestamp now, std::int64_t inactive_days) {
  // One day less is subtracted because today counts as a day of the window: with 1 nothing is
  // subtracted and the floor gives today's midnight. With 30, a report at 15:00 goes back 29 days
  // and then to the start of that day.
  return std::chrono::floor<std::chrono::days>(now - std::chrono::days(inactive_days - 1));
}

CoverageSummary summarize_coverage(std::vector<db::RepositoryScanRow> scans, Timestamp cutoff) {
  CoverageSummary summary;
  summary.repositories = scans.size();
  for (auto& scan : scans) {
    // A scan exactly at the cut-off still covers its repository; one that was never scanned does
    // not.
    if (!scan.last_scan_at || *scan.last_scan_at < cutoff) {
      summary.uncovered.push_back(std::move(scan));
    }
  }
  // Zero repositories also leave `uncovered` empty, so this case must be told apart before an
  // empty list is read as full coverage.
  if (summary.repositories == 0) {
    summary.state = CoverageState::None;
  } else {
    summary.state = summary.uncovered.empty() ? CoverageState::Full : CoverageState::Partial;
  }
  return summary;
}

std::vector<CleanupRow> judge_cleanup_candidates(std::vector<db::CleanupCandidateRow> candidates,
                                                 Timestamp now, const FlagCleanupQuery& query,
                                                 CoverageState coverage) {
  std::vector<CleanupRow> rows;
  for (auto& candidate : candidates) {
    const auto recommendation = recommend_cleanup(candidate, now, query.inactive_days, coverage);
    if (!recommendation) continue;
    if (!query.recommendations.empty() &&
        std::ranges::find(query.recommendations, *recommendation) == query.recommendations.end()) {
      continue;
    }
    // The reasons have to be computed before the candidate is moved into its row below.
    auto reasons = compute_stale_reasons(stale_reason_input(candidate), now);
    rows.push_back(CleanupRow{.flag = std::move(candidate),
                              .stale_reasons = std::move(reasons),
                              .recommendation = *recommendation});
  }
  // std::string compares its characters as unsigned bytes, a prefix first.
  std::ranges::stable_sort(rows, [](const CleanupRow& left, const CleanupRow& right) {
    // Enumerators compare by declaration order, so reordering the enum reorders the report as
    // well.
    if (left.recommendation != right.recommendation)
      return left.recommendation < right.recommendation;
    return left.flag.key < right.flag.key;
  });
  return rows;
}

Result<FlagCleanupReport> load_flag_cleanup_report(const std::shared_ptr<db::Pool>& pool,
                                                   const Uuid& team_id,
                                                   const FlagCleanupQuery& query,
                                                   std::uint32_t coverage_days, Timestamp now) {
  const db::FlagCleanupRepository store(pool);
  auto scans = store.list_repository_scans(team_id);
  if (!scans) return std::unexpected(std::move(scans.error()));
  FlagCleanupReport report{
      .generated_at = now,
      .inactive_days = query.inactive_days,
      .coverage = summarize_coverage(std::move(*scans), coverage_cutoff(now, coverage_days)),
  };
  auto candidates =
      store.list_cleanup_candidates(team_id, usage_window_start(now, query.inactive_days));
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // The full coverage state of the team applies to each of its flags, whichever repository might
  // use them.
  report.rows = judge_cleanup_candidates(std::move(*candidates), now, query, report.coverage.state);
  auto deleted = store.list_deleted_feature_keys(team_id, kDeletedKeyWindowDays);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  report.deleted_flag_references = std::move(*deleted);
  return report;
}

}  // namespace quorvel::logic
