/*
 * Writes and reads the JSON kept between the posted Response and the browser's continue request.
 * Two builders each make an object with a single member, the reader takes it apart again and
 * refuses other shapes, and a last step turns the claims into the login transaction's record. A
 * member renamed in a builder must be renamed in the reader too, or stored outcomes become
 * unreadable.
 */
#include "logic/identity/saml/pending_login.hpp"

#include <optional>

namespace quorvel::logic {
namespace {

nlohmann::json pending_optional(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Absent and null are none; a string is the value; anything else makes the claims unreadable.
std::expected<std::optional<std::string>, std::monostate> pending_read_optional(
    const nlohmann::json& claims, const char* name) {
  // The outer result tells whether the member was readable, the inner optional whether it holds a
  // value: null gives an empty optional, the number 5 an error.
  const auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::monostate{});
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

nlohmann::json pending_claims_outcome(const saml::PendingClaims& claims) {
  // The braces become JSON objects because each inner list is a pair starting with a string; an
  // entry of another shape would turn its level into an array.
  return {{"claims",
           {{"subject", claims.subject},
            {"email", pending_optional(claims.email)},
            {"email_verified", claims.email_verified},
            {"given_name", pending_optional(claims.given_name)},
            {"family_name", pending_optional(claims.family_name)},
            {"name", pending_optional(claims.name)},
            {"raw", claims.raw}}}};
}

nlohmann::json pending_error_outcome(const SsoLoginError& error) {
  return {{"error", std::string(sso_error_code(error))}};
}

std::expected<PendingOutcome, std::monostate> read_pending_outcome(const nlohmann::json& outcome) {
  const auto unreadable = std::unexpected(std::monostate{});
  // The size test refuses an object holding both `error` and `claims`, so neither can win over the
  // other.
  if (!outcome.is_object() || outcome.size() != 1) return unreadable;
  if (const auto error = outcome.find("error"); error != outcome.end()) {
    if (!error->is_string()) return unreadable;
    return PendingOutcome{error->get<std::string>()};
  }
  const auto found = outcome.find("claims");
  if (found == outcome.end() || !found->is_object()) return unreadable;
  const auto& claims = *found;
  const auto subject = claims.find("subject");
  const auto verified = claims.find("email_verified");
  const auto raw = claims.find("raw");
  // Each end test stands before the type test on the same iterator, and the type tests before the
  // get calls below, which would throw on a wrong type.
  if (subject == claims.end() || !subject->is_string() || verified == claims.end() ||
      !verified->is_boolean() || raw == claims.end() || !raw->is_object())
    return unreadable;
  auto email = pending_read_optional(claims, "email");
  auto given = pending_read_optional(claims, "given_name");
  auto family = pending_read_optional(claims, "family_name");
  auto name = pending_read_optional(claims, "name");
  if (!email || !given || !family || !name) return unreadable;
  return PendingOutcome{saml::PendingClaims{
      .subject = subject->get<std::string>(),
      .email = std::move(*email),
      .email_verified = verified->get<bool>(),
      .given_name = std::move(*given),
      .family_name = std::move(*family),
      .name = std::move(*name),
      .raw = *raw,
  }};
}

OidcUserClaims claims_of_pending(saml::PendingClaims claims) {
  OidcUserClaims record;
  record.sub = std::move(claims.subject);
  record.email = std::move(claims.email);
  record.email_verified = claims.email_verified;
  record.given_name = std::move(claims.given_name);
  record.family_name = std::move(claims.family_name);
  record.name = std::move(claims.name);
  record.id_token_claims = std::move(claims.raw);
  return record;
}

}  // namespace quorvel::logic
