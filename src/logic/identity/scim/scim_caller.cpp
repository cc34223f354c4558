/*
 * Resolves a presented SCIM token to its stored row, turns that row into the provider calling, and
 * keeps the text of a provider's failed request. The lookup has to come first, since admission
 * takes the row it finds and not the raw token. Both run on the executor they are given and pass
 * store failures through map_scim_service_error. Recording an error needs just the provider id,
 * works on the pool and reports nothing back.
 */
#include "logic/identity/scim/scim_caller.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/hash.hpp"
#include "database/identity/scim/scim_provider_status.hpp"
#include "database/identity/scim/scim_token.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

constexpr std::size_t kLongestProviderError = 500;

}  // namespace

ScimResult<std::optional<db::ScimTokenRow>> find_active_scim_token(db::Executor& executor,
                                                                   std::string_view token,
                                                                   Timestamp now) {
  // Only the SHA-256 hex digest of the token goes to the store; the token text itself is not part
  // of the query.
  auto row = db::find_scim_token_by_hash(executor, crypto::sha256_hex(token), now);
  if (!row) return std::unexpected(map_scim_service_error(std::move(row.error())));
  // No match is a success holding an empty optional, so a caller has to check both the result and
  // the optional inside it.
  return std::move(*row);
}

ScimResult<ScimCaller> admit_scim_caller(db::Executor& executor, const db::ScimTokenRow& token,
                                         Timestamp now) {
  // The provider is read before anything is touched, so a token whose provider is gone ends in an
  // error without being marked as used.
  auto provider = db::fetch_sso_provider_by_id(executor, token.provider_id);
  if (!provider) return std::unexpected(map_scim_service_error(std::move(provider.error())));
  if (auto touched = db::touch_scim_token_used(executor, token.id, now); !touched) {
    return std::unexpected(map_scim_service_error(std::move(touched.error())));
  }
  if (auto touched = db::touch_scim_provider_request(executor, provider->id, now); !touched) {
    return std::unexpected(map_scim_service_error(std::move(touched.error())));
  }
  return ScimCaller{.provider_slug = provider->slug,
                    .provider_id = provider->id,
                    .token_id = token.id};
}

std::optional<std::string> scim_provider_error_text(const ScimError& error) {
  if (error.status < 400 || error.status == 401 || error.status == 429) return std::nullopt;
  const std::string text =
      error.scim_type ? fmt::format("{} {}: {}", error.status, *error.scim_type, error.detail)
                      : fmt::format("{}: {}", error.status, error.detail);
  // The cut is made on the finished text, so the status and the type count towards the limit as
  // well as the detail.
  return std::string(text::first_chars(text, kLongestProviderError));
}

void record_scim_provider_error(const std::shared_ptr<db::Pool>& pool, const Uuid& provider_id,
                                const ScimError& error) {
  const auto text = scim_provider_error_text(error);
  if (!text) return;
  // The time stored is the moment of recording, read from the clock here, as the function takes no
  // time from its caller.
  auto stored = db::upsert_scim_provider_error(*pool, provider_id, now(), *text);
  if (!stored) {
    log::get(kScimRestLogTarget)
        ->warn("Failed to record SCIM error of provider {}: {}", provider_id.to_string(),
               stored.error().message());
  }
}

}  // namespace quorvel::logic
