// The per-provider record of SCIM traffic that administrators see (table
// `scim_provider_status`): when the provider last called and what its last failure was.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"

namespace quorvel::db {

// Nothing while the provider has never called and no failure was recorded.
Result<std::optional<ScimProviderStatusRow>> read_scim_provider_status(Executor& executor,
                                                                       const Uuid& provider_id);

// Records a request at `now`: creates the row on the first one, and otherwise writes only when
// the stored time is missing or more than 60 seconds older, so a busy provider costs one write a
// minute and concurrent touches never move the time backwards.
Result<void> touch_scim_provider_request(Executor& executor, const Uuid& provider_id,
                                         Timestamp now);

// Stores the provider's last failed request, overwriting the one before; the request time stays.
Result<void> upsert_scim_provider_error(Executor& executor, const Uuid& provider_id, Timestamp now,
                                        std::string_view text);

}  // namespace quorvel::db
