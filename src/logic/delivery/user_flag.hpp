// The user flag assignment service: authenticates the SDK client that pushes or reads sticky
// user assignments, checks pushed assignments against the client's team, and lists them. Its
// callers (the gRPC methods) turn the error kinds into status codes.
//
// An instance keeps no state besides its two stores, so one serves every thread at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/user_flag_assignment.hpp"

namespace quorvel::logic {

// The longest variant name the store keeps, in characters.
inline constexpr std::size_t kAssignmentVariantMaxChars = 100;

// One assignment as an SDK pushes it, before any check.
struct UserFlagAssignmentInput {
  std::string user_id;
  std::string feature_id;      // a UUID in text form
  std::string environment_id;  // a UUID in text form
  bool assigned = false;
  std::optional<std::string> variant;
};

enum class UserFlagErrorKind {
  Service,           // a store failure, or a client lookup that failed otherwise than not found
  InvalidArgument,   // missing credentials, malformed ids, an over-long variant
  ClientNotFound,    // no SDK client with that id
  Unauthenticated,   // wrong secret
  PermissionDenied,  // disabled client, or a flag or environment outside the client's team
};

class UserFlagError {
 public:
  static UserFlagError service(ServiceError error);
  static UserFlagError invalid_argument(std::string message);
  static UserFlagError client_not_found(const Uuid& client_id);
  static UserFlagError unauthenticated(std::string message);
  static UserFlagError permission_denied(std::string message);

  UserFlagErrorKind kind() const { return kind_; }
  // Valid for the kinds that carry them: the text of InvalidArgument, Unauthenticated and
  // PermissionDenied; the store's error of Service; the id of ClientNotFound.
  const std::string& message() const { return std::get<std::string>(payload_); }
  const ServiceError& service_error() const { return std::get<ServiceError>(payload_); }
  const Uuid& client_id() const { return std::get<Uuid>(payload_); }

  bool operator==(const UserFlagError&) const = default;

 private:
  using Payload = std::variant<std::string, ServiceError, Uuid>;
  UserFlagError(UserFlagErrorKind kind, Payload payload)
      : kind_(kind), payload_(std::move(payload)) {}

  UserFlagErrorKind kind_;
  Payload payload_;
};

template <class T>
using UserFlagResult = std::expected<T, UserFlagError>;

class UserFlagLogic {
 public:
  UserFlagLogic(std::unique_ptr<db::ClientRepository> clients,
                std::unique_ptr<db::UserFlagAssignmentRepository> assignments);

  // The team of the client whose id and secret these are. The id may be written in any UUID
  // form. A disabled client is told so only when its secret matches.
  UserFlagResult<Uuid> authenticate_client(std::string_view client_id,
                                           std::string_view client_secret) const;

  // Stores the assignments for flags and environments of `team_id`, all or none. Inputs without
  // a user, flag or environment are skipped; of several inputs for one (user, flag,
  // environment) the last one's values win, in the place of the first.
  UserFlagResult<void> push_assignments(const Uuid& team_id,
                                        std::vector<UserFlagAssignmentInput> inputs) const;

  // The team's assignments; an absent or empty id filters nothing.
  UserFlagResult<std::vector<db::UserFlagAssignmentRecord>> list_assignments(
      const Uuid& team_id, std::optional<std::string_view> feature_id,
      std::optional<std::string_view> environment_id) const;

  // A service over copies of both stores.
  std::unique_ptr<UserFlagLogic> rebind() const;

 private:
  std::unique_ptr<db::ClientRepository> clients_;
  std::unique_ptr<db::UserFlagAssignmentRepository> assignments_;
};

}  // namespace quorvel::logic
