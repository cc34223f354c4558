// Identities of users at SSO identity providers (table `user_identities`): one row per
// (provider, subject), linking the subject an OIDC or SAML provider reports to a local user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

struct UserIdentity {
  Uuid id;
  Uuid user_id;
  Uuid provider_id;
  std::string subject;
  std::optional<std::string> email;  // as the provider reported it
  std::optional<Timestamp> last_login;
  Timestamp created_at;
  bool operator==(const UserIdentity&) const = default;
};

// An identity with its provider's slug, for display.
struct UserIdentitySummary {
  Uuid user_id;
  std::string provider_slug;
  std::string subject;
  std::optional<std::string> email;
  std::optional<Timestamp> last_login;
  bool operator==(const UserIdentitySummary&) const = default;
};

// The error conversion of every statement on `user_identities`: a unique violation (SQLSTATE
// 23505, whatever the constraint) is RecordAlreadyExists "identity"; any other database failure
// is returned as it is. Logs nothing.
ServiceError map_identity_error(ServiceError failure);

// The identity of this subject at this provider on the caller's connection or transaction;
// nothing when there is none. The subject matches exactly, letter case included.
Result<std::optional<UserIdentity>> find_identity_by_provider_subject(Executor& executor,
                                                                      const Uuid& provider_id,
                                                                      std::string_view subject);

class UserIdentityRepository {
 public:
  explicit UserIdentityRepository(std::shared_ptr<Pool> pool);

  Result<std::optional<UserIdentity>> find_by_provider_subject(const Uuid& provider_id,
                                                               std::string_view subject) const;
  // By provider slug, then subject.
  Result<std::vector<UserIdentitySummary>> identities_of_user(const Uuid& user_id) const;
  // All the given users' identities in one statement, by user id, provider slug, subject.
  Result<std::vector<UserIdentitySummary>> identities_of_users(std::vector<Uuid> user_ids) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
