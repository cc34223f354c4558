// Variant reads: the variants of one flag, or of many flags grouped by flag, oldest first.
#include <string>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::db {
namespace {

// Rows that share a created_at come back in no fixed order, since nothing else breaks the tie.
constexpr std::string_view kVariantsOfFeatureSql = R"(
  SELECT id, feature_id, control, value, value_type, description, created_at, updated_at
    FROM feature_variants WHERE feature_id = $1 ORDER BY created_at)";

// The ids travel as one array parameter, so the statement text stays the same for any number of
// flags. An id listed twice does not repeat its rows.
constexpr std::string_view kVariantsOfFeaturesSql = R"(
  SELECT id, feature_id, control, value, value_type, description, created_at, updated_at
    FROM feature_variants WHERE feature_id = ANY($1::uuid[]) ORDER BY feature_id, created_at)";

// The statement is built from sql, so sql has to be declared first. Both are initialized once and
// live until the program ends, which keeps the returned reference valid.
const PreparedStatement& variants_of_features() {
  static const std::string sql = list_planned_as_few(kVariantsOfFeaturesSql, "$1::uuid[]");
  static const PreparedStatement statement{.name = "variants_of_features", .sql = sql};
  return statement;
}

// A failed query returns before any row is read; decoding runs inside decoded, so both kinds of
// failure reach the caller as a Result.
Result<std::vector<FeatureVariantRow>> read_variant_rows(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<FeatureVariantRow> variants;
    variants.reserve(rows->size());
    for (const auto& row : *rows) variants.push_back(decode_feature_variant_row(row));
    return variants;
  });
}

}  // namespace

Result<std::vector<FeatureVariantRow>> FeatureRepository::list_feature_variants(
    const Uuid& feature_id) const {
  return read_variant_rows(pool_->exec(kVariantsOfFeatureSql, feature_id));
}

Result<VariantsByFeature> FeatureRepository::list_variants_of_features(
    std::span<const Uuid> feature_ids) const {
  return list_variants_of_features_in(*pool_, feature_ids);
}

Result<VariantsByFeature> list_variants_of_features_in(Executor& executor,
                                                       std::span<const Uuid> feature_ids) {
  // No ids means an empty map without a query.
  if (feature_ids.empty()) return VariantsByFeature();
  auto variants = read_variant_rows(
      exec_for_ids(executor, kVariantsOfFeaturesSql, variants_of_features, feature_ids.size(),
                   std::vector<Uuid>(feature_ids.begin(), feature_ids.end())));
  if (!variants) return std::unexpected(variants.error());
  VariantsByFeature by_feature;
  // The entry is created by a flag's first variant, so a flag without variants has no key at all.
  // Appending keeps the order of the query: rows A1, A2, B1 become A: [A1, A2] and B: [B1].
  for (auto& variant : *variants) by_feature[variant.feature_id].push_back(std::move(variant));
  return by_feature;
}

}  // namespace quorvel::db
