// The outcome a posted SAML Response leaves for the browser's continue request, as stored with
// the pending login: {"claims": {...}} when the login may go on with those claims, or
// {"error": "<SSO error code>"} when it failed. The claims carry every member, an absent value
// as null; a reader needs only `subject`, `email_verified` and `raw`.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "logic/identity/oidc/user_claims.hpp"
#include "logic/identity/saml/saml_claims.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::logic {

nlohmann::json pending_claims_outcome(const saml::PendingClaims& claims);

// The code of the error, which carries no detail.
nlohmann::json pending_error_outcome(const SsoLoginError& error);

// The claims, or the stored error code as it was written; none for anything else: not an object
// of exactly one known member, a member of the wrong type, or claims without a text subject, a
// boolean email_verified or an object raw.
using PendingOutcome = std::variant<saml::PendingClaims, std::string>;
std::expected<PendingOutcome, std::monostate> read_pending_outcome(const nlohmann::json& outcome);

// The login transaction's record of stored claims: `subject` becomes `sub`, `raw` the
// `id_token_claims`; the record's other fields stay absent.
OidcUserClaims claims_of_pending(saml::PendingClaims claims);

}  // namespace quorvel::logic
