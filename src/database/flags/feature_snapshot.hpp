// The version snapshot: the JSON image of one whole flag (its own columns, dependencies, stages,
// variants and the criteria of every stage) that every version row stores, that version diffs
// and approval requests compare, and that a rollback restores. This header is the one
// definition of the format: the typed records, the writer, the reader and the builder that
// reads a flag inside a transaction.
//
// Format rules the writer keeps, so that two images of an unchanged flag are equal as values:
// every key is written (an absent value as null), objects keep their keys in byte order, every
// list is sorted (see build_feature_config_snapshot), UUIDs are lower-case hyphenated, and
// timestamps are RFC 3339 in UTC with "Z" and 0, 3 or 6 fraction digits (none for a whole
// second, 3 for a whole millisecond).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Tx;

// The words of the vocabulary (feature type, lifecycle stage, stage status, value type,
// selection mode, logic operator, rule operator) are held as the text found, so a snapshot
// keeps the words it was written with; readers convert them where they need typed values.

struct FeatureSnapshotMetadata {
  Uuid id;
  Uuid team_id;
  std::string key;
  std::optional<std::string> description;
  std::string feature_type;  // "Simple" or "Contextual", the column words
  bool enabled = true;       // the `active` column
  Timestamp created_at{};
  bool kill_switch_enabled = true;  // true: served; false: kill switch on
  std::optional<Timestamp> kill_switch_activated_at;
  std::optional<Timestamp> rollback_scheduled_at;
  std::optional<std::string> emergency_override_reason;
  std::optional<Timestamp> emergency_override_expires_at;
  std::optional<Uuid> emergency_override_actor_id;
  std::optional<Timestamp> emergency_override_applied_at;
  std::string lifecycle_stage;  // as stored: "draft", "active", ...
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> cleanup_reason;
  std::vector<std::string> tags;
  std::optional<Timestamp> archived_at;
  std::optional<Timestamp> deprecated_at;
  std::optional<std::string> deprecation_notice;

  bool operator==(const FeatureSnapshotMetadata&) const = default;
};

struct FeatureStageSnapshot {
  Uuid id;
  Uuid environment_id;
  std::int32_t order_index = 0;
  std::optional<Uuid> parent_stage_id;
  std::string position;
  std::string status;
  bool enabled = false;

  bool operator==(const FeatureStageSnapshot&) const = default;
};

struct FeatureVariantSnapshot {
  std::string control;
  json::Json value;        // as stored; a JSON null is a value
  std::string value_type;  // the lower-case label: "string", "number", "boolean", "json"
  std::optional<std::string> description;

  bool operator==(const FeatureVariantSnapshot&) const = default;
};

struct VariantAllocationSnapshot {
  std::string variant_control;
  std::int32_t weight = 0;

  bool operator==(const VariantAllocationSnapshot&) const = default;
};

struct RuleConditionSnapshot {
  Uuid id;
  std::string context_key;
  std::string op;    // the rule operator word, as stored (key `operator`)
  json::Json value;  // as stored: an IN condition naming a context keeps the context's key
  std::int32_t order_index = 0;

  bool operator==(const RuleConditionSnapshot&) const = default;
};

struct RuleGroupSnapshot {
  Uuid id;
  std::string logic_operator;  // "AND" or "OR"
  std::vector<RuleConditionSnapshot> conditions;

  bool operator==(const RuleGroupSnapshot&) const = default;
};

struct StageCriterionSnapshot {
  Uuid id;
  Uuid stage_id;
  std::int32_t priority = 0;
  std::string variant_selection_mode;  // "WEIGHTED_SPLIT" or "SPECIFIC_VARIANT"
  std::optional<std::string> selected_variant_control;
  std::vector<VariantAllocationSnapshot> variant_allocations;
  std::vector<RuleGroupSnapshot> rule_groups;

  bool operator==(const StageCriterionSnapshot&) const = default;
};

struct FeatureConfigSnapshot {
  std::int32_t schema_version = 1;
  FeatureSnapshotMetadata feature;
  std::vector<Uuid> dependencies;
  std::vector<FeatureStageSnapshot> stages;
  std::vector<FeatureVariantSnapshot> variants;
  std::vector<StageCriterionSnapshot> criteria;

  bool operator==(const FeatureConfigSnapshot&) const = default;
};

// The schema version the writer stamps on what the builder reads.
inline constexpr std::int32_t kFeatureSnapshotSchemaVersion = 1;

// The JSON object of a snapshot, key for key; lists are written in the record's order (the
// builder sorts them).
json::Json write_feature_config_snapshot(FeatureConfigSnapshot snapshot);

// Reads a stored snapshot back. Accepts exactly the keys the writer writes (no other names),
// passes over keys it does not know, takes a nullable key that is absent or null as absent and
// requires every other key; a record may also come as an array of its fields in declaration
// order. The words are not checked and `schemaVersion` is not compared with anything. A value
// it cannot read fails with InvalidInput "Invalid feature snapshot: " and the reason (for
// example "missing field `teamId`" or "invalid type: unit value, expected a string").
// The value is only read, so a caller that keeps it (a version row) need not copy it.
Result<FeatureConfigSnapshot> parse_feature_config_snapshot(const json::Json& snapshot);

// Reads the flag on the caller's transaction (its own uncommitted changes included) and
// returns its snapshot: dependencies sorted by id bytes, stages by order index then id,
// variants by control bytes, criteria by stage id, priority and id, allocations by variant
// control, rule groups by id, conditions by order index then id. NotFound for a missing flag.
Result<json::Json> build_feature_config_snapshot(Tx& tx, const Uuid& feature_id);

}  // namespace quorvel::db
