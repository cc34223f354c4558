// The access policy engine: decides whether a caller may take an action, as a rule within one
// team, and writes its decisions into the activity log as `policy_allow` / `policy_deny` rows.
//
// There is no policy table. A decision is computed from the caller (kind, id, admin flag, role
// names) and at most one existence query (bootstrap admin, team membership or system-client
// team). The entry points below borrow pooled connections for their queries and hand their
// record to the pool's write-behind writer (logic/access/write_behind.hpp), which stores it in its next
// batch; without one they write it with `ActivityLogRepository::log_activity`, a statement of
// its own. Either way the record is never part of the caller's transaction: a caller that rolls
// back still leaves the policy record. So a caller must hold no
// pooled connection of its own while calling them. A handler that has a transaction open
// decides with `decide_policy` on that transaction and calls `record_policy_decision` once the
// transaction has ended.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "logic/access/path_classification.hpp"
#include "logic/access/policy_vocabulary.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

inline constexpr std::string_view kPolicyLogTarget = "cindral_backend::logic::policy";

// Who was denied what where: (actor, action, scope). The scope is a team id, a resource id,
// "-" for none or "*" for the overflow key.
struct ThrottleKey {
  std::string actor;
  std::string action;
  std::string scope;

  auto operator<=>(const ThrottleKey&) const = default;
};

// Keeps repeated denies from flooding the activity log: a key is admitted at most once per
// window, and at most kCapacity keys are tracked before a coarser overflow key takes over.
class PolicyDenyThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kCapacity = 10000;

  // Whether a record for `key` may be written now. Without an overflow key a full throttle
  // admits nothing new.
  bool admit(const ThrottleKey& key, const std::optional<ThrottleKey>& overflow = std::nullopt);
  // The same at a given instant of the monotonic clock.
  bool admit_at(Clock::time_point now, const ThrottleKey& key,
                const std::optional<ThrottleKey>& overflow = std::nullopt);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<ThrottleKey, Clock::time_point> admitted_;
};

// The process-wide throttles of `evaluate_policy` and of `record_handler_deny`.
PolicyDenyThrottle& evaluate_deny_throttle();
PolicyDenyThrottle& handler_deny_throttle();

// The existence questions a decision asks, answered from memory (logic/delivery/credential_cache.hpp).
// Deciders given none ask them on their executor; a decision inside a transaction must, to see
// that transaction's own writes.
class PolicyLookups {
 public:
  virtual ~PolicyLookups() = default;
  virtual Result<bool> is_team_member(const Uuid& user_id, const Uuid& team_id) const = 0;
  virtual Result<bool> is_system_client_of_team(const Uuid& client_id,
                                                const Uuid& team_id) const = 0;
  // Whether `id` names a system client (every system client also has a user row).
  virtual Result<bool> is_system_client(const Uuid& id) const = 0;
};

// --- Decision procedure. A failed query is a DatabaseError; nothing is logged or recorded. ---

Result<PolicyDecision> decide_policy(db::Executor& executor, const PolicyRequest& request,
                                     const PolicyLookups* lookups = nullptr);

// The team-admin rule: users only (others are denied `non_user_reason`), admins always, else a
// "team admin" role and membership of the request's team.
Result<PolicyDecision> decide_team_scope(db::Executor& executor, const PolicyRequest& request,
                                         PolicyReason non_user_reason,
                                         const PolicyLookups* lookups = nullptr);

// A system client acts only in the team it belongs to.
Result<PolicyDecision> check_system_client_team(db::Executor& executor,
                                                const PolicyRequest& request,
                                                const PolicyLookups* lookups = nullptr);

Result<bool> check_team_membership(db::Executor& executor, const Uuid& user_id,
                                   const Uuid& team_id);

// Writes one `policy_allow` / `policy_deny` row on a connection of its own. A failed write is
// logged and otherwise ignored: it never changes the decision.
void record_policy_decision(const std::shared_ptr<db::Pool>& pool, const PolicyRequest& request,
                            const PolicyDecision& decision);

// --- Entry points. `Failed` carries the query error; then nothing has been recorded. ---

// For read handlers: `action` on `resource_kind` in `team_id`. Allows are not recorded;
// denies are, at most once a minute per actor, action, kind and team.
// `lookups` answers the membership and system-client questions without the pool.
PolicyOutcome evaluate_policy(const std::shared_ptr<db::Pool>& pool,
                              const std::optional<PolicyActor>& actor,
                              const std::optional<Uuid>& team_id, PolicyAction action,
                              ResourceKind resource_kind, const PolicyLookups* lookups = nullptr);

// `update_team_resource` on the feature `feature_id` of `team_id`. Every decision is recorded.
PolicyOutcome authorize_team_action(const std::shared_ptr<db::Pool>& pool,
                                    const std::optional<PolicyActor>& actor, const Uuid& feature_id,
                                    const Uuid& team_id);

// `action` on the resource `resource_id`, in the team that owns it (none when the row is
// missing). Every decision is recorded.
PolicyOutcome authorize_resource_action(const std::shared_ptr<db::Pool>& pool,
                                        const std::optional<PolicyActor>& actor,
                                        const Uuid& resource_id, PolicyAction action,
                                        ResourceKind resource_kind);

// The authentication guard's step for a request it lets through (an anonymous caller is an
// actor of kind Anonymous). A request the classification does not cover is Allowed with no
// query and no record; every other decision is recorded.
PolicyOutcome enforce_request_policy(const std::shared_ptr<db::Pool>& pool,
                                     const PolicyActor& actor, std::string_view method,
                                     std::string_view path,
                                     const PolicyLookups* lookups = nullptr);
// The same for a request whose path the caller has classified already
// (`classify_request_policy(method, path).classification`).
PolicyOutcome enforce_request_policy(const std::shared_ptr<db::Pool>& pool,
                                     const PolicyActor& actor,
                                     const std::optional<PathClassification>& classified,
                                     std::string_view path,
                                     const PolicyLookups* lookups = nullptr);

// Audits a refusal a handler made by a check of its own, in the form of a policy deny. At most
// one record a minute per actor, action label and resource.
void record_handler_deny(const std::shared_ptr<db::Pool>& pool, std::string_view action_label,
                         std::string_view reason, const std::optional<PolicyActor>& actor,
                         ResourceKind resource_kind, const std::optional<Uuid>& resource_id,
                         const std::optional<Uuid>& team_id);

}  // namespace quorvel::logic
