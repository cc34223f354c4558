/*
 * Keeps an identity provider's group mappings as a set that is read whole and replaced whole. The
 * replacement deletes, inserts and reads back on the executor it is given, so the steps form one
 * change only inside a transaction. Failed deletes and inserts pass through one function that
 * picks the error the caller sees. The repository runs the same list query on the pool.
 */
#include "database/identity/sso/sso_group_mapping.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kListProviderMappings = R"(
  SELECT id, provider_id, group_value, target_type, target_id
  FROM sso_group_mappings
  WHERE provider_id = $1
  ORDER BY group_value, target_type, target_id)";

constexpr std::string_view kDeleteProviderMappings = R"(
  DELETE FROM sso_group_mappings WHERE provider_id = $1)";

// No conflict target is named, so a clash on any unique index skips the row instead of failing the
// statement; check and foreign key violations still fail.
constexpr std::string_view kInsertMapping = R"(
  INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, target_id)
  VALUES ($1, $2, $3, $4, $5)
  ON CONFLICT DO NOTHING)";

// The target id is optional because an administrator mapping has none.
SsoGroupMapping decode_mapping(const pqxx::row& row) {
  return SsoGroupMapping{
      .id = read_uuid(row["id"]),
      .provider_id = read_uuid(row["provider_id"]),
      .group_value = read_text(row["group_value"]),
      .target_type = read_text(row["target_type"]),
      .target_id = read_optional_uuid(row["target_id"]),
  };
}

// The store's own wording of its failures: the table's checks are the one failure bad input
// could reach; the shared mapping's constraint texts are not used here.
ServiceError replacement_failure(const ServiceError& failure) {
  if (failure.kind() != ErrorKind::DatabaseError) return failure;
  const DatabaseFailure& cause = failure.database_failure();
  // 23514 is PostgreSQL's check violation. The cause is logged first, since the error returned
  // carries only the fixed text. Any other state, such as 23503 for a foreign key, falls through
  // and stays a DatabaseError.
  if (cause.sqlstate == "23514") {
    log_failure(cause, ErrorKind::InvalidInput);
    return ServiceError::invalid_input(std::string(kMappingTargetInconsistent));
  }
  log_failure(cause);
  return failure;
}

}  // namespace

Result<std::vector<SsoGroupMapping>> list_provider_mappings_in(Executor& executor,
                                                               const Uuid& provider_id) {
  return row_results::all<SsoGroupMapping>(executor.exec(kListProviderMappings, provider_id),
                                           decode_mapping);
}

Result<std::vector<SsoGroupMapping>> replace_provider_mappings(
    Executor& tx, const Uuid& provider_id, const std::vector<NewSsoGroupMapping>& mappings) {
  // The delete has to come first: an old row equal to a new one would make that insert skip, and
  // mappings no longer wanted would remain.
  if (auto deleted = tx.exec(kDeleteProviderMappings, provider_id); !deleted) {
    return fail(replacement_failure(deleted.error()));
  }
  // An empty list inserts nothing, which leaves the provider without mappings.
  for (const auto& mapping : mappings) {
    auto inserted = tx.exec(kInsertMapping, Uuid::v4(), provider_id, mapping.group_value,
                            mapping.target_type, mapping.target_id);
    if (!inserted) return fail(replacement_failure(inserted.error()));
  }
  // The answer comes from the table, not from the input, so it shows the new ids, the list order
  // and no skipped rows: three mappings of which one is a repeat come back as two.
  return list_provider_mappings_in(tx, provider_id);
}

SsoGroupMappingRepository::SsoGroupMappingRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::vector<SsoGroupMapping>> SsoGroupMappingRepository::list_provider_mappings(
    const Uuid& provider_id) const {
  return list_provider_mappings_in(*pool_, provider_id);
}

}  // namespace quorvel::db
