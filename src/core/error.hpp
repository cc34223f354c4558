// The one failure type of the logic and data layers, and Result<T>.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel {

// Declaration order matters: it is the order the HTTP frame documents.
enum class ErrorKind {
  NotFound,
  DatabaseError,
  RecordAlreadyExists,
  InvalidInput,
  Unauthorized,
  AccountDisabled,
  SelfApprovalNotAllowed,
  SystemClientVoteNotPermitted,
  LastAdminRequired,
  SsoManaged,
  SsoUserNoLocalPassword,
  EnforceSsoRequiresLocalAdmin,
  ScimManaged,
  ScimRequiresLocalAdmin,
  ScimTokenLimit,
  ScimTokenRequired,
  SamlMetadataInvalid,
  SamlCertificateInvalid,
  SamlUnavailable,
  SamlRequiresPublicBaseUrl,
  SamlLastCertificate,
  LiveStageChange,
  FeatureDeleteBlocked,
  EnvironmentDeleteBlocked,
  TeamDeleteBlocked,
  ApprovalPolicyDeleteBlocked,
  StageApprovalPending,
  EncryptionKeyMissing,
  SnapshotKeyActive,
  SnapshotKeyNoneActive,
  SnapshotKeyMissing,
  SnapshotKeyNotFound,
  SnapshotKeyCrypto,
  RelayExists,
  RelayNotFound,
};

std::string_view kind_name(ErrorKind kind);

// True for the kinds that are the server's own failure, answered 500; every other kind refuses
// the request (a 4xx answer) and is no fault of the server, so it is never logged as one.
bool is_server_fault(ErrorKind kind);

// What the database client reported; kept for log lines only, never shown to callers.
struct DatabaseFailure {
  std::string message;
  std::string sqlstate;    // five characters, empty when the failure was not a server error
  std::string constraint;  // the violated constraint's name, when the server named one
  bool operator==(const DatabaseFailure&) const = default;
};

// Why a flag cannot be deleted.
namespace delete_blocker {
struct NotArchived {
  bool operator==(const NotArchived&) const = default;
};
struct ActiveStages {
  std::vector<std::string> environments;
  bool operator==(const ActiveStages&) const = default;
};
struct CodeReferences {
  std::int64_t count = 0;
  std::int64_t repositories = 0;
  bool operator==(const CodeReferences&) const = default;
};
struct RecentEvaluations {
  std::int64_t count = 0;
  std::int64_t days = 0;
  bool operator==(const RecentEvaluations&) const = default;
};
struct Dependents {
  std::vector<std::string> keys;
  bool operator==(const Dependents&) const = default;
};
struct PendingApprovals {
  std::int64_t count = 0;
  bool operator==(const PendingApprovals&) const = default;
};
}  // namespace delete_blocker
using DeleteBlocker =
    std::variant<delete_blocker::NotArchived, delete_blocker::ActiveStages,
                 delete_blocker::CodeReferences, delete_blocker::RecentEvaluations,
                 delete_blocker::Dependents, delete_blocker::PendingApprovals>;

// Why an environment cannot be deleted. `count` may exceed the length of the list beside it,
// which names only some of the obstructing rows.
namespace environment_blocker {
struct Pipelines {
  std::int64_t count = 0;
  std::vector<std::string> names;
  bool operator==(const Pipelines&) const = default;
};
struct FlagStages {
  std::int64_t count = 0;
  std::vector<std::string> keys;
  bool operator==(const FlagStages&) const = default;
};
struct Clients {
  std::int64_t count = 0;
  std::vector<std::string> names;
  bool operator==(const Clients&) const = default;
};
}  // namespace environment_blocker
using EnvironmentDeleteBlocker =
    std::variant<environment_blocker::Pipelines, environment_blocker::FlagStages,
                 environment_blocker::Clients>;

// What a team still owns.
namespace team_blocker {
struct Features {
  std::int64_t count = 0;
  std::vector<std::string> keys;
  bool operator==(const Features&) const = default;
};
struct Environments {
  std::int64_t count = 0;
  std::vector<std::string> names;
  bool operator==(const Environments&) const = default;
};
struct Pipelines {
  std::int64_t count = 0;
  std::vector<std::string> names;
  bool operator==(const Pipelines&) const = default;
};
struct Clients {
  std::int64_t count = 0;
  std::vector<std::string> names;
  bool operator==(const Clients&) const = default;
};
struct SystemClients {
  std::int64_t count = 0;
  std::vector<std::string> names;
  bool operator==(const SystemClients&) const = default;
};
struct Contexts {
  std::int64_t count = 0;
  std::vector<std::string> keys;
  bool operator==(const Contexts&) const = default;
};
struct Metrics {
  std::int64_t count = 0;
  std::vector<std::string> keys;
  bool operator==(const Metrics&) const = default;
};
}  // namespace team_blocker
using TeamDeleteBlocker =
    std::variant<team_blocker::Features, team_blocker::Environments, team_blocker::Pipelines,
                 team_blocker::Clients, team_blocker::SystemClients, team_blocker::Contexts,
                 team_blocker::Metrics>;

namespace policy_blocker {
struct PendingRequests {
  std::int64_t count = 0;
  std::vector<Uuid> ids;
  bool operator==(const PendingRequests&) const = default;
};
}  // namespace policy_blocker
using ApprovalPolicyDeleteBlocker = std::variant<policy_blocker::PendingRequests>;

// Each blocker as a JSON object: `kind` first, then the variant's fields.
nlohmann::ordered_json to_json(const DeleteBlocker& blocker);
nlohmann::ordered_json to_json(const EnvironmentDeleteBlocker& blocker);
nlohmann::ordered_json to_json(const TeamDeleteBlocker& blocker);
nlohmann::ordered_json to_json(const ApprovalPolicyDeleteBlocker& blocker);

class ServiceError {
 public:
  using Payload =
      std::variant<std::monostate, Uuid, std::string, DatabaseFailure, std::vector<std::string>,
                   std::vector<DeleteBlocker>, std::vector<EnvironmentDeleteBlocker>,
                   std::vector<TeamDeleteBlocker>, std::vector<ApprovalPolicyDeleteBlocker>>;

  static ServiceError not_found(Uuid id);
  static ServiceError database(DatabaseFailure failure);
  static ServiceError already_exists(std::string what);
  static ServiceError invalid_input(std::string message);
  static ServiceError unauthorized(std::string reason);
  // The five SAML kinds, which carry a message.
  static ServiceError saml(ErrorKind kind, std::string message);
  static ServiceError live_stage_change(std::vector<std::string> environments);
  static ServiceError feature_delete_blocked(std::vector<DeleteBlocker> blockers);
  static ServiceError environment_delete_blocked(std::vector<EnvironmentDeleteBlocker> blockers);
  static ServiceError team_delete_blocked(std::vector<TeamDeleteBlocker> blockers);
  static ServiceError approval_policy_delete_blocked(
      std::vector<ApprovalPolicyDeleteBlocker> blockers);
  // Kinds without a payload (AccountDisabled, LastAdminRequired, ...).
  explicit ServiceError(ErrorKind kind);

  ErrorKind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  // Payload accessors; each is valid only for the kinds that carry that payload.
  const Uuid& id() const { return std::get<Uuid>(payload_); }
  const std::string& text() const { return std::get<std::string>(payload_); }
  const DatabaseFailure& database_failure() const { return std::get<DatabaseFailure>(payload_); }
  const std::vector<std::string>& environments() const {
    return std::get<std::vector<std::string>>(payload_);
  }

  // The text form, used in log lines, gRPC statuses, stored failure reasons and activity
  // descriptions. It never shows the payload of a database error or of the blocker lists.
  std::string message() const;

  // The debug form for log lines: variant name and payload.
  std::string debug() const;

  friend bool operator==(const ServiceError& a, const ServiceError& b);

 private:
  ServiceError(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, ServiceError>;

// Shorthand for returning a failure: `return fail(ServiceError::invalid_input("..."));`
inline std::unexpected<ServiceError> fail(ServiceError error) {
  return std::unexpected<ServiceError>(std::move(error));
}

}  // namespace quorvel

template <>
struct fmt::formatter<quorvel::ServiceError> : fmt::formatter<std::string_view> {
  auto format(const quorvel::ServiceError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
