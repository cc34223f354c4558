// Who calls the SCIM service: the identity provider a SCIM token belongs to. The token is
// looked up by its digest; an admitted caller's token and provider are marked as seen, at most
// once a minute each. A failed request of an admitted caller is kept as the provider's last
// error, for administrators to see.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "logic/identity/scim/scim_error.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

inline constexpr std::string_view kScimRestLogTarget = "cindral_backend::rest::scim";

struct ScimCaller {
  std::string provider_slug;  // names the caller in activity records
  Uuid provider_id;           // every SCIM query of the request is confined to it
  Uuid token_id;
  bool operator==(const ScimCaller&) const = default;
};

// The active token whose digest is that of `token`; none for an unknown, revoked or expired one.
ScimResult<std::optional<db::ScimTokenRow>> find_active_scim_token(db::Executor& executor,
                                                                   std::string_view token,
                                                                   Timestamp now);

// The caller of an active token: its provider read (neither its enabled flag nor its protocol
// matters; a deleted one is 404), then the token's last use and the provider's last request
// touched.
ScimResult<ScimCaller> admit_scim_caller(db::Executor& executor, const db::ScimTokenRow& token,
                                         Timestamp now);

// What a provider's status keeps of a failed request: "<status> <type>: <detail>", or
// "<status>: <detail>" without a type, cut to its first 500 characters; none for a status below
// 400, 401 and 429, which belong to the token rather than to the provider.
std::optional<std::string> scim_provider_error_text(const ScimError& error);

// Stores that text on a pooled connection of its own. A failure to store is logged as a warning
// and otherwise ignored: the request is answered with its own error all the same.
void record_scim_provider_error(const std::shared_ptr<db::Pool>& pool, const Uuid& provider_id,
                                const ScimError& error);

}  // namespace quorvel::logic
