/*
 * Opens a SAML provider for a change on the caller's transaction: the provider row settles the
 * protocol first, then the settings row is locked, and only then are the settings read. Each step
 * hands a failure up as it came. None of them commits or rolls back, so the caller ends the
 * transaction and holds the lock until then.
 */
#include "logic/identity/saml/saml_provider_tx.hpp"

#include "database/identity/saml/saml_admin_store.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "logic/identity/sso/sso_provider_tx.hpp"

namespace quorvel::logic {

Result<db::SsoProvider> load_saml_provider(db::Executor& tx, const Uuid& provider_id) {
  auto provider = db::fetch_sso_provider_by_id(tx, provider_id);
  if (!provider) return provider;
  // Compared letter for letter, so a stored "SAML" is refused as well.
  if (provider->protocol != "saml") {
    return fail(ServiceError::invalid_input(std::string(kNotSamlProvider)));
  }
  return provider;
}

Result<void> lock_saml_settings(db::Executor& tx, const Uuid& provider_id) {
  auto locked = db::select_saml_settings_for_update(tx, provider_id);
  if (!locked) return fail(std::move(locked.error()));
  // The outer result tells whether the query ran, the inner value whether there was a row to lock;
  // without a row nothing is held.
  if (!*locked) return fail(ServiceError::not_found(provider_id));
  return {};
}

Result<db::SamlSettingsRow> lock_and_load_saml_settings(db::Executor& tx,
                                                        const Uuid& provider_id) {
  if (auto locked = lock_saml_settings(tx, provider_id); !locked) {
    return fail(std::move(locked.error()));
  }
  // Must follow the lock: settings read earlier could predate another transaction's commit, and
  // writing them back would undo it.
  auto settings = db::load_saml_settings_in_tx(tx, provider_id);
  if (!settings) return fail(std::move(settings.error()));
  if (!*settings) return fail(ServiceError::not_found(provider_id));
  return std::move(**settings);
}

Result<SamlProviderConfig> require_saml_provider(db::Executor& tx, const Uuid& provider_id) {
  auto provider = load_saml_provider(tx, provider_id);
  if (!provider) return fail(std::move(provider.error()));
  auto settings = lock_and_load_saml_settings(tx, provider_id);
  if (!settings) return fail(std::move(settings.error()));
  // The provider half was read before the lock was granted, the settings half after it.
  return SamlProviderConfig{.provider = std::move(*provider), .settings = std::move(*settings)};
}

Result<void> record_saml_provider_activity(db::Executor& tx,
                                           const db::ActivityLogRepository& activities,
                                           const Uuid& provider_id,
                                           const std::optional<ActingUser>& actor,
                                           std::string_view activity_type,
                                           std::string description, nlohmann::json metadata) {
  return record_sso_activity(tx, activities, activity_type, "sso_provider",
                             provider_id.to_string(), std::move(description),
                             std::move(metadata), actor);
}

}  // namespace quorvel::logic
