/*
 * Decides whether the creator of a due change may still make it, without making the change. The
 * creator is loaded afresh and turned into a policy actor; a stage change then passes the role
 * rule before the resource policy, while other actions go straight to the team policy. Callers
 * have two failures to handle: a failed read of the creator is the Result's error, whereas a
 * policy that could not be evaluated is a successful result holding CreatorUnavailable.
 */
#include "logic/governance/scheduled_change_creator.hpp"

#include <utility>

#include "database/pool.hpp"
#include "logic/access/policy.hpp"
#include "logic/flags/stage_change_vocabulary.hpp"

namespace quorvel::logic {
namespace {

// Stands for a change without a creator, a creator not found and a system client that fails its
// checks, so the code alone does not tell them apart.
constexpr std::string_view kCreatorMissingOrDisabled = "creator_missing_or_disabled";

CreatorVerdict creator_blocked(std::string reason) { return CreatorBlocked{std::move(reason)}; }

// Picks the verdict by the outcome's type. The last branch takes whatever type remains and reads
// its error member, so a new outcome type without that member will not compile until it gets a
// branch.
CreatorVerdict creator_verdict_of(const PolicyOutcome& outcome) {
  return std::visit(
      [](const auto& value) -> CreatorVerdict {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PolicyOutcome::Allowed>) {
          return CreatorAllowed{};
        } else if constexpr (std::is_same_v<T, PolicyOutcome::Unauthenticated>) {
          return creator_blocked("authentication_required");
        } else if constexpr (std::is_same_v<T, PolicyOutcome::Denied>) {
          return creator_blocked(value.reason);
        } else {
          return CreatorUnavailable{value.error};
        }
      },
      outcome.value());
}

}  // namespace

Result<CreatorVerdict> authorize_scheduled_change_creator(const std::shared_ptr<db::Pool>& pool,
                                                          const db::ScheduledFeatureChange& change,
                                                          Timestamp now) {
  if (!change.requested_by) return creator_blocked(std::string(kCreatorMissingOrDisabled));
  const Uuid& creator_id = *change.requested_by;
  auto creator = db::find_scheduled_change_creator(*pool, creator_id);
  if (!creator) return fail(std::move(creator).error());
  if (!*creator) return creator_blocked(std::string(kCreatorMissingOrDisabled));

  PolicyActor actor{.name = (*creator)->username,
                    .actor_id = creator_id,
                    .admin = (*creator)->is_admin,
                    .kind = ActorKind::User};
  // Names and ids are appended in step, so the same index means the same role in both lists.
  for (const auto& role : (*creator)->roles) {
    actor.role_names.push_back(role.name);
    actor.role_ids.push_back(role.id);
  }
  if (const auto& client = (*creator)->system_client) {
    // An expiry at this very instant counts as expired.
    if (!client->enabled || client->expires_at <= now || client->team_id != change.team_id) {
      return creator_blocked(std::string(kCreatorMissingOrDisabled));
    }
    // The kind changes only once the client has passed its checks. The admin flag is dropped, so a
    // client whose account has is_admin set still meets the policy as a non-administrator.
    actor.kind = ActorKind::SystemClient;
    actor.admin = false;
  }

  // The action is stored as text and may be a word the parser does not know; "FOO" would give
  // "unsupported_scheduled_action_FOO".
  const auto action = db::parse_scheduled_change_action(change.action);
  if (!action) return creator_blocked("unsupported_scheduled_action_" + change.action);
  if (*action != db::ScheduledChangeAction::StageChange) {
    return creator_verdict_of(
        authorize_team_action(pool, actor, change.feature_id, change.team_id));
  }
  if (!change.requested_status) return creator_blocked("requested_status_missing");
  // The administrator flag exempts nobody from the role rule, system clients included.
  if (auto allowed = check_stage_change_role((*creator)->roles, *change.requested_status);
      !allowed) {
    // A refusal by the role rule returns before the policy is asked, so the denial has to be
    // recorded here.
    record_handler_deny(pool, "scheduled_stage_change_role", "role_not_permitted", actor,
                        ResourceKind::Feature, change.feature_id, change.team_id);
    return creator_blocked(allowed.error().message());
  }
  // Passing the role rule is not enough; the policy on the feature still has the final word.
  return creator_verdict_of(authorize_resource_action(
      pool, actor, change.feature_id, PolicyAction::ActInTeam, ResourceKind::Feature));
}

}  // namespace quorvel::logic
