/*
 * Replaces the whole targeting of one stage inside a transaction the caller owns, and records the
 * change. The requests are checked apart from the write, by a function that needs no database. The
 * write locks the stage, takes the image before the change, replaces the criterion rows, hangs
 * allocations and rule groups on the new ids, and then builds the image after it. Both images feed
 * the version record and the activity entry, so their order around the writes matters. Errors from
 * any step end the work at once and go back to the caller.
 */
#include "logic/targeting/stage_criteria_tx.hpp"

#include "logic/targeting/flag_limits.hpp"
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/targeting/compound_rules.hpp"
#include "database/targeting/variant_allocations.hpp"
#include "logic/targeting/flag_limits.hpp"
#include "logic/targeting/targeting_activity.hpp"
#include "logic/targeting/targeting_request.hpp"

namespace quorvel::logic {
namespace {

// Wraps a service error as the failure type of TargetingResult, which also carries refusals such
// as StageNotFound; the steps that return a plain Result need this on their way out.
std::unexpected<TargetingFailure> stage_criteria_failure(ServiceError error) {
  return std::unexpected<TargetingFailure>(std::move(error));
}

// Keeps the request order of the groups; the conditions of each are converted by
// to_new_rule_conditions.
std::vector<db::NewRuleGroup> to_new_rule_groups(
    const std::vector<InlineRuleGroupRequest>& groups) {
  std::vector<db::NewRuleGroup> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    out.push_back(db::NewRuleGroup{.logic_operator = group.logic_operator,
                                   .conditions = to_new_rule_conditions(group.conditions)});
  }
  return out;
}

// The allocations and rule groups of each new criterion, in request order.
Result<void> write_criterion_targeting(db::Tx& tx, const std::vector<Uuid>& criterion_ids,
                                       const std::vector<CreateStageCriterionRequest>& criteria) {
  // criterion_ids must hold one id per request in the same order: criterion_ids[i] is read without
  // a bounds check, and a different order would attach targeting to the wrong criterion.
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    const auto& criterion = criteria[i];
    // An absent list and an empty one are treated alike: nothing is written for the criterion. The
    // same holds for rule groups below.
    if (criterion.variant_allocations && !criterion.variant_allocations->empty()) {
      auto stored = db::replace_allocations_in_tx(
          tx, criterion_ids[i], to_new_variant_allocations(*criterion.variant_allocations));
      if (!stored) return fail(std::move(stored).error());
    }
    if (criterion.rule_groups && !criterion.rule_groups->empty()) {
      auto stored = db::replace_rule_groups_in_tx(tx, criterion_ids[i],
                                                  to_new_rule_groups(*criterion.rule_groups));
      if (!stored) return fail(std::move(stored).error());
    }
  }
  return {};
}

// What the stage's criteria hold in one snapshot.
json::Json stage_criteria_counts(const db::FeatureConfigSnapshot& snapshot, const Uuid& stage_id) {
  std::size_t criteria = 0;
  std::size_t groups = 0;
  std::size_t conditions = 0;
  std::size_t allocations = 0;
  for (const auto& criterion : snapshot.criteria) {
    // The snapshot covers the whole feature, so criteria of other stages are passed over. For
    // example, a stage with one criterion of two groups (3 and 1 conditions) and one criterion
    // with only 2 allocations counts 2 criteria, 2 groups, 4 conditions and 2 allocations.
    if (criterion.stage_id != stage_id) continue;
    ++criteria;
    allocations += criterion.variant_allocations.size();
    groups += criterion.rule_groups.size();
    for (const auto& group : criterion.rule_groups) conditions += group.conditions.size();
  }
  return json::Json{{"criteria_count", criteria},
                    {"rule_group_count", groups},
                    {"condition_count", conditions},
                    {"allocation_count", allocations}};
}

// "context_keys": the distinct keys of the stage's conditions in byte order, at most
// kMaxSummaryContextKeys; "context_keys_truncated": true only when keys were left out.
void insert_stage_context_keys(json::Json& metadata, const db::FeatureConfigSnapshot& snapshot,
                               const Uuid& stage_id) {
  std::vector<std::string> keys;
  for (const auto& criterion : snapshot.criteria) {
    if (criterion.stage_id != stage_id) continue;
    for (const auto& group : criterion.rule_groups) {
      for (const auto& condition : group.conditions) keys.push_back(condition.context_key);
    }
  }
  // std::string compares its characters as unsigned bytes: byte order.
  std::ranges::sort(keys);
  // unique drops only neighbouring duplicates, so it depends on the sort above: "plan, country,
  // plan" sorts to "country, plan, plan" and leaves "country, plan".
  keys.erase(std::ranges::unique(keys).begin(), keys.end());
  // Decided before the resize, after which the size could no longer tell whether keys were left
  // out. The keys kept are the first in byte order.
  const bool truncated = keys.size() > kMaxSummaryContextKeys;
  if (truncated) keys.resize(kMaxSummaryContextKeys);
  metadata["context_keys"] = std::move(keys);
  if (truncated) metadata["context_keys_truncated"] = true;
}

// Both images arrive as JSON and are parsed before any metadata is built, so an image that does
// not parse fails the call with no activity logged.
Result<void> record_stage_criteria_activity(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            const db::StageActivityContext& context,
                                            const db::FeatureVersionRow& version,
                                            const json::Json& before, const json::Json& after,
                                            const std::optional<ActingUser>& actor) {
  auto parsed_before = db::parse_feature_config_snapshot(before);
  if (!parsed_before) return fail(std::move(parsed_before).error());
  auto parsed_after = db::parse_feature_config_snapshot(after);
  if (!parsed_after) return fail(std::move(parsed_after).error());

  json::Json metadata = json::Json::object();
  insert_stage_context_metadata(metadata, context);
  insert_version_metadata(metadata, version);
  metadata["before"] = stage_criteria_counts(*parsed_before, context.stage_id);
  metadata["after"] = stage_criteria_counts(*parsed_after, context.stage_id);
  // The keys come from the image after the change only; a stage whose criteria were all removed
  // gets an empty list, while its earlier size still shows in the "before" counts.
  insert_stage_context_keys(metadata, *parsed_after, context.stage_id);

  auto stored = activity_log.log_activity_in(
      tx, db::NewActivity{.activity_type = std::string(kStageCriteriaReplaced),
                          .entity_type = "stage",
                          .entity_id = context.stage_id.to_string(),
                          .actor_id = acting_user_id(actor),
                          .actor_name = acting_username(actor),
                          .description = fmt::format("Replaced targeting criteria of '{}' in {}",
                                                     context.feature_key, context.environment_name),
                          .metadata = std::move(metadata)});
  if (!stored) return fail(std::move(stored).error());
  return {};
}

}  // namespace

// Runs the size bounds first, then checks each criterion in list order and returns the first error
// found. set_stage_criteria_in_transaction does not repeat these checks, so they have to run
// before it.
Result<void> check_stage_criteria(std::span<const CreateStageCriterionRequest> criteria) {
  if (auto within = check_stage_criteria_size(criteria); !within) return within;
  for (const auto& criterion : criteria) {
    if (criterion.variant_allocations) {
      if (auto valid = check_variant_allocations(*criterion.variant_allocations); !valid) {
        return valid;
      }
    }
    if (criterion.rule_groups) {
      for (const auto& group : *criterion.rule_groups) {
        if (auto valid = check_rule_conditions(group.conditions); !valid) return valid;
      }
    }
    // The table refuses such a criterion too, but only once the rows before it are written.
    if (criterion.variant_selection_mode == db::VariantSelectionMode::SpecificVariant &&
        !criterion.selected_variant_control) {
      // Only an explicit SpecificVariant leads here: an absent mode compares unequal to it, and
      // to_new_stage_criteria later turns it into the weighted split, which needs no selected
      // variant.
      return fail(ServiceError::invalid_input(std::string(kSelectedVariantRequired)));
    }
  }
  return {};
}

// Neither commits nor rolls back. A failure after the rows are replaced leaves those writes
// pending in tx, so the caller must not commit when this returns an error.
TargetingResult<StageCriteriaWrite> set_stage_criteria_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, const Uuid& stage_id,
    const std::vector<CreateStageCriterionRequest>& criteria,
    const std::optional<ActingUser>& actor) {
  auto locked = db::lock_stage_targeting(tx, stage_id);
  if (!locked) return stage_criteria_failure(std::move(locked).error());
  // The outer result tells whether the lock query worked, the inner value whether the stage was
  // there; a missing stage is a refusal, not a database error.
  if (!*locked) return std::unexpected<TargetingFailure>(TargetingRefusal::StageNotFound);
  // Must come before the rows are replaced: it supplies the "before" image, which would otherwise
  // already show the new criteria.
  auto start = start_targeting_change(tx, stage_id);
  if (!start) return std::unexpected(std::move(start).error());
  // A reference into start, which therefore has to outlive every use below; the returned struct
  // takes its own copy.
  const Uuid& feature_id = start->context.feature_id;

  auto ids = db::replace_stage_criterion_rows(tx, stage_id, to_new_stage_criteria(criteria));
  if (!ids) return stage_criteria_failure(std::move(ids).error());
  if (auto written = write_criterion_targeting(tx, *ids, criteria); !written) {
    return stage_criteria_failure(std::move(written).error());
  }
  // Read back only after allocations and rule groups are written, so the answer holds the stored
  // records with their ids and not the request.
  auto stored = db::load_stage_criteria(tx, stage_id);
  if (!stored) return stage_criteria_failure(std::move(stored).error());

  // Built after the last targeting write; any later change to the criteria would be absent from
  // both the version and the activity counts.
  auto after = db::build_feature_config_snapshot(tx, feature_id);
  if (!after) return stage_criteria_failure(std::move(after).error());
  auto version = record_targeting_version(tx, feature_id, start->before, *after, actor);
  if (!version) return stage_criteria_failure(std::move(version).error());
  // Comes after the version is recorded because its metadata names that version. A failed log
  // entry fails the whole replacement.
  if (auto recorded = record_stage_criteria_activity(tx, activity_log, start->context, *version,
                                                     start->before, *after, actor);
      !recorded) {
    return stage_criteria_failure(std::move(recorded).error());
  }
  return StageCriteriaWrite{.criteria = std::move(*stored), .feature_id = feature_id};
}

}  // namespace quorvel::logic
