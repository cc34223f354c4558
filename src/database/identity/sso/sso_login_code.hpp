// One-time login codes (table `sso_login_codes`): a finished SSO sign-in hands the web UI or the
// command-line tool a code, never tokens, and the code is traded once for a session. Only the
// digest of the code is stored. A code lives 60 seconds by the database's clock and is consumed
// by one conditional UPDATE, so of two exchanges of the same code exactly one gets the row.
//
// Failures come back as the DatabaseError they are, constraint names untranslated: a repeated
// digest or an unknown user or provider is no input a caller could have got wrong.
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
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

// How long a code may be exchanged after the sign-in that issued it.
inline constexpr std::chrono::seconds kSsoLoginCodeLifetime{60};

struct SsoLoginCode {
  Uuid id;
  std::string code_hash;  // sha256_hex of the code
  Uuid user_id;
  Uuid provider_id;
  Timestamp expires_at;
  std::optional<Timestamp> used_at;
  Timestamp created_at;
  std::optional<std::string> code_challenge;  // S256 challenge of a command-line login
  bool operator==(const SsoLoginCode&) const = default;
};

// The expiry is not the caller's: the insert sets it from the database's clock, the clock that
// the consumption compares it with, so a server whose clock runs apart from the database's can
// neither shorten nor stretch the code's minute. A new code never carries a challenge.
struct NewSsoLoginCode {
  std::string code_hash;
  Uuid user_id;
  Uuid provider_id;
};

// Stores the code under a fresh random id on the caller's connection or transaction, expiring
// 60 seconds from the database's now; inside a transaction it becomes visible with its commit.
Result<SsoLoginCode> insert_login_code(Executor& executor, const NewSsoLoginCode& code);

// Binds the command-line tool's PKCE challenge to the code with this digest. A digest that
// names no row changes nothing and is no failure.
Result<void> set_login_code_challenge(Executor& executor, std::string_view code_hash,
                                      std::string_view challenge);

class SsoLoginCodeRepository {
 public:
  explicit SsoLoginCodeRepository(std::shared_ptr<Pool> pool);

  Result<SsoLoginCode> insert_code(const NewSsoLoginCode& code) const;

  // Marks the unused, unexpired code with this digest used and returns it; nothing when it is
  // unknown, already used or expired (strictly before `expires_at` is valid). The row stays.
  Result<std::optional<SsoLoginCode>> consume_code(std::string_view code_hash) const;

  // Deletes the codes, used or not, whose expiry lies more than a day in the past; answers how
  // many.
  Result<std::uint64_t> purge_expired_codes() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
