#include "logic/insight/flag_cleanup.hpp"

#include <chrono>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

constexpr auto kStaleRecentWindow = std::chrono::days(30);
constexpr auto kStaleLongWindow = std::chrono::days(90);

bool is_long_lived_kind(const std::optional<db::FlagKind>& kind) {
  if (!kind) return false;
  switch (*kind) {
    case db::FlagKind::Ops:
    case db::FlagKind::Permission:
    case db::FlagKind::Config:
      return true;
    case db::FlagKind::Release:
    case db::FlagKind::Experiment:
      return false;
  }
  return false;
}

}  // namespace

StaleReasonInput stale_reason_input(const db::Feature& feature) {
  return StaleReasonInput{
      .lifecycle_stage = feature.lifecycle_stage,
      .evaluation_count_90d = feature.evaluation_count_90d,
      .expires_at = feature.expires_at,
      .last_evaluated_at = feature.last_evaluated_at,
      .created_at = feature.created_at,
      .long_lived = is_long_lived_kind(feature.flag_kind),
      .active = feature.active,
  };
}

std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input, Timestamp now) {
  std::vector<std::string> reasons;
  if (input.expires_at && *input.expires_at < now) reasons.emplace_back("Expired");

  const std::string stage = text::to_lower_ascii(input.lifecycle_stage);
  if ((stage != "active" && stage != "deprecated") || input.long_lived) return reasons;

  const Timestamp recent_cutoff = now - kStaleRecentWindow;
  const Timestamp long_cutoff = now - kStaleLongWindow;
  if (input.created_at < recent_cutoff &&
      (!input.last_evaluated_at || *input.last_evaluated_at < recent_cutoff))
    reasons.emplace_back("No recent evaluations");
  if (input.created_at < long_cutoff && input.evaluation_count_90d == 0)
    reasons.emplace_back("No evaluations in 90 days");
  if (input.created_at < long_cutoff && !input.active)
    reasons.emplace_back("Disabled for 90+ days");
  return reasons;
}

std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input) {
  return compute_stale_reasons(input, now());
}

}  // namespace quorvel::logic
