// The approval service: its construction, the plain reads, the event and the lookups about
// actors and teams that votes, cancels and the background decisions share.
#include "logic/governance/approval.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kApprovalPolicyLogTarget = "cindral_backend::logic::policy";

}  // namespace

// users_ is built from the member pool_, since the parameter has been moved from by then. This
// relies on pool_ being declared before users_ in the class, as members are initialised in
// declaration order.
ApprovalLogic::ApprovalLogic(std::shared_ptr<db::Pool> pool,
                             std::unique_ptr<db::ApprovalRepository> approvals,
                             std::unique_ptr<db::FeatureRepository> features,
                             std::unique_ptr<EnvironmentLogic> environments,
                             db::RoleRepository roles, logic::ApprovalEvents::Sender events,
                             logic::FeatureUpdates::Sender updates, NotificationSender notify,
                             std::shared_ptr<const judgment::JudgmentService> judgments)
    : pool_(std::move(pool)),
      approvals_(std::move(approvals)),
      features_(std::move(features)),
      environments_(std::move(environments)),
      roles_(std::move(roles)),
      users_(pool_),
      events_(std::move(events)),
      updates_(std::move(updates)),
      notify_(std::move(notify)),
      judgments_(std::move(judgments)) {}

// The caller keeps its feature repository and environment service; the new instance owns copies of
// both.
std::unique_ptr<ApprovalLogic> new_approval_logic(
    std::shared_ptr<db::Pool> pool, const db::FeatureRepository& features,
    const EnvironmentLogic& environments, logic::ApprovalEvents::Sender events,
    logic::FeatureUpdates::Sender updates, NotificationSender notify,
    std::shared_ptr<const judgment::JudgmentService> judgments) {
  // The two repositories take the pool by copy here, because the call below moves it away.
  auto approvals = std::make_unique<db::ApprovalRepository>(pool);
  db::RoleRepository roles(pool);
  return std::make_unique<ApprovalLogic>(std::move(pool), std::move(approvals),
                                         features.clone_boxed(), environments.rebind(),
                                         std::move(roles), std::move(events), std::move(updates),
                                         std::move(notify), std::move(judgments));
}

// The repositories and the environment service are copied, while the pool and the judgment service
// stay shared through their pointers. The user repository is not passed on: the constructor makes
// a new one from the pool.
std::unique_ptr<ApprovalLogic> ApprovalLogic::rebind() const {
  return std::make_unique<ApprovalLogic>(pool_, approvals_->rebind(), features_->clone_boxed(),
                                         environments_->rebind(), roles_.rebind(), events_,
                                         updates_, notify_, judgments_);
}

// --- Reads -------------------------------------------------------------------------------------

Result<bool> ApprovalLogic::has_pending_stage_request(const Uuid& stage_id) const {
  return has_pending_stage_request(*pool_, stage_id);
}

// Reads through the executor it is given, so the caller decides where the query runs; the overload
// above supplies the pool.
Result<bool> ApprovalLogic::has_pending_stage_request(db::Executor& executor,
                                                      const Uuid& stage_id) const {
  auto pending = approvals_->find_pending_stage_request(executor, stage_id);
  // A failed read must stay an error: answered as false, it would look as if no request were
  // waiting.
  if (!pending) return std::unexpected(std::move(pending).error());
  // The outer layer told whether the read worked; the inner one tells whether a request was found,
  // and its contents are not needed.
  return pending->has_value();
}

// Keeps a store error apart from an absent row: the first is passed on unchanged, the second
// becomes NotFound with the id.
Result<db::ApprovalRequest> ApprovalLogic::get_request(const Uuid& request_id) const {
  auto request = approvals_->get_request(request_id);
  if (!request) return std::unexpected(std::move(request).error());
  if (!*request) return fail(ServiceError::not_found(request_id));
  return std::move(**request);
}

Result<db::ApprovalRequestPage> ApprovalLogic::list_requests_filtered(
    const std::optional<Uuid>& team_id,
    const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
    std::optional<std::int32_t> page, std::optional<std::int32_t> page_size) const {
  // An absent page or page size is handed on as it is, so the paging defaults are not applied
  // here.
  return approvals_->list_team_requests(team_id, statuses, page, page_size);
}

// --- Events ------------------------------------------------------------------------------------

void ApprovalLogic::publish_approval_request_event(const db::ApprovalRequest& request,
                                                   const Uuid& team_id) const {
  // A failed vote read does not hold back the event: it goes out with an empty vote list, which a
  // receiver cannot tell from a request without votes.
  auto votes = approvals_->list_votes(request.id);
  events_.send(logic::ApprovalRequestEvent{
      .request = request,
      .votes = votes ? std::move(*votes) : std::vector<db::ApprovalVote>{},
      .team_id = team_id,
  });
}

// --- Actor and team lookups --------------------------------------------------------------------

Result<bool> ApprovalLogic::load_user_admin_flag(const Uuid& user_id) const {
  return approvals_->enabled_admin_flag(user_id);
}

Result<bool> ApprovalLogic::user_in_feature_team(const Uuid& feature_id,
                                                 const Uuid& actor_id) const {
  return approvals_->actor_in_feature_team(feature_id, actor_id);
}

// Unwraps in the same two steps as get_request, then keeps just the team id.
Result<Uuid> ApprovalLogic::load_policy_team_id(const Uuid& policy_id) const {
  auto policy = approvals_->get_policy(policy_id);
  if (!policy) return std::unexpected(std::move(policy).error());
  if (!*policy) return fail(ServiceError::not_found(policy_id));
  return (*policy)->team_id;
}

std::string ApprovalLogic::resolve_actor_name(const Uuid& user_id) const {
  auto user = users_.get_by_id(user_id);
  // Trimming serves the blank test alone: a name of spaces gives way to the id's text, but " ops "
  // is returned with its spaces. A read error also falls through to the id, without a log entry.
  if (user && !text::trim(user->username).empty()) return std::move(user->username);
  return user_id.to_string();
}

// Works in two reads, the user and then the role names, and gives a result only when both succeed.
std::optional<ApprovalActorDetails> ApprovalLogic::load_actor_roles(const Uuid& user_id) const {
  auto actor = approvals_->find_actor(user_id);
  if (!actor) {
    log::get(kApprovalPolicyLogTarget)
        ->warn("Failed to load user {} for policy actor: {}", user_id, actor.error());
    return std::nullopt;
  }
  // A user who does not exist is an ordinary answer, so unlike a failed read it is not logged.
  if (!*actor) return std::nullopt;
  auto roles = approvals_->actor_role_names(user_id);
  // If the roles cannot be read the whole answer is dropped, even though the user is known; an
  // empty role list would wrongly describe someone who holds no roles.
  if (!roles) {
    log::get(kApprovalPolicyLogTarget)
        ->warn("Failed to load roles of user {}: {}", user_id, roles.error());
    return std::nullopt;
  }
  return ApprovalActorDetails{.username = std::move((*actor)->username),
                              .is_admin = (*actor)->is_admin,
                              .role_names = std::move(*roles)};
}

}  // namespace quorvel::logic
