/*
 * Reads a team's scanned repositories and its recently deleted flag keys from the store, and
 * writes both as JSON. The reads pass the store's error on unchanged; the JSON functions work from
 * the results alone. list_deleted_keys does not check its window, so the caller gets the day count
 * from deleted_keys_days first.
 */
#include "logic/insight/code_refs/team_reads.hpp"

#include <fmt/format.h>

#include <utility>

namespace quorvel::logic {

Result<std::int32_t> deleted_keys_days(std::optional<std::int64_t> days) {
  // The range is checked in 64 bits before narrowing. Cast first, 4294967297 would become 1 and
  // pass; here it is refused.
  const std::int64_t value = days.value_or(kDeletedKeysDefaultDays);
  if (value < 1 || value > kDeletedKeysMostDays) {
    return fail(ServiceError::invalid_input(
        fmt::format("days must be between 1 and {}", kDeletedKeysMostDays)));
  }
  return static_cast<std::int32_t>(value);
}

Result<std::vector<CodeRefRepositoryResponse>> list_repository_summaries(
    const db::CodeRefRepository& store, const Uuid& team_id, Timestamp cutoff) {
  auto repositories = store.list_team_repositories(team_id);
  if (!repositories) return fail(std::move(repositories).error());
  std::vector<CodeRefRepositoryResponse> summaries;
  summaries.reserve(repositories->size());
  for (auto& entry : *repositories) {
    summaries.push_back(build_repository_response(std::move(entry), cutoff));
  }
  return summaries;
}

Result<std::vector<db::DeletedFeatureKey>> list_deleted_keys(const db::CodeRefRepository& store,
                                                             const Uuid& team_id,
                                                             std::int32_t days) {
  return store.list_deleted_feature_keys(team_id, days);
}

nlohmann::ordered_json repository_summaries_json(
    const std::vector<CodeRefRepositoryResponse>& summaries) {
  // Made an array explicitly, so that a team without repositories gets an empty list; a
  // default-constructed value would be written as null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& summary : summaries) items.push_back(summary.to_json());
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  return out;
}

nlohmann::ordered_json deleted_keys_json(const std::vector<db::DeletedFeatureKey>& keys) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& key : keys) {
    nlohmann::ordered_json item;
    item["key"] = key.key;
    item["deletedAt"] = format_rfc3339(key.deleted_at, Rfc3339Style::Z);
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["keys"] = std::move(items);
  return out;
}

}  // namespace quorvel::logic
