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

// --- Statements of the SSO sign-in, on the caller's transaction -----------------------------
// Failures come back as the client reported them, except the insert's unique violation.

struct NewUserIdentity {
  Uuid user_id;
  Uuid provider_id;
  std::string subject;
  std::string email;
  Timestamp last_login;
};

// Inserts the identity under a fresh random id; a second identity of one (provider, subject)
// is RecordAlreadyExists "identity".
Result<UserIdentity> insert_user_identity(Executor& executor, const NewUserIdentity& identity);

// Records a sign-in through the identity: its time and the e-mail the provider reported then.
Result<void> record_identity_login(Executor& executor, const Uuid& identity_id,
                                   Timestamp last_login, std::string_view email);

// Whether the user has an identity of this provider.
Result<bool> user_has_provider_identity(Executor& executor, const Uuid& user_id,
                                        const Uuid& provider_id);

// Whether the user has an identity of another provider while role sync is on at either end:
// this provider's mode (`role_sync_mode`) or that provider's is not "off". One account carries
// identities of several providers only while none of them syncs roles.
Result<bool> has_role_syncing_identity_elsewhere(Executor& executor, const Uuid& user_id,
                                                 const Uuid& provider_id,
                                                 std::string_view role_sync_mode);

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
