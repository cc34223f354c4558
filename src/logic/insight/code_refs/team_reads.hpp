// What a team's scanners uploaded: the scanned repositories with their branch scans, and the
// keys of the team's recently deleted flags that scanners keep searching for. Reads only; the
// caller checks access for the team first.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "logic/insight/code_refs/repository_summary.hpp"

namespace quorvel::logic {

inline constexpr std::int64_t kDeletedKeysDefaultDays = 90;
inline constexpr std::int64_t kDeletedKeysMostDays = 365;

// The deleted-key window in days: 90 when absent, otherwise 1 to 365.
Result<std::int32_t> deleted_keys_days(std::optional<std::int64_t> days);

// Every repository of the team by name, each judged against the one `cutoff`.
Result<std::vector<CodeRefRepositoryResponse>> list_repository_summaries(
    const db::CodeRefRepository& store, const Uuid& team_id, Timestamp cutoff);

// The keys of flags of the team deleted within `days` days that no current flag uses again,
// by key, each with its latest deletion.
Result<std::vector<db::DeletedFeatureKey>> list_deleted_keys(const db::CodeRefRepository& store,
                                                             const Uuid& team_id,
                                                             std::int32_t days);

nlohmann::ordered_json repository_summaries_json(
    const std::vector<CodeRefRepositoryResponse>& summaries);
nlohmann::ordered_json deleted_keys_json(const std::vector<db::DeletedFeatureKey>& keys);

}  // namespace quorvel::logic
