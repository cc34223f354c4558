// The stored forms of what a SAML identity provider keeps: its settings, the signing
// certificates it is trusted with, and the verified logins waiting for the browser to continue.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// One row of `sso_saml_settings`; a provider has at most one.
struct SamlSettingsRow {
  Uuid provider_id;
  std::string idp_sso_url;
  std::optional<std::string> idp_metadata_url;
  std::string subject_source;
  std::optional<std::string> email_attribute;
  std::optional<std::string> first_name_attribute;
  std::optional<std::string> last_name_attribute;
  bool assume_email_verified = true;
  std::int32_t clock_skew_seconds = 60;  // 0 to 300, held by the table
  bool operator==(const SamlSettingsRow&) const = default;
};

// One trusted identity-provider signing certificate; any of a provider's certificates verifies,
// so that a key rollover needs no downtime.
struct SamlCertificateRow {
  Uuid id;
  Uuid provider_id;
  std::string certificate_pem;
  std::string fingerprint_sha256;  // 64 lower-case hex digits over the DER
  Timestamp not_after;
  std::string source;  // metadata or manual
  Timestamp created_at;
  bool operator==(const SamlCertificateRow&) const = default;
};

// A certificate to store; its id and creation time come from the insert.
struct NewSamlCertificate {
  Uuid provider_id;
  std::string certificate_pem;
  std::string fingerprint_sha256;
  Timestamp not_after;
  std::string source;
  bool operator==(const NewSamlCertificate&) const = default;
};

// A verified response waiting for the browser's continue request. Only the digest of the
// continue value handed to the browser is stored; the outcome stays undecoded here.
struct PendingSamlLoginRow {
  std::string continue_hash;
  Uuid provider_id;
  std::string state_cookie_digest;
  nlohmann::json outcome;
  std::optional<std::string> redirect_path;
  std::optional<std::string> cli_redirect_uri;
  std::optional<std::string> cli_code_challenge;
  Timestamp expires_at;
  bool operator==(const PendingSamlLoginRow&) const = default;
};

}  // namespace quorvel::db
