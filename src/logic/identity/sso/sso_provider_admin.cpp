/*
 * Reads, creates, updates and deletes SSO providers for the administration and builds the views it
 * shows. The reads work on the pool; the functions ending in _tx work on the caller's transaction
 * and leave the commit to it, so the caller must roll back when one of them fails, or the writes
 * made before the failure could stay. Create and update check the input before their first write,
 * and all three changes put their activity record last, on the same transaction. A client secret
 * is sealed under its provider's id, and the activity records carry neither the secret nor its
 * sealed form.
 */
#include "logic/identity/sso/sso_provider_admin.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "core/log.hpp"
#include "core/time.hpp"
#include "crypto/secret_box.hpp"
#include "database/identity/saml/saml_admin_store.hpp"
#include "database/identity/saml/saml_store.hpp"
#include "database/identity/scim/scim_token.hpp"
#include "database/identity/sso/sso_group_mapping.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/identity/sso/sso_provider_admin.hpp"
#include "database/pool.hpp"
#include "logic/identity/oidc/token_exchange.hpp"
#include "logic/identity/sso/scim_group_tx.hpp"
#include "logic/identity/sso/sso_login.hpp"
#include "logic/identity/sso/sso_provider_tx.hpp"

namespace quorvel::logic {
namespace {

// Used as they stand when a new provider names no scopes. "openid" is the scope that makes an
// authorization request an OpenID Connect one.
const std::vector<std::string> kDefaultScopes = {"openid", "email", "profile"};

// The verb is the whole phrase before the slug: "Created SSO provider" and "corp" give "Created
// SSO provider 'corp'".
std::string quoted_slug(std::string_view verb, std::string_view slug) {
  return fmt::format("{} '{}'", verb, slug);
}

// The provider's view for the administration: OIDC rows with their redirect URI, SAML rows
// read with their settings (none: `missing_settings` decides).
template <class MissingSettings>
Result<std::optional<SsoProviderResponse>> provider_view(db::Executor& executor,
                                                         const db::SsoProvider& provider,
                                                         const ProviderViewBases& bases,
                                                         MissingSettings&& missing_settings) {
  // Any protocol but the exact text "saml" takes this way and costs no further query.
  if (provider.protocol != "saml") {
    return std::optional<SsoProviderResponse>(oidc_provider_view(provider, bases.callback_base));
  }
  auto settings = db::load_saml_settings(executor, provider.id);
  if (!settings) return fail(std::move(settings.error()));
  // The callback supplies the whole result, so each caller decides whether missing settings are a
  // failure or a reduced view. The certificates are not read in that case.
  if (!*settings) return missing_settings(provider);
  auto certificates = db::load_saml_certificates(executor, provider.id);
  if (!certificates) return fail(std::move(certificates.error()));
  return std::optional<SsoProviderResponse>(
      saml_provider_view(provider, **settings, *certificates, bases.saml_base));
}

}  // namespace

SsoProviderResponse oidc_provider_view(const db::SsoProvider& provider,
                                       std::string_view callback_base) {
  auto view = sso_provider_view(provider);
  // Tested again although provider_view has already sorted out "saml": this function can be called
  // directly, and a row of another protocol must not be shown with an OIDC callback.
  if (provider.protocol == "oidc") view.redirect_uri = oidc_callback_url(callback_base, provider.slug);
  return view;
}

Result<SsoProviderResponse> read_sso_provider_view(const std::shared_ptr<db::Pool>& pool,
                                                   const Uuid& id, const ProviderViewBases& bases) {
  auto provider = db::SsoProviderRepository(pool).get_provider(id);
  if (!provider) return fail(std::move(provider.error()));
  // Here a single provider was asked for, so a SAML row without settings is answered as not found;
  // list_sso_provider_views shows such a row instead.
  auto view = provider_view(*pool, *provider, bases, [](const db::SsoProvider& row)
                                -> Result<std::optional<SsoProviderResponse>> {
    return fail(ServiceError::not_found(row.id));
  });
  if (!view) return fail(std::move(view.error()));
  // The inner optional can be dereferenced unchecked: the OIDC and SAML paths fill it, and the
  // callback above returns only a failure.
  return std::move(**view);
}

Result<std::vector<SsoProviderResponse>> list_sso_provider_views(
    const std::shared_ptr<db::Pool>& pool, const ProviderViewBases& bases) {
  auto providers = db::SsoProviderRepository(pool).list_providers();
  if (!providers) return fail(std::move(providers.error()));
  std::vector<SsoProviderResponse> views;
  views.reserve(providers->size());
  for (const auto& provider : *providers) {
    // One incomplete SAML row must not take the whole list away from the administration, so it is
    // logged and shown by its basic view. This callback fills the optional too, which the
    // unchecked dereference below relies on.
    auto view = provider_view(*pool, provider, bases, [](const db::SsoProvider& row)
                                  -> Result<std::optional<SsoProviderResponse>> {
      log::get(kSsoSamlLogTarget)
          ->warn("SAML SSO provider '{}' has no SAML settings; listed without them", row.slug);
      return std::optional<SsoProviderResponse>(sso_provider_view(row));
    });
    // Other failures, such as a failed read of settings or certificates, end the list; a partial
    // one is not returned.
    if (!view) return fail(std::move(view.error()));
    views.push_back(std::move(**view));
  }
  return views;
}

// Hands back database rows and not views. The row type also has client_secret_enc, so a caller
// that publishes the list has to pick its fields.
Result<std::vector<db::SsoProvider>> list_public_sso_providers(
    const std::shared_ptr<db::Pool>& pool) {
  return db::SsoProviderRepository(pool).list_enabled_providers();
}

Result<std::vector<db::SsoGroupMapping>> list_sso_mappings(const std::shared_ptr<db::Pool>& pool,
                                                           const Uuid& provider_id) {
  // The row itself is not used. The lookup makes an unknown id a failure, which would otherwise
  // look like a provider without mappings.
  if (auto provider = db::SsoProviderRepository(pool).get_provider(provider_id); !provider) {
    return fail(std::move(provider.error()));
  }
  return db::SsoGroupMappingRepository(pool).list_provider_mappings(provider_id);
}

Result<db::SsoProvider> read_sso_provider(const std::shared_ptr<db::Pool>& pool, const Uuid& id) {
  return db::SsoProviderRepository(pool).get_provider(id);
}

// The fields are checked one after another and the first failure is returned, so a body with
// several mistakes reports one at a time. Nothing is sent on the transaction before the insert.
Result<db::SsoProvider> create_oidc_provider_tx(db::Executor& tx,
                                                const db::ActivityLogRepository& activities,
                                                const crypto::EncryptionKey* key,
                                                const SsoProviderInput& body,
                                                const ActingUser& actor) {
  // Only an absent field is reported as required. An empty text counts as given and is judged by
  // the field's own rule: an empty slug fails with the pattern message, not with "slug is
  // required".
  const auto required = [](const std::optional<std::string>& given, std::string_view key_name,
                           auto&& rule) -> Result<std::string> {
    if (!given) return fail(ServiceError::invalid_input(fmt::format("{} is required", key_name)));
    return rule(*given);
  };
  auto slug = required(body.slug, "slug", [](const std::string& s) { return validate_sso_slug(s); });
  if (!slug) return fail(std::move(slug.error()));
  auto display_name = required(body.display_name, "displayName",
                               [](const std::string& s) { return validate_display_name(s); });
  if (!display_name) return fail(std::move(display_name.error()));
  auto issuer_url = required(body.issuer_url, "issuerUrl",
                             [](const std::string& s) { return validate_issuer_url(s); });
  if (!issuer_url) return fail(std::move(issuer_url.error()));
  auto client_id = required(body.client_id, "clientId", [](const std::string& s) {
    return validate_required_text("clientId", s);
  });
  if (!client_id) return fail(std::move(client_id.error()));
  // Only an absent list takes the defaults; a list that is given, even an empty one, goes through
  // normalize_scopes.
  auto scopes = body.scopes ? normalize_scopes(*body.scopes) : Result<std::vector<std::string>>(kDefaultScopes);
  if (!scopes) return fail(std::move(scopes.error()));
  auto groups_claim = body.groups_claim ? validate_required_text("groupsClaim", *body.groups_claim)
                                        : Result<std::string>("groups");
  if (!groups_claim) return fail(std::move(groups_claim.error()));
  // An absent list and an empty one mean the same here, unlike in an update, where only a given
  // list counts as a change.
  auto domains = normalize_email_domains(body.allowed_email_domains.value_or(std::vector<std::string>{}));
  if (!domains) return fail(std::move(domains.error()));
  auto mode = body.role_sync_mode ? validate_role_sync_mode(*body.role_sync_mode)
                                  : Result<std::string>("authoritative");
  if (!mode) return fail(std::move(mode.error()));
  // Mode "scim" calls for an active SCIM token of the provider, as update_sso_provider_tx checks,
  // and a provider that is not stored yet has none. It is therefore created under another mode and
  // switched later.
  if (*mode == "scim") return fail(ServiceError(ErrorKind::ScimTokenRequired));

  // An empty secret counts as none, so it needs no key. A null key is acceptable as long as there
  // is nothing to seal.
  const bool has_secret = body.client_secret && !body.client_secret->empty();
  if (has_secret && key == nullptr) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));

  // The id is drawn here so that the secret is sealed under it before the row is written: no
  // row exists before the key has proved that it can seal.
  const Uuid id = Uuid::v4();
  std::optional<std::string> sealed;
  if (has_secret) {
    // The id goes in as associated data, which ties the sealed text to this provider: opening it
    // takes the same id, so it cannot be moved to another row.
    auto sealing = crypto::seal(*key, *body.client_secret, crypto::record_id_associated_data(id));
    if (!sealing) return fail(ServiceError::invalid_input("Failed to encrypt client secret"));
    sealed = std::move(*sealing);
  }
  // Where the body is silent, the provider starts disabled, with provisioning at first login on
  // and linking by email off. start_sso_login refuses a disabled provider, so sign-ins have to be
  // switched on explicitly.
  auto stored = db::insert_sso_provider(
      tx, db::NewSsoProvider{
              .id = id,
              .slug = std::move(*slug),
              .display_name = std::move(*display_name),
              .issuer_url = std::move(*issuer_url),
              .client_id = std::move(*client_id),
              .client_secret_enc = std::move(sealed),
              .scopes = std::move(*scopes),
              .groups_claim = std::move(*groups_claim),
              .allowed_email_domains = std::move(*domains),
              .jit_provisioning = body.jit_provisioning.value_or(true),
              .allow_email_linking = body.allow_email_linking.value_or(false),
              .role_sync_mode = std::move(*mode),
              .enabled = body.enabled.value_or(false),
              .protocol = "oidc",
          });
  if (!stored) return fail(std::move(stored.error()));
  // Taken from the stored row because the checked values were moved into the insert. Of the secret
  // only its presence is recorded.
  nlohmann::json metadata{
      {"provider_id", stored->id.to_string()},
      {"slug", stored->slug},
      {"enabled", stored->enabled},
      {"has_client_secret", stored->client_secret_enc.has_value()},
  };
  // A failed record fails the whole creation even though the row is already inserted; the caller's
  // rollback removes it.
  if (auto written = record_sso_activity(tx, activities, "sso_provider_created", "sso_provider",
                                         stored->id.to_string(),
                                         quoted_slug("Created SSO provider", stored->slug),
                                         std::move(metadata), actor);
      !written) {
    return fail(std::move(written.error()));
  }
  return stored;
}

Result<db::SsoProvider> update_sso_provider_tx(db::Executor& tx,
                                               const db::ActivityLogRepository& activities,
                                               const crypto::EncryptionKey* key,
                                               const Uuid& provider_id,
                                               const SsoProviderInput& body,
                                               const ActingUser& actor) {
  auto fields = validate_provider_fields(body);
  if (!fields) return fail(std::move(fields.error()));
  // The row as it was is kept for three later uses: the switch of mode, the change of issuer and
  // the previous slug in the activity record.
  auto before = db::fetch_sso_provider_by_id(tx, provider_id);
  if (!before) return fail(std::move(before.error()));
  // Only a move from another mode counts. A body that repeats "scim" for a provider already in
  // that mode needs no token and starts no resync; a body without a mode compares unequal and does
  // not count either.
  const bool switching_to_scim = fields->role_sync_mode == "scim" && before->role_sync_mode != "scim";
  if (switching_to_scim) {
    // Checked before any write: without an active token no SCIM client could deliver the groups
    // that grants follow in this mode.
    auto active = db::count_active_scim_tokens(tx, provider_id, now());
    if (!active) return fail(std::move(active.error()));
    if (*active == 0) return fail(ServiceError(ErrorKind::ScimTokenRequired));
  }
  db::SsoProviderChanges changes{.id = provider_id};
  // Three cases: an absent secret leaves the stored one alone, an empty one sets the flag without
  // a value and so clears it, and any other text is sealed under the provider's id. Without the
  // flag, "leave alone" and "clear" would look the same in the changes.
  if (body.client_secret) {
    changes.set_client_secret = true;
    if (!body.client_secret->empty()) {
      if (key == nullptr) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
      auto sealed = crypto::seal(*key, *body.client_secret,
                                 crypto::record_id_associated_data(provider_id));
      if (!sealed) return fail(ServiceError::invalid_input("Failed to encrypt client secret"));
      changes.client_secret_enc = std::move(*sealed);
    }
  }
  // Every field the body gives counts, whether or not its value differs.
  std::vector<std::string> changed_fields;
  // Collects key names only, which go into the activity record, so no new value is written there.
  const auto given = [&changed_fields](bool is_given, std::string_view key_name) {
    if (is_given) changed_fields.emplace_back(key_name);
  };
  given(fields->slug.has_value(), "slug");
  given(fields->display_name.has_value(), "displayName");
  given(fields->issuer_url.has_value(), "issuerUrl");
  given(fields->client_id.has_value(), "clientId");
  // Read from the body, since the secret is handled apart from the checked fields. An empty secret
  // is listed as well, because clearing it is a change.
  given(body.client_secret.has_value(), "clientSecret");
  given(fields->scopes.has_value(), "scopes");
  given(fields->groups_claim.has_value(), "groupsClaim");
  given(fields->allowed_email_domains.has_value(), "allowedEmailDomains");
  given(fields->jit_provisioning.has_value(), "jitProvisioning");
  given(fields->allow_email_linking.has_value(), "allowEmailLinking");
  given(fields->role_sync_mode.has_value(), "roleSyncMode");
  given(fields->enabled.has_value(), "enabled");
  // create_oidc_provider_tx does not read the two link fields; they are taken up here, by an
  // update.
  given(fields->scim_link_claim.has_value(), "scimLinkClaim");
  given(fields->scim_link_attribute.has_value(), "scimLinkAttribute");
  changes.slug = std::move(fields->slug);
  changes.display_name = std::move(fields->display_name);
  changes.issuer_url = std::move(fields->issuer_url);
  changes.client_id = std::move(fields->client_id);
  changes.scopes = std::move(fields->scopes);
  changes.groups_claim = std::move(fields->groups_claim);
  changes.allowed_email_domains = std::move(fields->allowed_email_domains);
  changes.jit_provisioning = fields->jit_provisioning;
  changes.allow_email_linking = fields->allow_email_linking;
  changes.role_sync_mode = std::move(fields->role_sync_mode);
  changes.enabled = fields->enabled;
  changes.scim_link_claim = std::move(fields->scim_link_claim);
  changes.scim_link_attribute = std::move(fields->scim_link_attribute);
  auto updated = db::update_sso_provider_row(tx, changes);
  if (!updated) return fail(std::move(updated.error()));

  // Subjects are the issuer's: under another issuer the same subject is someone else.
  const bool issuer_changed = updated->issuer_url != before->issuer_url;
  std::uint64_t identities_cleared = 0;
  if (issuer_changed) {
    // Runs on the same transaction as the new issuer URL, so once committed, no old subject is
    // left linked under the new issuer. The links are gone for good; changing the URL back does
    // not restore them.
    auto cleared = db::delete_identities_of_provider(tx, provider_id);
    if (!cleared) return fail(std::move(cleared.error()));
    identities_cleared = *cleared;
  }
  if (switching_to_scim) {
    // Must follow the row update and be given the updated row: the resync does nothing unless the
    // provider it receives is in mode "scim", so with the earlier row it would silently skip every
    // user.
    if (auto resynced =
            resync_provider_scim_grants(tx, activities, *updated, "role_sync_mode_changed");
        !resynced) {
      return fail(std::move(resynced.error()));
    }
  }
  // previous_slug is written even when the slug stays the same; the two are then equal. Built this
  // late because the count of cleared identities is known only now.
  nlohmann::json metadata{
      {"provider_id", provider_id.to_string()},
      {"slug", updated->slug},
      {"previous_slug", before->slug},
      {"changed_fields", changed_fields},
      {"issuer_changed", issuer_changed},
      {"identities_cleared", identities_cleared},
  };
  if (auto written = record_sso_activity(tx, activities, "sso_provider_updated", "sso_provider",
                                         provider_id.to_string(),
                                         quoted_slug("Updated SSO provider", updated->slug),
                                         std::move(metadata), actor);
      !written) {
    return fail(std::move(written.error()));
  }
  return updated;
}

Result<void> delete_sso_provider_tx(db::Executor& tx, const db::ActivityLogRepository& activities,
                                    const Uuid& id, const ActingUser& actor) {
  // Read before the delete because the activity record needs the slug, which is gone with the row.
  // An unknown id already fails here, so no record is written for it.
  auto provider = db::fetch_sso_provider_by_id(tx, id);
  if (!provider) return fail(std::move(provider.error()));
  if (auto deleted = db::delete_sso_provider_row(tx, id); !deleted) return deleted;
  nlohmann::json metadata{{"provider_id", id.to_string()}, {"slug", provider->slug}};
  // The record's result is the function's result: if it cannot be written, the deletion counts as
  // failed and the caller has to roll it back.
  return record_sso_activity(tx, activities, "sso_provider_deleted", "sso_provider",
                             id.to_string(), quoted_slug("Deleted SSO provider", provider->slug),
                             std::move(metadata), actor);
}

}  // namespace quorvel::logic
