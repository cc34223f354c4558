// Logins in flight between the authorize leg and the identity provider's callback (table
// `sso_login_states`). Only the digest of the state handed to the browser is stored. A row lives
// 600 seconds by the database's clock and is consumed by one DELETE ... RETURNING, so of two
// callbacks carrying the same state exactly one gets the row.
//
// Failures come back as the DatabaseError they are, constraint names untranslated: the callers
// turn every one of them into their own login error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Pool;

// How long a login in flight stays usable; the state cookie lives as long.
inline constexpr std::chrono::seconds kSsoLoginStateLifetime{600};

struct SsoLoginState {
  Uuid id;
  std::string state_hash;  // sha256_hex of the state
  Uuid provider_id;
  std::string nonce;
  std::string pkce_verifier;
  std::optional<std::string> redirect_path;
  Timestamp expires_at;
  Timestamp created_at;
  std::optional<std::string> cli_redirect_uri;
  std::optional<std::string> cli_code_challenge;
  std::optional<std::string> saml_request_id;  // absent on OIDC logins
  bool operator==(const SsoLoginState&) const = default;
};

// The expiry is not the caller's: the insert sets it from the database's clock, the same clock
// the consumption compares it with, so a server whose clock runs apart from the database's can
// neither shorten nor stretch a login.
struct NewSsoLoginState {
  std::string state_hash;
  Uuid provider_id;
  std::string nonce;
  std::string pkce_verifier;
  std::optional<std::string> redirect_path;
  std::optional<std::string> cli_redirect_uri;
  std::optional<std::string> cli_code_challenge;
  std::optional<std::string> saml_request_id;
};

class SsoLoginStateRepository {
 public:
  explicit SsoLoginStateRepository(std::shared_ptr<Pool> pool);

  // Stores the login under a fresh random id, expiring 600 seconds from the database's now.
  Result<SsoLoginState> insert_state(NewSsoLoginState state) const;

  // Deletes and returns the unexpired login with this digest; nothing when it is unknown,
  // expired or already consumed.
  Result<std::optional<SsoLoginState>> consume_state(std::string_view state_hash) const;

  // Deletes every login whose expiry is at or before the database's now; answers how many.
  Result<std::uint64_t> purge_expired_states() const;

  // How many logins the table holds, expired ones not yet purged included, counted no further
  // than `limit`: the cost stays bounded however full the table is.
  Result<std::uint64_t> count_states_up_to(std::uint64_t limit) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
