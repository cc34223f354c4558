/*
 * Records numbered versions of a flag and reads them back, singly, by page or by range of numbers.
 * Recording locks the flag's row, serializes both JSON values and inserts the row in one
 * transaction; the lock must come before the insert, which derives the next number from the rows
 * it sees. The reads take an executor, so the same code serves a transaction and the pool, and the
 * repository methods only pass their pool to the free functions. Paged reads count first and then
 * fetch, and rows are decoded inside version_decoded, which turns exceptions into errors.
 */
#include "database/flags/feature_versions.hpp"

#include <exception>
#include <pqxx/result>
#include <pqxx/row>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/executor.hpp"
#include "database/failure.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Held until the recording transaction ends; it does not block the foreign-key checks of
// inserts that reference the flag, only other recordings and updates of the flag's row.
constexpr std::string_view kLockFeatureForVersion =
    "SELECT 1 FROM features WHERE id = $1 FOR NO KEY UPDATE";

// The aggregate yields one row whether or not the flag has versions yet.
constexpr std::string_view kInsertNextVersion = R"(
  INSERT INTO feature_versions
    (feature_id, version_number, snapshot, change_summary, actor_id, actor_name, source)
  SELECT $1, COALESCE(MAX(version_number), 0) + 1, $2::jsonb, $3::jsonb, $4, $5, $6
  FROM feature_versions WHERE feature_id = $1
  RETURNING id, feature_id, version_number, snapshot, change_summary, actor_id, actor_name,
            source, created_at)";

// COUNT(*) without GROUP BY gives exactly one row, even for an unknown flag, so callers index
// [0][0] without an emptiness check.
constexpr std::string_view kCountVersions =
    "SELECT COUNT(*) FROM feature_versions WHERE feature_id = $1";

// The limit is $2 and the offset $3, the reverse of the order in which the C++ functions take
// them. With versions 1 to 45, offset 20 and limit 10, the page holds 25 down to 16.
constexpr std::string_view kVersionPage = R"(
  SELECT id, feature_id, version_number, snapshot, change_summary, actor_id, actor_name,
         source, created_at
  FROM feature_versions WHERE feature_id = $1
  ORDER BY version_number DESC LIMIT $2 OFFSET $3)";

// Filter, order and paging must stay the same as in kVersionPage, so that one offset and limit
// select the same versions in both.
constexpr std::string_view kVersionNumberPage = R"(
  SELECT version_number FROM feature_versions WHERE feature_id = $1
  ORDER BY version_number DESC LIMIT $2 OFFSET $3)";

// $2 is the upper bound and $3 the lower, both inclusive: newest 25 and oldest 16 give at most ten
// rows. If newest is below oldest, the range is empty and no row matches.
constexpr std::string_view kVersionNumberRange = R"(
  SELECT id, feature_id, version_number, snapshot, change_summary, actor_id, actor_name,
         source, created_at
  FROM feature_versions WHERE feature_id = $1 AND version_number BETWEEN $3 AND $2
  ORDER BY version_number DESC)";

// Both ids have to match; the version id alone would also find versions of other flags.
constexpr std::string_view kVersionById = R"(
  SELECT id, feature_id, version_number, snapshot, change_summary, actor_id, actor_name,
         source, created_at
  FROM feature_versions WHERE feature_id = $1 AND id = $2)";

// Columns are found by name, so a query may reorder them but must return them all. A NULL snapshot
// or summary becomes a default Json. Failed conversions by as() throw, so this has to be called
// inside version_decoded.
FeatureVersionRow decode_version_row(const pqxx::row& row) {
  return FeatureVersionRow{
      .id = read_uuid(row["id"]),
      .feature_id = read_uuid(row["feature_id"]),
      .version_number = row["version_number"].as<std::int32_t>(),
      .snapshot = read_optional_json(row["snapshot"]).value_or(json::Json()),
      .change_summary = read_optional_json(row["change_summary"]).value_or(json::Json()),
      .actor_id = read_optional_uuid(row["actor_id"]),
      .actor_name = read_optional_text(row["actor_name"]),
      .source = read_text(row["source"]),
      .created_at = read_timestamp(row["created_at"]),
  };
}

// Differs from decode_version_row in the snapshot alone, which is not parsed. A NULL one becomes
// the text "null", so the field still holds valid JSON when it is written out as is.
StoredFeatureVersion decode_stored_version(const pqxx::row& row) {
  return StoredFeatureVersion{
      .id = read_uuid(row["id"]),
      .feature_id = read_uuid(row["feature_id"]),
      .version_number = row["version_number"].as<std::int32_t>(),
      .snapshot = read_optional_text(row["snapshot"]).value_or("null"),
      .change_summary = read_optional_json(row["change_summary"]).value_or(json::Json()),
      .actor_id = read_optional_uuid(row["actor_id"]),
      .actor_name = read_optional_text(row["actor_name"]),
      .source = read_text(row["source"]),
      .created_at = read_timestamp(row["created_at"]),
  };
}

// Version history failures reach the caller as the client's DatabaseError, unmapped.
template <class F>
auto version_decoded(F&& decode) -> Result<std::invoke_result_t<F>> {
  // Only exceptions derived from std::exception become errors; others pass through to the caller.
  try {
    return decode();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

}  // namespace

Result<void> lock_feature_for_version(Tx& tx, const Uuid& feature_id) {
  // Errors go through mapped here, whereas record_feature_version hands on the error of the same
  // statement as it is.
  auto locked = mapped(tx.exec(kLockFeatureForVersion, feature_id));
  if (!locked) return fail(std::move(locked.error()));
  // The statement selects a constant, so the row count is its whole answer: no row means no such
  // flag, and nothing was locked.
  if (locked->empty()) return fail(ServiceError::not_found(feature_id));
  return {};
}

Result<FeatureVersionRow> record_feature_version(Tx& tx, const Uuid& feature_id,
                                                 const json::Json& snapshot,
                                                 const json::Json& change_summary,
                                                 const std::optional<Uuid>& actor_id,
                                                 const std::optional<std::string>& actor_name,
                                                 std::string_view source) {
  // Without the lock, two transactions that both see 7 as the highest number would both insert 8.
  // It is a statement of its own so that, under READ COMMITTED, the insert sees what the previous
  // holder committed. Taking it again after lock_feature_for_version does not wait, as the
  // transaction already holds it. Only a failed statement returns here; an empty result goes on to
  // the insert.
  if (auto locked = tx.exec(kLockFeatureForVersion, feature_id); !locked) {
    return fail(std::move(locked.error()));
  }
  std::string snapshot_text;
  std::string summary_text;
  // dump throws on text that is not valid UTF-8. Catching that here reports it as invalid input,
  // before the insert is sent, and not as a database failure.
  try {
    snapshot_text = snapshot.dump();
    summary_text = change_summary.dump();
  } catch (const std::exception& error) {  // a text that is not UTF-8
    return fail(ServiceError::invalid_input(std::string("Failed to serialize feature snapshot: ") +
                                            error.what()));
  }
  // With 7 as the highest stored number the new row gets 8; with no versions MAX is NULL, COALESCE
  // makes it 0 and the row gets 1.
  auto inserted = tx.exec(kInsertNextVersion, feature_id, snapshot_text, summary_text, actor_id,
                          actor_name, source);
  if (!inserted) return fail(std::move(inserted.error()));
  // Guards the [0] below; the aggregate select supplies one row to insert, so an empty result is
  // unexpected.
  if (inserted->empty()) {
    return fail(ServiceError::database(DatabaseFailure{"no rows returned", "", ""}));
  }
  // RETURNING hands back the stored row, so the id, number and created_at come from the database
  // without a second read.
  return version_decoded([&] { return decode_version_row((*inserted)[0]); });
}

Result<FeatureVersionRow> read_feature_version(Executor& executor, const Uuid& feature_id,
                                               const Uuid& version_id) {
  auto rows = executor.exec(kVersionById, feature_id, version_id);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return fail(ServiceError::not_found(version_id));
  return version_decoded([&] { return decode_version_row((*rows)[0]); });
}

// The transaction itself serves as the executor, so versions it has recorded but not yet committed
// are visible to this read.
Result<FeatureVersionRow> get_feature_version_in_transaction(Tx& tx, const Uuid& feature_id,
                                                             const Uuid& version_id) {
  return read_feature_version(tx, feature_id, version_id);
}

Result<FeatureVersionPage> read_feature_versions(Executor& executor, const Uuid& feature_id,
                                                 std::int64_t offset, std::int64_t limit) {
  // The total is read before the page and by a separate statement, so on the pool a version
  // recorded in between can appear in the page without being counted.
  auto count = executor.exec(kCountVersions, feature_id);
  if (!count) return fail(std::move(count.error()));
  auto total = version_decoded([&] { return (*count)[0][0].as<std::int64_t>(); });
  if (!total) return fail(std::move(total.error()));

  // Limit goes before offset to match $2 and $3. An offset beyond the last version is no error:
  // the page is empty and the total still correct.
  auto rows = executor.exec(kVersionPage, feature_id, limit, offset);
  if (!rows) return fail(std::move(rows.error()));
  auto versions = version_decoded([&] {
    std::vector<FeatureVersionRow> decoded;
    decoded.reserve(rows->size());
    for (const auto& row : *rows) decoded.push_back(decode_version_row(row));
    return decoded;
  });
  if (!versions) return fail(std::move(versions.error()));
  return FeatureVersionPage{.versions = std::move(*versions), .total = *total};
}

Result<FeatureVersionWindow> read_feature_version_window(Executor& executor,
                                                         const Uuid& feature_id,
                                                         std::int64_t offset, std::int64_t limit) {
  // Same two steps as read_feature_versions, but no snapshot is fetched or parsed. The first and
  // last numbers can serve as newest and oldest for read_stored_feature_versions; an empty page
  // has neither.
  auto count = executor.exec(kCountVersions, feature_id);
  if (!count) return fail(std::move(count.error()));
  auto total = version_decoded([&] { return (*count)[0][0].as<std::int64_t>(); });
  if (!total) return fail(std::move(total.error()));

  auto rows = executor.exec(kVersionNumberPage, feature_id, limit, offset);
  if (!rows) return fail(std::move(rows.error()));
  auto numbers = version_decoded([&] {
    std::vector<std::int32_t> decoded;
    decoded.reserve(rows->size());
    for (const auto& row : *rows) decoded.push_back(row[0].as<std::int32_t>());
    return decoded;
  });
  if (!numbers) return fail(std::move(numbers.error()));
  return FeatureVersionWindow{.numbers = std::move(*numbers), .total = *total};
}

Result<std::vector<StoredFeatureVersion>> read_stored_feature_versions(Executor& executor,
                                                                       const Uuid& feature_id,
                                                                       std::int32_t newest,
                                                                       std::int32_t oldest) {
  // No rows is a success with an empty vector, and numbers in the range that do not exist are
  // simply absent from it.
  auto rows = executor.exec(kVersionNumberRange, feature_id, newest, oldest);
  if (!rows) return fail(std::move(rows.error()));
  return version_decoded([&] {
    std::vector<StoredFeatureVersion> decoded;
    decoded.reserve(rows->size());
    for (const auto& row : *rows) decoded.push_back(decode_stored_version(row));
    return decoded;
  });
}

Result<FeatureVersionWindow> FeatureRepository::list_feature_version_window(
    const Uuid& feature_id, std::int64_t offset, std::int64_t limit) const {
  return read_feature_version_window(*pool_, feature_id, offset, limit);
}

Result<std::vector<StoredFeatureVersion>> FeatureRepository::read_stored_feature_versions(
    const Uuid& feature_id, std::int32_t newest, std::int32_t oldest) const {
  // The db:: is needed: inside this method the plain name finds the method itself, which hides the
  // free function of the same name.
  return db::read_stored_feature_versions(*pool_, feature_id, newest, oldest);
}

Result<FeatureVersionPage> FeatureRepository::list_feature_versions(const Uuid& feature_id,
                                                                    std::int64_t offset,
                                                                    std::int64_t limit) const {
  return read_feature_versions(*pool_, feature_id, offset, limit);
}

// Runs outside any caller's transaction, so it sees committed versions only.
Result<FeatureVersionRow> FeatureRepository::get_feature_version(const Uuid& feature_id,
                                                                 const Uuid& version_id) const {
  return read_feature_version(*pool_, feature_id, version_id);
}

}  // namespace quorvel::db
