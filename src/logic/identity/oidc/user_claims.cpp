/*
 * Reads sign-in claims out of JSON and builds the record that the login works on.
 * claims_from_id_token comes first, because the next two steps need its record:
 * userinfo_could_help decides whether a second answer is worth asking for, and
 * merge_userinfo_claims fills gaps from that answer. The record's text fields all pass through
 * text_claim, so blank values count as absent.
 */
#include "logic/identity/oidc/user_claims.hpp"

#include "core/text.hpp"

namespace quorvel::logic {

// The result points into value, so value must outlive it. With {"a.b": 1, "a": {"b": 2}} the name
// "a.b" finds 1; without the first member the walk finds 2.
const nlohmann::json* lookup_claim_path(const nlohmann::json& value, std::string_view name) {
  if (name.empty() || !value.is_object()) return nullptr;
  if (auto whole = value.find(name); whole != value.end()) return &*whole;
  const nlohmann::json* current = &value;
  while (true) {
    const auto dot = name.find('.');
    const auto segment = name.substr(0, dot);
    if (!current->is_object()) return nullptr;
    const auto member = current->find(segment);
    if (member == current->end()) return nullptr;
    current = &*member;
    if (dot == std::string_view::npos) return current;
    name.remove_prefix(dot + 1);
  }
}

std::optional<std::string> text_claim(const nlohmann::json& claims, std::string_view name) {
  if (!claims.is_object()) return std::nullopt;
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_string()) return std::nullopt;
  const auto trimmed = text::trim(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool email_verified_claim(const nlohmann::json& claims) {
  if (!claims.is_object()) return false;
  const auto found = claims.find("email_verified");
  if (found == claims.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  return found->is_string() && text::iequals_ascii(found->get_ref<const std::string&>(), "true");
}

std::expected<OidcUserClaims, std::string> claims_from_id_token(const nlohmann::json& claims) {
  auto sub = text_claim(claims, "sub");
  if (!sub) return std::unexpected("missing sub");
  OidcUserClaims record;
  record.sub = std::move(*sub);
  record.email = text_claim(claims, "email");
  record.email_verified = email_verified_claim(claims);
  record.preferred_username = text_claim(claims, "preferred_username");
  record.given_name = text_claim(claims, "given_name");
  record.family_name = text_claim(claims, "family_name");
  record.name = text_claim(claims, "name");
  record.id_token_claims = claims;
  return record;
}

bool userinfo_could_help(const OidcUserClaims& claims, std::string_view role_sync_mode,
                         std::string_view groups_claim) {
  if (!claims.email) return true;
  if (role_sync_mode == "off" || role_sync_mode == "scim") return false;
  const auto& token = claims.id_token_claims;
  if (const auto names = token.find("_claim_names");
      names != token.end() && names->is_object() && names->contains("groups"))
    return false;
  // A claim that is present but empty, such as "groups": [], counts as supplied, so userinfo is
  // not asked for it.
  return lookup_claim_path(token, groups_claim) == nullptr;
}

std::expected<void, std::string> merge_userinfo_claims(OidcUserClaims& record,
                                                       const nlohmann::json& answer) {
  // An absent sub compares unequal to the record's text, so an answer that is no object is refused
  // here too, before anything is written.
  if (text_claim(answer, "sub") != record.sub)
    return std::unexpected("userinfo sub does not match id_token sub");
  record.userinfo_claims = answer;
  // Address and flag move as a pair, so one source's verification never vouches for the other's
  // address: a token's unverified e-mail stays unverified even if the answer says true.
  if (!record.email) {
    record.email = text_claim(answer, "email");
    record.email_verified = email_verified_claim(answer);
  }
  for (const auto& [name, field] :
       {std::pair{"preferred_username", &record.preferred_username},
        std::pair{"given_name", &record.given_name}, std::pair{"family_name", &record.family_name},
        std::pair{"name", &record.name}}) {
    if (!*field) *field = text_claim(answer, name);
  }
  return {};
}

}  // namespace quorvel::logic
