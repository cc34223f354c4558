/*
 * Derives the texts that explain why a flag looks stale from its dates, its 90-day evaluation
 * count, its lifecycle stage and its active switch. A flag's kind is first reduced to one
 * long-lived bit, taken from the stored record or from a kind text. The rule then works on that
 * input and a given time alone, so equal arguments give equal reasons.
 */
#include "logic/flags/flag_staleness.hpp"

#include <chrono>

#include "core/text.hpp"
#include "database/flags/feature_vocabulary.hpp"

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
  return stale_reason_input_of(feature, is_long_lived_kind(feature.flag_kind));
}

std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input, Timestamp now) {
  std::vector<std::string> reasons;
  if (input.expires_at && *input.expires_at < now) reasons.emplace_back("Expired");

  const std::string stage = text::to_lower_ascii(input.lifecycle_stage);
  // Expiry is tested before this exit, so a permission flag past its date still yields "Expired"
  // but nothing about its use.
  if ((stage != "active" && stage != "deprecated") || input.long_lived) return reasons;

  const Timestamp recent_cutoff = now - kStaleRecentWindow;
  const Timestamp long_cutoff = now - kStaleLongWindow;
  // The age test spares young flags: one created 10 days ago and never evaluated is not reported,
  // one created 31 days ago and never evaluated is.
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

bool is_long_lived_kind_text(const std::optional<std::string>& flag_kind) {
  if (!flag_kind) return false;
  // A text that names no kind is judged like a release flag, not refused.
  auto kind = db::parse_flag_kind(*flag_kind);
  return kind && is_long_lived_kind(*kind);
}

}  // namespace quorvel::logic
