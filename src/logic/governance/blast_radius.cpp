/*
 * Estimates how far a flag change reaches by counting what surrounds the flag, then turns some of
 * those numbers into points and a risk level. The preview gathers its figures through the executor
 * one query after another and stops at the first error. The scoring works on plain values alone
 * and touches no database, so its rules can be exercised separately. The summary text comes last,
 * because it quotes the level and the counts filled in before it.
 */
#include "logic/governance/blast_radius.hpp"

#include <cmath>
#include <utility>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// The first two limits are exclusive and the third inclusive: 2 links or 9999 evaluations add
// nothing, 3 or 10000 do, and a delta of exactly 50 does too.
constexpr std::int64_t kBlastRadiusHeavyDependencies = 2;
constexpr std::int64_t kBlastRadiusHighTraffic = 9999;
constexpr double kBlastRadiusLargeDelta = 50.0;

// Case is folded first, so "Production" matches; a short form such as "prod" does not.
bool blast_radius_is_production(std::string_view environment_type) {
  return text::to_lower_ascii(environment_type) == "production";
}

std::string blast_radius_summary(const BlastRadiusPreview& preview) {
  return preview.risk_level + " risk: " + std::to_string(preview.affected_environments.size()) +
         " environment(s), " + std::to_string(preview.affected_clients) + " client(s), " +
         std::to_string(preview.affected_contexts) + " context(s), " +
         std::to_string(preview.dependency_count) + " dependent feature link(s), " +
         std::to_string(preview.evaluation_volume_7d) + " evaluations in 7d";
}

}  // namespace

BlastRadiusScore score_blast_radius(bool touches_production, std::int64_t dependency_count,
                                    std::int64_t evaluations_7d, double rollout_percentage_delta,
                                    std::optional<bool> proposed_enabled) {
  BlastRadiusScore score;
  int points = 0;
  // Adds marker and points in one step, so the markers account for the whole score. The order of
  // the calls is the order of the markers.
  const auto raise = [&](const char* marker, int weight) {
    score.markers.emplace_back(marker);
    points += weight;
  };
  if (touches_production) raise("production-impact", 3);
  if (dependency_count > kBlastRadiusHeavyDependencies) raise("dependency-heavy", 2);
  if (evaluations_7d > kBlastRadiusHighTraffic) raise("high-traffic", 2);
  // A cut by 50 weighs as much as a rise by 50. NaN fails the comparison and adds nothing.
  if (std::fabs(rollout_percentage_delta) >= kBlastRadiusLargeDelta) {
    raise("large-rollout-delta", 2);
  }
  if (proposed_enabled == false) raise("disable-impact", 2);
  // Production alone gives 3, medium; with many dependencies it gives 5, high. Two of the lighter
  // markers make 4 and stay medium, three make 6.
  score.risk_level = points >= 5 ? "high" : points >= 2 ? "medium" : "low";
  return score;
}

Result<std::optional<BlastRadiusPreview>> preview_blast_radius(db::Executor& executor,
                                                               const Uuid& feature_id,
                                                               const BlastRadiusRequest& request) {
  auto feature = db::find_blast_radius_feature(executor, feature_id);
  if (!feature) return std::unexpected(std::move(feature).error());
  // An unknown flag is an empty success, which lets the caller tell it from a failed query.
  if (!*feature) return std::nullopt;
  const auto& flag = **feature;

  std::vector<Uuid> listed;
  for (const auto& text : request.environment_ids.value_or(std::vector<std::string>{})) {
    auto id = Uuid::parse(text);
    if (!id) return std::unexpected(ServiceError::invalid_input("invalid environment_id"));
    listed.push_back(*id);
  }
  // A list whose ids all lie outside the team yields no environments; it does not fall back to the
  // stages.
  auto environments = listed.empty()
                          ? db::list_feature_stage_environments(executor, flag.id)
                          : db::list_team_environments_among(executor, flag.team_id, listed);
  if (!environments) return std::unexpected(std::move(environments).error());

  BlastRadiusPreview preview;
  preview.affected_environments = std::move(*environments);
  bool touches_production = false;
  std::vector<Uuid> selected;
  for (const auto& environment : preview.affected_environments) {
    touches_production = touches_production || blast_radius_is_production(environment.environment_type);
    selected.push_back(environment.id);
  }
  // With nothing selected the client count keeps its 0, which also brings the warning about
  // unmapped clients below.
  if (!selected.empty()) {
    auto clients = db::count_team_clients_in(executor, flag.team_id, selected);
    if (!clients) return std::unexpected(std::move(clients).error());
    preview.affected_clients = *clients;
  }
  // Counted for the whole team, so this number does not change with the selected environments.
  auto contexts = db::count_team_contexts(executor, flag.team_id);
  if (!contexts) return std::unexpected(std::move(contexts).error());
  preview.affected_contexts = *contexts;
  auto dependencies = db::count_feature_dependency_links(executor, flag.id);
  if (!dependencies) return std::unexpected(std::move(dependencies).error());
  preview.dependency_count = *dependencies;
  preview.evaluation_volume_7d = flag.evaluation_count_7d;

  auto score = score_blast_radius(touches_production, preview.dependency_count,
                                  preview.evaluation_volume_7d,
                                  request.rollout_percentage_delta.value_or(0.0),
                                  request.proposed_enabled);
  preview.risk_level = std::move(score.risk_level);
  preview.risk_markers = std::move(score.markers);
  // Warnings leave the score alone. Zero evaluations also earn no traffic points, so a low level
  // may only reflect missing data.
  if (preview.evaluation_volume_7d == 0) {
    preview.warnings.emplace_back(
        "No recent traffic data is available; impact estimate may be incomplete");
  }
  if (preview.affected_clients == 0) {
    preview.warnings.emplace_back("No clients are currently mapped to affected environments");
  }
  preview.summary = blast_radius_summary(preview);
  return std::optional<BlastRadiusPreview>(std::move(preview));
}

}  // namespace quorvel::logic
