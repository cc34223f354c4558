/*
 * Decides whether an actor may perform an action and writes the outcome to the activity log. A
 * request path classification or a direct call becomes a PolicyRequest, decide_policy picks the
 * rule for its action, and the resulting reason is turned into a PolicyOutcome. The team has to be
 * resolved before the rules run, because they only compare ids and never look up which team owns a
 * resource. Database errors travel as a failed outcome, separate from a refusal. Two process-wide
 * throttles limit how often repeated refusals are recorded; they never change the answer given to
 * the caller.
 */
#include "logic/access/policy.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/inline_attempt.hpp"
#include "core/log.hpp"
#include "database/audit/activity_log.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "logic/access/authorization.hpp"
#include "logic/access/path_classification.hpp"
#include "logic/access/system_roles.hpp"
#include "logic/access/write_behind.hpp"

namespace quorvel::logic {
namespace {

// System clients carry a shadow user row that may hold the admin flag; such a row must not
// count as the administrator whose absence opens bootstrap admin creation.
constexpr std::string_view kEnabledAdminExists =
    R"(SELECT EXISTS(SELECT 1 FROM users WHERE is_admin = TRUE AND enabled = TRUE AND id NOT IN (SELECT id FROM system_clients)))";

// Matching both columns in one query means an unknown client and a client of another team give the
// same answer, false.
constexpr std::string_view kSystemClientInTeam =
    R"(SELECT EXISTS(SELECT 1 FROM system_clients WHERE id = $1 AND team_id = $2))";

constexpr std::string_view kTeamMember =
    R"(SELECT EXISTS(SELECT 1 FROM user_teams WHERE user_id = $1 AND team_id = $2))";

// Stands in for a missing resource id in the audit record, both as the entity id and in the
// metadata.
constexpr std::string_view kNoId = "n/a";

// Reads the single boolean of a SELECT EXISTS query. Such a query yields one row even when nothing
// matches, so "not found" arrives as false, and an error here means the query or the conversion of
// its value failed.
Result<bool> exists(Result<pqxx::result> outcome) {
  auto row = db::one_row(std::move(outcome));
  if (!row) return std::unexpected(row.error());
  try {
    return (*row)[0].as<bool>();
  } catch (const std::exception& error) {
    return fail(db::map_database_error(db::database_error(error)));
  }
}

PolicyDecision because(PolicyReason reason) { return PolicyDecision::because(reason); }

// False for a request without an actor as well as for a system client, so callers that need to
// tell the two apart test the actor first.
bool is_user(const PolicyRequest& request) {
  return request.actor && request.actor->kind == ActorKind::User;
}

// Looks at role ids alone and says nothing about which team; callers still have to prove
// membership of the request's team.
bool has_team_admin_role(const PolicyActor& actor) { return holds_team_admin_role(actor.role_ids); }

// The last steps of the team rules, once the actor is known to be a non-admin user.
Result<PolicyDecision> member_of_request_team(db::Executor& executor,
                                              const PolicyRequest& request,
                                              const PolicyLookups* lookups) {
  // Both ids are checked before the lookup dereferences them. A missing team is a refusal with its
  // own reason, not an error, so it is still recorded like other decisions.
  if (!request.team_id) return because(PolicyReason::TeamScopeNotResolved);
  if (!request.actor->actor_id) return because(PolicyReason::ActorIdMissing);
  // When the caller supplies lookups, they answer in place of the database query, and their errors
  // are passed on in the same way.
  auto member =
      lookups != nullptr
          ? lookups->is_team_member(*request.actor->actor_id, *request.team_id)
          : check_team_membership(executor, *request.actor->actor_id, *request.team_id);
  if (!member) return std::unexpected(member.error());
  return because(*member ? PolicyReason::TeamMembershipVerified
                         : PolicyReason::TeamMembershipRequired);
}

// The actor kind is tested before the admin flag, so a system client whose actor carries that flag
// is still refused with UserSessionRequired. No team is consulted and no query is made.
PolicyDecision admin_only(const PolicyRequest& request) {
  if (!request.actor) return because(PolicyReason::AuthenticationRequired);
  if (request.actor->kind != ActorKind::User) return because(PolicyReason::UserSessionRequired);
  if (!request.actor->admin) return because(PolicyReason::AdminAccessRequired);
  return because(PolicyReason::AdminAccessGranted);
}

// The loosest team rule: plain membership is enough, without the team admin role that
// decide_team_scope demands. A system client is measured against its own team instead of user
// memberships.
Result<PolicyDecision> team_member(db::Executor& executor, const PolicyRequest& request,
                                   const PolicyLookups* lookups) {
  if (!request.actor) return because(PolicyReason::AuthenticationRequired);
  switch (request.actor->kind) {
    case ActorKind::Anonymous:
      return because(PolicyReason::UserSessionRequired);
    case ActorKind::SystemClient:
      return check_system_client_team(executor, request, lookups);
    case ActorKind::User:
      break;
  }
  // Admins are let through before the team is looked at, so an unresolved team id does not stop
  // them.
  if (request.actor->admin) return because(PolicyReason::AdminAccessGranted);
  return member_of_request_team(executor, request, lookups);
}

std::string id_text(const std::optional<Uuid>& id, std::string_view none) {
  return id ? id->to_string() : std::string(none);
}

// Throttle key part for the actor. All actors without an id share the one key "anonymous", so
// their refusals are throttled together.
std::string actor_key(const std::optional<PolicyActor>& actor) {
  if (actor && actor->actor_id) return actor->actor_id->to_string();
  return "anonymous";
}

std::optional<Uuid> actor_id_of(const std::optional<PolicyActor>& actor) {
  return actor ? actor->actor_id : std::nullopt;
}

std::optional<std::string> actor_name_of(const std::optional<PolicyActor>& actor) {
  return actor ? actor->name : std::nullopt;
}

std::string_view actor_kind_label(const std::optional<PolicyActor>& actor) {
  return actor ? label(actor->kind) : label(ActorKind::Anonymous);
}

// The fields every policy record shares; the caller adds its own metadata keys.
db::NewActivity policy_activity(const std::optional<PolicyActor>& actor, bool allowed,
                                std::string_view action, ResourceKind resource_kind,
                                const std::optional<Uuid>& resource_id,
                                const std::optional<Uuid>& team_id, std::string_view reason) {
  const std::string entity_id = id_text(resource_id, kNoId);
  const std::string_view decision = allowed ? "allow" : "deny";
  const std::string_view resource = label(resource_kind);
  nlohmann::json metadata = nlohmann::json::object();
  metadata["actor_kind"] = actor_kind_label(actor);
  metadata["action"] = action;
  metadata["resource"] = resource;
  metadata["resource_id"] = entity_id;
  // An absent team is stored as JSON null, whereas an absent resource id is stored as the text
  // "n/a"; readers of the metadata must handle both forms.
  metadata["team_id"] = team_id ? nlohmann::json(team_id->to_string()) : nlohmann::json(nullptr);
  metadata["decision"] = decision;
  metadata["reason"] = reason;
  return db::NewActivity{
      .activity_type = allowed ? "policy_allow" : "policy_deny",
      .entity_type = std::string(resource),
      .entity_id = entity_id,
      .actor_id = actor_id_of(actor),
      .actor_name = actor_name_of(actor),
      .description = fmt::format("Policy {} for action '{}' on resource '{}' ({}): {}", decision,
                                 action, resource, entity_id, reason),
      .metadata = std::move(metadata),
  };
}

// Both messages end in ": " because the error text is appended directly after them.
constexpr std::string_view kDecisionRecordFailed = "Failed to record policy decision audit log: ";
constexpr std::string_view kHandlerDenyRecordFailed = "Failed to record handler deny audit log: ";

// Decisions are taken on nearly every request: where the pool has a writer, the record joins
// its next batch instead of costing the request a statement of its own.
void write_policy_record(const std::shared_ptr<db::Pool>& pool, db::NewActivity activity,
                         std::string_view failure_message) {
  // Control returns as soon as the record is handed over, so the log target and failure text
  // travel with it.
  if (auto writer = write_behind_for(*pool)) {
    writer->record(std::move(activity), {kPolicyLogTarget, failure_message});
    return;
  }
  // A failed write is logged and goes no further: the decision already taken stands, and the
  // request is not failed for want of an audit row.
  auto written = db::ActivityLogRepository(pool).log_activity(std::move(activity));
  if (!written) {
    log::get(kPolicyLogTarget)->error("{}{}", failure_message, written.error().message());
  }
}

// Decides and records every decision, allowed or not.
PolicyOutcome decide_and_record(const std::shared_ptr<db::Pool>& pool,
                                const PolicyRequest& request,
                                const PolicyLookups* lookups = nullptr) {
  // If the rules could not reach a decision there is nothing to record, so an error leaves before
  // the audit step and the caller sees a failure, not a refusal.
  auto decision = decide_policy(*pool, request, lookups);
  if (!decision) return PolicyOutcome::failed(decision.error());
  record_policy_decision(pool, request, *decision);
  return PolicyOutcome::from(*decision);
}

// Actions whose team is either named by the path or owned by the resource the path names. A new
// team-scoped action missing here and from the resolver branch of request_team reaches the rules
// without a team, and non-admins are then refused with TeamScopeNotResolved.
bool takes_team_from_path_or_row(PolicyAction action) {
  switch (action) {
    case PolicyAction::UpdateTeamResource:
    case PolicyAction::WriteTeamResource:
    case PolicyAction::ActInTeam:
    case PolicyAction::ManageCodeReferences:
    case PolicyAction::DeleteFeature:
      return true;
    default:
      return false;
  }
}

// Finds the team the rules will compare against. A present value is the team, an empty optional
// means none could be named, and an error means the lookup itself failed. Keeping the last two
// apart matters: the first leads to a decision, the second aborts the request's policy step.
Result<std::optional<Uuid>> request_team(const std::shared_ptr<db::Pool>& pool,
                                         const PathClassification& classified,
                                         std::string_view path) {
  if (takes_team_from_path_or_row(classified.action)) {
    // A team id in the path wins over the resource's row and saves the query. With both ids
    // present, the rules are applied to the path's team, and the resource's own team is not
    // compared here.
    if (classified.team_id) return classified.team_id;
    if (classified.resource_id) {
      return fetch_team_id(*pool, classified.resource_kind, *classified.resource_id);
    }
    return std::nullopt;
  }
  // For these two actions the team is resolved from the whole path, not from the ids in the
  // classification.
  if (classified.action == PolicyAction::ManageSystemClients ||
      classified.action == PolicyAction::ManageJiraIntegrations) {
    auto team = ResourceTeamResolver(pool).resolve_resource_team(path);
    // An id segment that is no UUID names no team; the rules then deny for want of one.
    if (!team && team.error().kind() == ErrorKind::InvalidInput) return std::nullopt;
    // Carries either the resolved team or an error other than InvalidInput, such as a failed
    // lookup, which must not be mistaken for a missing team.
    return team;
  }
  // The remaining actions are decided by the admin rule, which ignores the team. Their audit
  // records therefore show a null team even if the classification carries one.
  return std::nullopt;
}

}  // namespace

// The clock is read before admit_at takes the lock, so two threads may enter in the opposite order
// of their readings.
bool PolicyDenyThrottle::admit(const ThrottleKey& key, const std::optional<ThrottleKey>& overflow) {
  return admit_at(Clock::now(), key, overflow);
}

// Returns true when the caller should record the refusal, and marks the key as used from that
// moment. A refused call does not renew the mark: a key admitted at time t is turned away until
// just before t + kWindow and admitted again at t + kWindow, so a steady stream still leaves one
// record per window.
bool PolicyDenyThrottle::admit_at(Clock::time_point now, const ThrottleKey& key,
                                  const std::optional<ThrottleKey>& overflow) {
  // An instant later than now (another thread's clock read won the race) counts as young.
  const auto young = [&](Clock::time_point at) { return at > now || now - at < kWindow; };
  std::lock_guard lock(mutex_);
  // Repeats are answered here, before the sweep below, so the common case under load costs one
  // lookup.
  if (auto found = admitted_.find(key); found != admitted_.end() && young(found->second)) {
    return false;
  }
  // Expired entries are dropped before the size test so that they don't take up capacity. This
  // also removes the key's own expired entry; the whole map is walked while the lock is held.
  std::erase_if(admitted_, [&](const auto& entry) { return !young(entry.second); });
  if (admitted_.size() < kCapacity) {
    admitted_[key] = now;
    return true;
  }
  // The map is full of young entries. Without an overflow key the refusal goes unrecorded until
  // some entries expire.
  if (!overflow) return false;
  if (auto found = admitted_.find(*overflow); found != admitted_.end() && young(found->second)) {
    return false;
  }
  // Overflow entries are stored even though the map is full, so its size can pass kCapacity by one
  // for each distinct overflow key. Those entries expire like the others.
  admitted_[*overflow] = now;
  return true;
}

// Counts stored entries, including expired ones that no later admit call has swept yet.
std::size_t PolicyDenyThrottle::size() const {
  std::lock_guard lock(mutex_);
  return admitted_.size();
}

// One instance for the whole process, created on first use. It is kept apart from the handler
// throttle so that a flood of refusals in one cannot use up the capacity of the other.
PolicyDenyThrottle& evaluate_deny_throttle() {
  static PolicyDenyThrottle throttle;
  return throttle;
}

PolicyDenyThrottle& handler_deny_throttle() {
  static PolicyDenyThrottle throttle;
  return throttle;
}

// Maps each action to its rule. Nothing is recorded here, so callers that need an audit trail must
// go through one of the recording functions.
Result<PolicyDecision> decide_policy(db::Executor& executor, const PolicyRequest& request,
                                     const PolicyLookups* lookups) {
  switch (request.action) {
    case PolicyAction::CreateAdmin: {
      // Asked before the actor is looked at: while no enabled admin exists, even a request without
      // an actor gets the bootstrap reason. Once one exists, the ordinary admin rule applies. This
      // query goes to the executor even when lookups are given.
      auto admin_exists = exists(executor.exec(kEnabledAdminExists));
      if (!admin_exists) return std::unexpected(admin_exists.error());
      if (!*admin_exists) return because(PolicyReason::BootstrapAdminCreationAllowed);
      return admin_only(request);
    }
    case PolicyAction::ManageUsers:
    case PolicyAction::AssignRoles:
    case PolicyAction::ManageRoles:
    case PolicyAction::CreateTeam:
    case PolicyAction::ManageSso:
    case PolicyAction::ManageEdge:
    case PolicyAction::ReadAudit:
    case PolicyAction::DeleteTeam:
      return admin_only(request);
    case PolicyAction::ActInTeam:
      return team_member(executor, request, lookups);
    case PolicyAction::WriteTeamResource:
      // System clients may write within their own team, which sets this action apart from
      // UpdateTeamResource, where they are refused outright. Any other actor that is not a user
      // falls through and is refused with UserSessionRequired.
      if (request.actor && request.actor->kind == ActorKind::SystemClient) {
        return check_system_client_team(executor, request, lookups);
      }
      return decide_team_scope(executor, request, PolicyReason::UserSessionRequired, lookups);
    case PolicyAction::UpdateTeamResource:
      return decide_team_scope(executor, request, PolicyReason::SystemClientUpdatesNotPermitted,
                               lookups);
    case PolicyAction::ManageSystemClients:
      return decide_team_scope(executor, request, PolicyReason::SystemClientManagementNotPermitted,
                               lookups);
    case PolicyAction::ManageJiraIntegrations:
      return decide_team_scope(executor, request,
                               PolicyReason::JiraIntegrationManagementNotPermitted, lookups);
    case PolicyAction::ManageCodeReferences:
      return decide_team_scope(executor, request,
                               PolicyReason::CodeReferenceManagementNotPermitted, lookups);
    case PolicyAction::DeleteFeature:
      return decide_team_scope(executor, request, PolicyReason::FeatureDeleteNotPermitted,
                               lookups);
  }
  // Reached only by an action that matches no case. The switch has no default label, so a compiler
  // can warn when a new enumerator is left out.
  return because(PolicyReason::AuthenticationRequired);
}

// Rule for managing a team's resources: the actor must be a user who is an admin, or who holds the
// team admin role and also belongs to the request's team. A team admin of team A acting on team B
// passes the role test and is then refused with TeamMembershipRequired. The caller supplies the
// reason for actors that are not users, so the audit record can say which kind of action was
// refused.
Result<PolicyDecision> decide_team_scope(db::Executor& executor, const PolicyRequest& request,
                                         PolicyReason non_user_reason,
                                         const PolicyLookups* lookups) {
  if (!request.actor) return because(PolicyReason::AuthenticationRequired);
  if (!is_user(request)) return because(non_user_reason);
  if (request.actor->admin) return because(PolicyReason::AdminAccessGranted);
  // Tested before membership because it needs no query.
  if (!has_team_admin_role(*request.actor)) return because(PolicyReason::TeamAdminRoleRequired);
  return member_of_request_team(executor, request, lookups);
}

// Does not check the actor's kind; callers here have already established that it is a system
// client. A missing actor, actor id or team id all give TeamScopeNotResolved.
Result<PolicyDecision> check_system_client_team(db::Executor& executor,
                                                const PolicyRequest& request,
                                                const PolicyLookups* lookups) {
  if (!request.actor || !request.actor->actor_id || !request.team_id) {
    return because(PolicyReason::TeamScopeNotResolved);
  }
  auto in_team =
      lookups != nullptr
          ? lookups->is_system_client_of_team(*request.actor->actor_id, *request.team_id)
          : exists(executor.exec(kSystemClientInTeam, *request.actor->actor_id, *request.team_id));
  if (!in_team) return std::unexpected(in_team.error());
  return because(*in_team ? PolicyReason::SystemClientTeamVerified
                          : PolicyReason::SystemClientTeamMismatch);
}

Result<bool> check_team_membership(db::Executor& executor, const Uuid& user_id,
                                   const Uuid& team_id) {
  return exists(executor.exec(kTeamMember, user_id, team_id));
}

// Records the decision exactly as given, without throttling; callers that want fewer records have
// to ask a throttle first.
void record_policy_decision(const std::shared_ptr<db::Pool>& pool, const PolicyRequest& request,
                            const PolicyDecision& decision) {
  write_policy_record(
      pool,
      policy_activity(request.actor, decision.allowed, label(request.action), request.resource_kind,
                      request.resource_id, request.team_id, label(decision.reason)),
      kDecisionRecordFailed);
}

// For checks where only refusals are worth a record: an allowed request returns without touching
// the log, and a repeated refusal is recorded once per window. The caller receives the refusal
// whether or not it was recorded.
PolicyOutcome evaluate_policy(const std::shared_ptr<db::Pool>& pool,
                              const std::optional<PolicyActor>& actor,
                              const std::optional<Uuid>& team_id, PolicyAction action,
                              ResourceKind resource_kind, const PolicyLookups* lookups) {
  const PolicyRequest request{
      .actor = actor,
      .resource_id = std::nullopt,
      .team_id = team_id,
      .action = action,
      .resource_kind = resource_kind,
  };
  auto decision = decide_policy(*pool, request, lookups);
  if (!decision) return PolicyOutcome::failed(decision.error());
  if (decision->allowed) return PolicyOutcome::allowed();

  // The throttle counts what it admits: a refusal goes where it may block and runs once there,
  // instead of being counted by an attempt that may yet be abandoned.
  inline_attempt::ensure_may_block();
  const std::string action_key = fmt::format("{}:{}", label(action), label(resource_kind));
  // A missing team becomes "-" and the overflow key uses "*", so neither collides with a real team
  // id. When the map is full, one actor's refusals for the same action and resource kind across,
  // say, fifty teams collapse into a single record per window.
  const ThrottleKey key{actor_key(actor), action_key, id_text(team_id, "-")};
  const ThrottleKey overflow{actor_key(actor), action_key, "*"};
  if (evaluate_deny_throttle().admit(key, overflow)) {
    record_policy_decision(pool, request, *decision);
  }
  return PolicyOutcome::from(*decision);
}

// The caller vouches that the feature belongs to the team: the rules check the actor against the
// team id passed in, and the feature's row is not read.
PolicyOutcome authorize_team_action(const std::shared_ptr<db::Pool>& pool,
                                    const std::optional<PolicyActor>& actor, const Uuid& feature_id,
                                    const Uuid& team_id) {
  return decide_and_record(pool, PolicyRequest{
                                     .actor = actor,
                                     .resource_id = feature_id,
                                     .team_id = team_id,
                                     .action = PolicyAction::UpdateTeamResource,
                                     .resource_kind = ResourceKind::Feature,
                                 });
}

// Takes the team from the resource's own row, so the caller cannot supply a wrong one. If that
// lookup fails, no rule runs and nothing is recorded.
PolicyOutcome authorize_resource_action(const std::shared_ptr<db::Pool>& pool,
                                        const std::optional<PolicyActor>& actor,
                                        const Uuid& resource_id, PolicyAction action,
                                        ResourceKind resource_kind) {
  auto team = fetch_team_id(*pool, resource_kind, resource_id);
  if (!team) return PolicyOutcome::failed(team.error());
  return decide_and_record(pool, PolicyRequest{
                                     .actor = actor,
                                     .resource_id = resource_id,
                                     .team_id = *team,
                                     .action = action,
                                     .resource_kind = resource_kind,
                                 });
}

PolicyOutcome enforce_request_policy(const std::shared_ptr<db::Pool>& pool,
                                     const PolicyActor& actor, std::string_view method,
                                     std::string_view path, const PolicyLookups* lookups) {
  return enforce_request_policy(pool, actor, classify_api_path(method, path), path, lookups);
}

// Takes a classification already made, so a caller that has one need not parse the path twice. The
// path is still needed, since some actions resolve their team from it, and it must be the one the
// classification came from.
PolicyOutcome enforce_request_policy(const std::shared_ptr<db::Pool>& pool,
                                     const PolicyActor& actor,
                                     const std::optional<PathClassification>& classified,
                                     std::string_view path, const PolicyLookups* lookups) {
  // An unclassified request passes without a record. This is no verdict on the request: refusing
  // unlisted writes is left to the guard.
  if (!classified) return PolicyOutcome::allowed();
  // Runs before the actor is judged, so a failing team lookup fails the request even for an admin.
  auto team = request_team(pool, *classified, path);
  if (!team) return PolicyOutcome::failed(team.error());
  return decide_and_record(pool,
                           PolicyRequest{
                               .actor = actor,
                               .resource_id = classified->resource_id,
                               .team_id = *team,
                               .action = classified->action,
                               .resource_kind = classified->resource_kind,
                           },
                           lookups);
}

// Records a refusal that a handler decided on its own; the policy rules are not run again. The
// metadata is marked with the source "handler" to tell these records from rule decisions.
void record_handler_deny(const std::shared_ptr<db::Pool>& pool, std::string_view action_label,
                         std::string_view reason, const std::optional<PolicyActor>& actor,
                         ResourceKind resource_kind, const std::optional<Uuid>& resource_id,
                         const std::optional<Uuid>& team_id) {
  inline_attempt::ensure_may_block();  // as in evaluate_policy: the throttle counts once
  // The key holds the resource id but neither the reason nor the team, so a second refusal of the
  // same action on the same resource within the window is dropped even if its reason differs. No
  // overflow key is passed: when the map is full, new refusals are not recorded.
  const ThrottleKey key{actor_key(actor), std::string(action_label), id_text(resource_id, "-")};
  if (!handler_deny_throttle().admit(key)) return;

  auto activity =
      policy_activity(actor, false, action_label, resource_kind, resource_id, team_id, reason);
  (*activity.metadata)["source"] = "handler";
  write_policy_record(pool, std::move(activity), kHandlerDenyRecordFailed);
}

}  // namespace quorvel::logic
