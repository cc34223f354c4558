// What the SAML sign-in tests share: the application with a chosen public base URL, and SAML
// providers written straight into the tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "support/test_app.hpp"
#include "support/url_query.hpp"

namespace quorvel::testing::saml_login_fixture {

// Sets up what a SAML sign-in test starts from. saml_options prepares the configuration a TestApp
// is built with; add_provider then writes a ProviderSpec through that running app, as one row in
// sso_providers and, when it has a sign-on URL, one in sso_saml_settings. The returned id ties the
// two rows together.
inline constexpr std::string_view kUi = "https://ui.example.com";
inline constexpr std::string_view kPublicBase = "https://quorvel.example.com";
inline constexpr std::string_view kIdpEntity = "https://idp.example.com/entity";
inline constexpr std::string_view kSpEntity = "https://sp.example.com/metadata";

inline TestAppOptions saml_options(std::optional<std::string> public_base) {
  TestAppOptions options;
  // Captures public_base by value, because the callback is kept in the returned options and
  // outlives this call.
  options.configure = [public_base](config::Config& config) {
    config.allowed_origin = std::string(kUi);
    config.public_base_url = public_base;
  };
  return options;
}

// Doubles single quotes and adds the outer pair: o'neil becomes 'o''neil'.
inline std::string sql_text(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Tests fill this with designated initialisers, which C++ accepts only in declaration order, so
// moving a field breaks callers such as {.slug = "off", .enabled = false, .sso_url =
// std::nullopt}.
struct ProviderSpec {
  std::string slug;
  std::string protocol = "saml";
  bool enabled = true;
  std::string sp_entity = std::string(kSpEntity);
  std::string idp_entity = std::string(kIdpEntity);
  // The settings row, unless none: its single sign-on URL.
  std::optional<std::string> sso_url = "https://idp.example.com/sso";
  std::string subject_source = "name_id";
  int clock_skew_seconds = 60;
};

// The provider's id.
inline std::string add_provider(TestApp& app, const ProviderSpec& spec) {
  const std::string id = Uuid::v4().to_string();
  app.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, enabled, "
              "protocol) VALUES ('" + id + "', " + sql_text(spec.slug) + ", " +
              sql_text(spec.slug) + ", " + sql_text(spec.idp_entity) + ", " +
              sql_text(spec.sp_entity) + ", " + (spec.enabled ? "TRUE" : "FALSE") + ", '" +
              spec.protocol + "')");
  // Without a sign-on URL there is no settings row, and subject_source and clock_skew_seconds go
  // unused.
  if (spec.sso_url)
    app.execute("INSERT INTO sso_saml_settings (provider_id, idp_sso_url, subject_source, "
                "clock_skew_seconds) VALUES ('" + id + "', " + sql_text(*spec.sso_url) + ", " +
                sql_text(spec.subject_source) + ", " + std::to_string(spec.clock_skew_seconds) +
                ")");
  return id;
}

}  // namespace quorvel::testing::saml_login_fixture
