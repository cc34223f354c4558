/*
 * Turns database rows into the plain records of the feature store. A flag takes two steps: its row
 * is first read as stored, then feature_from_row changes the stored words into enum values and
 * moves the texts into the final record. Flag rows are read by column name, stage and variant rows
 * by position, so the latter depend on the column order of their statements. Values that cannot be
 * read throw, so these functions belong inside decoded.
 */
#include "database/flags/feature_records.hpp"

#include <pqxx/except>
#include <pqxx/field>
#include <utility>

#include "database/columns.hpp"

namespace quorvel::db {
namespace {

template <class T>
std::optional<T> optional_feature_column_number(const pqxx::field& field) {
  // Converting a NULL field would throw, so it is caught first; an absent number also stays
  // distinct from a stored 0.
  if (field.is_null()) return std::nullopt;
  return field.as<T>();
}

}  // namespace

// The names are those FEATURE_SELECT gives its columns, not always the table's: id, key and active
// arrive as feature_id, feature_key and feature_enabled. An alias must change in both places
// together. Columns not named here, such as the total_count of a page, are ignored.
FeatureRow decode_feature_row(const pqxx::row& row) {
  return FeatureRow{
      .feature_id = read_uuid(row["feature_id"]),
      .feature_key = read_text(row["feature_key"]),
      .description = read_optional_text(row["description"]),
      .feature_type = read_text(row["feature_type"]),
      .team_id = read_uuid(row["team_id"]),
      .created_at = read_timestamp(row["created_at"]),
      .kill_switch_enabled = row["kill_switch_enabled"].as<bool>(),
      .kill_switch_activated_at = read_optional_timestamp(row["kill_switch_activated_at"]),
      .rollback_scheduled_at = read_optional_timestamp(row["rollback_scheduled_at"]),
      .feature_enabled = row["feature_enabled"].as<bool>(),
      .emergency_override_reason = read_optional_text(row["emergency_override_reason"]),
      .emergency_override_expires_at =
          read_optional_timestamp(row["emergency_override_expires_at"]),
      .emergency_override_actor_id = read_optional_uuid(row["emergency_override_actor_id"]),
      .emergency_override_applied_at =
          read_optional_timestamp(row["emergency_override_applied_at"]),
      .lifecycle_stage = read_text(row["lifecycle_stage"]),
      .owner = read_optional_text(row["owner"]),
      .purpose = read_optional_text(row["purpose"]),
      .reference_url = read_optional_text(row["reference_url"]),
      .expires_at = read_optional_timestamp(row["expires_at"]),
      .cleanup_reason = read_optional_text(row["cleanup_reason"]),
      .tags = read_text_array(row["tags"]),
      .archived_at = read_optional_timestamp(row["archived_at"]),
      .deprecated_at = read_optional_timestamp(row["deprecated_at"]),
      .deprecation_notice = read_optional_text(row["deprecation_notice"]),
      .last_evaluated_at = read_optional_timestamp(row["last_evaluated_at"]),
      .evaluation_count_7d = row["evaluation_count_7d"].as<std::int64_t>(),
      .evaluation_count_30d = row["evaluation_count_30d"].as<std::int64_t>(),
      .evaluation_count_90d = row["evaluation_count_90d"].as<std::int64_t>(),
      .flag_kind = read_optional_text(row["flag_kind"]),
      .flag_kind_source = read_optional_text(row["flag_kind_source"]),
      .flag_kind_confidence = optional_feature_column_number<float>(row["flag_kind_confidence"]),
  };
}

Feature feature_from_row(std::vector<FeatureRow> rows) {
  // The row is a reference into the vector, which this function owns, so its texts can be moved
  // out below. Further rows of the same flag are not looked at.
  FeatureRow& row = rows.front();
  const auto feature_type = parse_feature_type(row.feature_type);
  if (!feature_type) {
    // Since a list is decoded as a whole, one flag with an unknown type fails the entire lookup
    // and not just its own entry.
    throw pqxx::conversion_error("Unknown feature type, this should never happen");
  }
  std::optional<FlagKind> flag_kind;
  if (row.flag_kind) {
    // An unknown word leaves the kind empty, just as NULL does. Kind, source and confidence are
    // handled separately, so a flag can come out with a source and a confidence but no kind.
    if (auto kind = parse_flag_kind(*row.flag_kind)) flag_kind = *kind;
  }
  std::optional<FlagKindSource> flag_kind_source;
  if (row.flag_kind_source) {
    if (auto source = parse_flag_kind_source(*row.flag_kind_source)) flag_kind_source = *source;
  }
  // Designated initialisers must follow the order in which Feature declares its members, so a new
  // field has to be placed at the same point in both.
  return Feature{
      .id = row.feature_id,
      .key = std::move(row.feature_key),
      .description = std::move(row.description),
      .feature_type = *feature_type,
      .team_id = row.team_id,
      .created_at = row.created_at,
      .kill_switch_enabled = row.kill_switch_enabled,
      .kill_switch_activated_at = row.kill_switch_activated_at,
      .rollback_scheduled_at = row.rollback_scheduled_at,
      .active = row.feature_enabled,
      .emergency_override_reason = std::move(row.emergency_override_reason),
      .emergency_override_expires_at = row.emergency_override_expires_at,
      .emergency_override_actor_id = row.emergency_override_actor_id,
      .emergency_override_applied_at = row.emergency_override_applied_at,
      .lifecycle_stage = std::move(row.lifecycle_stage),
      .owner = std::move(row.owner),
      .purpose = std::move(row.purpose),
      .reference_url = std::move(row.reference_url),
      .expires_at = row.expires_at,
      .cleanup_reason = std::move(row.cleanup_reason),
      .tags = std::move(row.tags),
      .archived_at = row.archived_at,
      .deprecated_at = row.deprecated_at,
      .deprecation_notice = std::move(row.deprecation_notice),
      .last_evaluated_at = row.last_evaluated_at,
      .evaluation_count_7d = row.evaluation_count_7d,
      .evaluation_count_30d = row.evaluation_count_30d,
      .evaluation_count_90d = row.evaluation_count_90d,
      .flag_kind = flag_kind,
      .flag_kind_source = flag_kind_source,
      .flag_kind_confidence = row.flag_kind_confidence,
      .dependencies = {},
  };
}

// Reads the first eight columns, 0 to 7, so a statement may add more only after them, as the
// joined environment columns do from index 8 on. A column inserted earlier would shift the rest:
// one placed before status would be read as the status.
FeatureStageRow decode_feature_stage_row(const pqxx::row& row) {
  return FeatureStageRow{
      .id = read_uuid(row[0]),
      .feature_id = read_uuid(row[1]),
      .environment_id = read_uuid(row[2]),
      .order_index = row[3].as<std::int32_t>(),
      .parent_stage_id = read_optional_uuid(row[4]),
      .position = read_text(row[5]),
      .status = read_text(row[6]),
      .enabled = row[7].as<bool>(),
  };
}

FeatureVariantRow decode_feature_variant_row(const pqxx::row& row) {
  // The type in column 4 is checked before the value in column 3, so a row that is wrong in both
  // reports its type.
  auto value_type = parse_variant_value_type(read_text(row[4]));
  // The parser reports a bad label as a result and not by throwing; its text is carried over into
  // the exception type used for the other decoding failures.
  if (!value_type) throw pqxx::conversion_error(value_type.error());
  auto value = read_optional_json(row[3]);
  // A variant must have a value, so an absent one is refused here, which also makes the
  // dereference below valid.
  if (!value) throw pqxx::conversion_error("unexpected NULL in column value");
  return FeatureVariantRow{
      .id = read_uuid(row[0]),
      .feature_id = read_uuid(row[1]),
      .control = read_text(row[2]),
      .value = std::move(*value),
      .value_type = *value_type,
      .description = read_optional_text(row[5]),
      .created_at = read_timestamp(row[6]),
      .updated_at = read_timestamp(row[7]),
  };
}

}  // namespace quorvel::db
