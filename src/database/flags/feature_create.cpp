// Flag creation: the flag row with its stages, dependencies and variants, in a transaction of
// its own or of the caller, and the key probe and insert pieces that update and restore reuse.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/text.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kInsertFeatureColumnsSql = R"(
  INSERT INTO features (id, key, description, feature_type, team_id, lifecycle_stage, owner,
                        purpose, reference_url, expires_at, cleanup_reason, tags, deprecated_at,
                        archived_at, flag_kind, flag_kind_source)
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::text[], $13, $14, $15, $16))";


// The id and both timestamps are not supplied by the insert, so RETURNING brings back what the
// database filled in. The value type is cast to text so that it can be read as a word.
constexpr std::string_view kInsertVariantReturningSql = R"(
  INSERT INTO feature_variants (feature_id, control, value, value_type, description)
  VALUES ($1, $2, $3::jsonb, $4::variant_value_type, $5)
  RETURNING id, feature_id, control, value, value_type::text, description, created_at,
            updated_at)";

// The eight arrays are unnested in step, and the elements at one index form one stage row. As all
// stages go in with one statement, a parent_stage_id may name a stage further down the same list:
// ordinary foreign keys are checked only after the whole statement has run.
constexpr std::string_view kInsertStagesSql = R"(
  INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index,
                                        parent_stage_id, position, status, enabled)
  SELECT unnest($1::uuid[]) AS id, unnest($2::uuid[]) AS feature_id,
         unnest($3::uuid[]) AS environment_id, unnest($4::int[]) AS order_index,
         unnest($5::uuid[]) AS parent_stage_id, unnest($6::varchar[]) AS position,
         unnest($7::text[]) AS status, unnest($8::bool[]) AS enabled)";

// One row per edge: feature_id is the flag that depends, depends_on_id the flag it needs.
constexpr std::string_view kInsertDependenciesSql = R"(
  INSERT INTO feature_dependencies (feature_id, depends_on_id)
  SELECT unnest($1::uuid[]) AS feature_id, unnest($2::uuid[]) AS depends_on_id)";

// The values of the flag row, bound in the order of kInsertFeatureColumnsSql.
struct NewFeatureRowValues {
  // Drawn here and not by the database, so that stages, dependencies and variants can carry the
  // flag's id without reading it back.
  Uuid id = Uuid::v4();
  std::string lifecycle;
  std::optional<Timestamp> deprecated_at;
  std::optional<Timestamp> archived_at;
};

// Derives the lifecycle columns from the requested word. At most one timestamp is set: the
// deprecated word in any letter case fills deprecated_at and leaves archived_at empty, and a word
// that is neither of the two leaves both empty.
NewFeatureRowValues new_feature_row_values(const NewFeature& feature) {
  NewFeatureRowValues values;
  // The lifecycle words are ASCII, and no other character lower-cases into ASCII letters of
  // them, so ASCII lower-casing decides the same as a full Unicode mapping would.
  values.lifecycle = text::to_lower_ascii(feature.lifecycle_stage);
  const Timestamp current = now();
  if (values.lifecycle == db_text(LifecycleStage::Deprecated)) values.deprecated_at = current;
  if (values.lifecycle == db_text(LifecycleStage::Archived)) values.archived_at = current;
  return values;
}

// The bound values must stay in the order of the statement's placeholders, $1 to $16, because
// nothing but position connects them to the columns.
Result<void> insert_feature_row(Tx& tx, const NewFeature& feature,
                                const NewFeatureRowValues& values) {
  std::optional<std::string_view> kind;
  std::optional<std::string_view> kind_source;
  // A kind given at creation is recorded as the user's choice, so set_ai_flag_kind will not
  // overwrite it. Without a kind both columns stay NULL and the flag remains open to
  // classification.
  if (feature.flag_kind) {
    kind = db_text(*feature.flag_kind);
    kind_source = db_text(FlagKindSource::User);
  }
  auto inserted =
      tx.exec(kInsertFeatureColumnsSql, values.id, feature.key, feature.description, db_text(feature.feature_type),
              feature.team_id, values.lifecycle, feature.owner, feature.purpose,
              feature.reference_url, feature.expires_at, feature.cleanup_reason, feature.tags,
              values.deprecated_at, values.archived_at, kind, kind_source);
  if (!inserted) {
    // The callers look for the key beforehand, but another transaction can take it between that
    // look and this insert. The unique constraint then decides, and the caller gets the same
    // answer as from the earlier look.
    if (is_feature_key_clash(inserted.error())) {
      // The error returned next is built from the key alone, so the database's own details are
      // logged here.
      log_failure(inserted.error().database_failure(), ErrorKind::RecordAlreadyExists);
      return fail(ServiceError::already_exists(feature_key_taken(feature.key)));
    }
    return fail(map_database_error(inserted.error()));
  }
  return {};
}

// The flag row, its stages, edges and variants. Only the pool form lets a stage start
// deployed; a handler's transaction creates every stage undeployed.
Result<Uuid> write_new_feature_rows(Tx& tx, NewFeature feature, bool stages_may_start_deployed) {
  const NewFeatureRowValues values = new_feature_row_values(feature);
  // The flag row goes in first because the stages, dependencies and variants written below refer
  // to its id.
  if (auto inserted = insert_feature_row(tx, feature, values); !inserted) {
    return std::unexpected(inserted.error());
  }
  // Clearing enabled is enough, since insert_feature_stages derives the stored status from it: a
  // stage requested as enabled is then written as not deployed and disabled.
  if (!stages_may_start_deployed) {
    for (auto& stage : feature.stages) stage.enabled = false;
  }
  if (auto stages = insert_feature_stages(tx, values.id, feature.stages); !stages) {
    return std::unexpected(stages.error());
  }
  if (auto edges = insert_feature_dependencies(tx, values.id, feature.dependencies); !edges) {
    return std::unexpected(edges.error());
  }
  // An absent list and an empty one mean the same here. The rows returned by the insert are
  // dropped, as the caller gets only the new flag's id.
  if (feature.variants && !feature.variants->empty()) {
    if (auto variants = insert_feature_variants(tx, values.id, *feature.variants); !variants) {
      return std::unexpected(variants.error());
    }
  }
  return values.id;
}

}  // namespace

// The kind is tested first because the database details are read only for a database error.
// SQLSTATE 23505 is a unique violation; one on a constraint other than these two gives false and
// takes the ordinary error mapping.
bool is_feature_key_clash(const ServiceError& failure) {
  if (failure.kind() != ErrorKind::DatabaseError) return false;
  const DatabaseFailure& db = failure.database_failure();
  return db.sqlstate == "23505" && (db.constraint == "features_key_team_id_key" ||
                                    db.constraint == "features_team_key_lower_key");
}

// One wording for the early look, the probe and the constraint clash, so callers cannot tell which
// of them found the duplicate.
std::string feature_key_taken(std::string_view key) {
  return fmt::format("Feature with key '{}' already exists", key);
}

// The look for the key runs before the transaction and only gives an early answer; a clash that
// arises afterwards is caught at the insert. If one of the pieces fails, the function returns
// before the commit, so no part of the flag is committed.
Result<Uuid> FeatureRepository::create_feature(NewFeature feature) const {
  auto same_key = find_features_by_key_ignoring_case(feature.team_id, feature.key);
  if (!same_key) return std::unexpected(same_key.error());
  if (!same_key->empty()) return fail(ServiceError::already_exists(feature_key_taken(feature.key)));

  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());
  auto id = write_new_feature_rows(*tx, std::move(feature), true);
  if (!id) return id;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return id;
}

// The probe runs on the caller's transaction and therefore also sees keys that this transaction
// has itself written or freed. Nothing is committed here: after a failure the caller has to give
// up the transaction, because PostgreSQL refuses further statements once one has failed.
Result<Uuid> create_feature_in_transaction(Tx& tx, NewFeature feature) {
  if (auto available = ensure_feature_key_available(tx, feature.team_id, feature.key, {});
      !available) {
    return std::unexpected(available.error());
  }
  return write_new_feature_rows(tx, std::move(feature), false);
}

// Succeeds when the key is free and fails with the already-exists error when it is taken. It takes
// no lock, so the answer can be outdated by the time of the insert, and the unique constraints
// have the last word.
Result<void> ensure_feature_key_available(Executor& executor, const Uuid& team_id,
                                          std::string_view key, std::optional<Uuid> excluded) {
  QueryBuilder query;
  query.push("SELECT EXISTS(SELECT 1 FROM features f");
  push_team_key_match(query, team_id, key);
  // Lets a flag that already exists keep its own key: without this condition it would be found as
  // its own duplicate.
  if (excluded) query.push(" AND f.id <> ").push_bind(*excluded);
  query.push(")");
  auto row = one_row(executor.exec_bound(query.sql, query.params));
  if (!row) return std::unexpected(row.error());
  auto taken = decoded([&] { return (*row)[0].as<bool>(); });
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return fail(ServiceError::already_exists(feature_key_taken(key)));
  return {};
}

// Turns the list of stages into one array per column for the single INSERT. Stage ids come from
// the caller, which is how stages of one list can name each other as parents.
Result<void> insert_feature_stages(Tx& tx, const Uuid& feature_id,
                                   const std::vector<NewFeatureStage>& stages) {
  if (stages.empty()) return {};
  std::vector<Uuid> ids;
  std::vector<Uuid> feature_ids(stages.size(), feature_id);
  std::vector<Uuid> environments;
  std::vector<std::int32_t> order_indexes;
  std::vector<std::optional<Uuid>> parents;
  std::vector<std::string> positions;
  std::vector<std::string> statuses;
  std::vector<bool> enabled;
  // Each pass has to add one element to every array. With unequal lengths unnest would fill the
  // shorter columns with NULL.
  for (const auto& stage : stages) {
    ids.push_back(stage.id);
    environments.push_back(stage.environment_id);
    order_indexes.push_back(stage.order_index);
    parents.push_back(stage.parent_id);
    positions.push_back(stage.position);
    // The status follows from enabled, so the two columns always agree when a stage is created.
    statuses.emplace_back(
        db_text(stage.enabled ? StageStatus::Deployed : StageStatus::NotDeployed));
    enabled.push_back(stage.enabled);
  }
  auto inserted = mapped(tx.exec(kInsertStagesSql, ids, feature_ids, environments, order_indexes,
                                 parents, positions, statuses, enabled));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// The flag's id is repeated once per dependency to match the second array; an empty list runs no
// statement.
Result<void> insert_feature_dependencies(Tx& tx, const Uuid& feature_id,
                                         const std::vector<Uuid>& depends_on) {
  if (depends_on.empty()) return {};
  const std::vector<Uuid> feature_ids(depends_on.size(), feature_id);
  auto inserted = mapped(tx.exec(kInsertDependenciesSql, feature_ids, depends_on));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// One statement per variant, so the returned rows keep the order of the input. The first failure
// ends the loop, and undoing the variants already inserted is left to the transaction.
Result<std::vector<FeatureVariantRow>> insert_feature_variants(
    Tx& tx, const Uuid& feature_id, const std::vector<NewFeatureVariant>& variants) {
  std::vector<FeatureVariantRow> rows;
  rows.reserve(variants.size());
  for (const auto& variant : variants) {
    // The value travels as JSON text, which the statement casts to jsonb.
    auto row = one_row(tx.exec(kInsertVariantReturningSql, feature_id, variant.control,
                               variant.value.dump(), db_text(variant.value_type),
                               variant.description),
                       feature_id);
    if (!row) return std::unexpected(row.error());
    auto decoded_row = decoded([&] { return decode_feature_variant_row(*row); });
    if (!decoded_row) return std::unexpected(decoded_row.error());
    rows.push_back(std::move(*decoded_row));
  }
  return rows;
}

}  // namespace quorvel::db
