// The words in which access decisions are taken and audited: who acts, which action on which
// kind of resource, and how a decision and its outcome are told. The labels below are written
// into the activity log, so they are part of the audit trail and must never change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace quorvel::logic {

enum class ActorKind { Anonymous, User, SystemClient };

std::string_view label(ActorKind kind);

// The caller as the policy engine sees it. Role names and the admin flag mean something for
// users only; a system client is never treated as an admin, whatever it carries.
struct PolicyActor {
  std::vector<std::string> role_names;  // for the records; rules ask for roles by id
  std::vector<Uuid> role_ids;
  std::optional<std::string> name;  // user name or system-client name
  std::optional<Uuid> actor_id;     // user id or system-client id
  bool admin = false;
  ActorKind kind = ActorKind::Anonymous;

  bool operator==(const PolicyActor&) const = default;
};

enum class PolicyAction {
  CreateAdmin,
  ManageUsers,
  AssignRoles,
  ManageRoles,
  UpdateTeamResource,
  WriteTeamResource,
  ActInTeam,
  CreateTeam,
  ManageSystemClients,
  ManageJiraIntegrations,
  ManageSso,
  ManageEdge,
  ReadAudit,
  ManageCodeReferences,
  DeleteFeature,
  DeleteTeam,
};

std::string_view label(PolicyAction action);

// The kind only labels the record and picks the query that finds the resource's team; the
// decision itself depends on the action alone.
enum class ResourceKind {
  Admin,
  User,
  Role,
  Client,
  Context,
  Environment,
  Pipeline,
  Feature,
  Team,
  Stage,
  Criteria,
  RuleGroup,
  CanaryGate,
  ApprovalPolicy,
  FreezeWindow,
  ScheduledChange,
  Metric,
  RolloutTemplate,
  SystemClient,
  SystemClientToken,
  JiraIntegration,
  Sso,
  Edge,
  Notification,
  JwtSecret,
  AiSettings,
  ExternalLink,
  DeviceLogin,
  ApprovalRequest,
  Activity,
  Audit,
  CodeReference,
};

std::string_view label(ResourceKind kind);

// Why a decision came out as it did. Each reason fixes whether the decision allows and whether
// the caller has to authenticate (again) to get anywhere, so a decision cannot say "allowed"
// with a deny reason.
enum class PolicyReason {
  AdminAccessGranted,
  BootstrapAdminCreationAllowed,
  TeamMembershipVerified,
  SystemClientTeamVerified,
  AuthenticationRequired,
  ActorIdMissing,
  UserSessionRequired,
  AdminAccessRequired,
  TeamMembershipRequired,
  TeamAdminRoleRequired,
  TeamScopeNotResolved,
  SystemClientTeamMismatch,
  SystemClientUpdatesNotPermitted,
  SystemClientManagementNotPermitted,
  JiraIntegrationManagementNotPermitted,
  CodeReferenceManagementNotPermitted,
  FeatureDeleteNotPermitted,
};

// The reason code as written into records and deny answers ("admin_access_granted", ...).
std::string_view label(PolicyReason reason);

struct PolicyRequest {
  std::optional<PolicyActor> actor;  // none: nobody is authenticated
  std::optional<Uuid> resource_id;
  std::optional<Uuid> team_id;
  PolicyAction action = PolicyAction::ActInTeam;
  ResourceKind resource_kind = ResourceKind::Team;

  bool operator==(const PolicyRequest&) const = default;
};

struct PolicyDecision {
  bool allowed = false;
  PolicyReason reason = PolicyReason::AuthenticationRequired;
  bool authentication_required = false;

  // The decision a reason stands for.
  static PolicyDecision because(PolicyReason reason);

  bool operator==(const PolicyDecision&) const = default;
};

// What every entry point of the policy engine answers.
class PolicyOutcome {
 public:
  struct Allowed {
    bool operator==(const Allowed&) const = default;
  };
  // A deny that only authentication can lift; it says nothing more.
  struct Unauthenticated {
    bool operator==(const Unauthenticated&) const = default;
  };
  struct Denied {
    std::string reason;  // the reason code
    bool operator==(const Denied&) const = default;
  };
  // The decision could not be taken because a query failed.
  struct Failed {
    ServiceError error;
    bool operator==(const Failed&) const = default;
  };
  using Value = std::variant<Allowed, Unauthenticated, Denied, Failed>;

  explicit PolicyOutcome(Value value) : value_(std::move(value)) {}

  static PolicyOutcome allowed() { return PolicyOutcome(Allowed{}); }
  static PolicyOutcome unauthenticated() { return PolicyOutcome(Unauthenticated{}); }
  static PolicyOutcome denied(std::string reason) {
    return PolicyOutcome(Denied{std::move(reason)});
  }
  static PolicyOutcome failed(ServiceError error) {
    return PolicyOutcome(Failed{std::move(error)});
  }
  // Allowed, Unauthenticated when the deny requires authentication, Denied otherwise.
  static PolicyOutcome from(const PolicyDecision& decision);

  bool is_allowed() const { return std::holds_alternative<Allowed>(value_); }
  const Value& value() const { return value_; }

  friend bool operator==(const PolicyOutcome&, const PolicyOutcome&) = default;

 private:
  Value value_;
};

}  // namespace quorvel::logic
