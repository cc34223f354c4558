/*
 * Turns a flag's configuration snapshot into JSON and back. Writing goes through the snapshot_json
 * overloads, one for each record, which call each other down the tree and move the contents out as
 * they go. Reading is driven by tables: each record lists its keys next to its members, and
 * read_snapshot_record and read_snapshot_value call each other, picking the way to read from the
 * member's C++ type. The two halves share no key list, so a key has to be spelled alike in the
 * writer and in the table. The first error met ends the read, and parse_feature_config_snapshot
 * hands it out as invalid input.
 */
#include "database/flags/feature_snapshot.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::db {
namespace {

using json::Json;

// --- writer ------------------------------------------------------------------------------------

Json snapshot_json(const Uuid& id) { return id.to_string(); }
// Timestamps are written as RFC 3339 text; on the way back they take the last branch of
// read_snapshot_value, json::read, which has to accept this form.
Json snapshot_json(Timestamp at) {
  return format_rfc3339(at, Rfc3339Style::Z, Rfc3339Fraction::Auto);
}
Json snapshot_json(std::string text) { return Json(std::move(text)); }
// Declared ahead of the list and optional forms, which call them from templates.
Json snapshot_json(FeatureSnapshotMetadata f);
Json snapshot_json(FeatureStageSnapshot s);
Json snapshot_json(FeatureVariantSnapshot v);
Json snapshot_json(VariantAllocationSnapshot a);
Json snapshot_json(RuleConditionSnapshot c);
Json snapshot_json(RuleGroupSnapshot g);
Json snapshot_json(StageCriterionSnapshot c);

// An empty optional is written as an explicit null, so the key is present in the output either
// way. The reader takes null and a missing key alike as empty.
template <class T>
Json snapshot_json(std::optional<T> value) {
  return value ? snapshot_json(std::move(*value)) : Json(nullptr);
}

template <class T>
Json snapshot_json(std::vector<T> items) {
  // Starting from an array matters for an empty list: a default Json would come out as null, which
  // the reader refuses where it expects a sequence.
  Json array = Json::array();
  for (auto& item : items) array.push_back(snapshot_json(std::move(item)));
  return array;
}

// A key changed here and not in the table below breaks reading in one of two ways: a required
// field is reported as missing, while an optional one is passed over as unknown and silently comes
// back empty.
Json snapshot_json(FeatureSnapshotMetadata f) {
  // nlohmann's objects are ordered maps over std::string, so the keys come out in byte order
  // whatever the order of insertion.
  Json out = Json::object();
  out["id"] = snapshot_json(f.id);
  out["teamId"] = snapshot_json(f.team_id);
  out["key"] = snapshot_json(std::move(f.key));
  out["description"] = snapshot_json(std::move(f.description));
  out["featureType"] = snapshot_json(std::move(f.feature_type));
  // Flags and numbers are assigned directly, as there is no snapshot_json overload for them.
  out["enabled"] = f.enabled;
  out["createdAt"] = snapshot_json(f.created_at);
  // The kill switch and the emergency override are recorded with the rest, but
  // restore_feature_from_snapshot does not write them back.
  out["killSwitchEnabled"] = f.kill_switch_enabled;
  out["killSwitchActivatedAt"] = snapshot_json(f.kill_switch_activated_at);
  out["rollbackScheduledAt"] = snapshot_json(f.rollback_scheduled_at);
  out["emergencyOverrideReason"] = snapshot_json(std::move(f.emergency_override_reason));
  out["emergencyOverrideExpiresAt"] = snapshot_json(f.emergency_override_expires_at);
  out["emergencyOverrideActorId"] = snapshot_json(f.emergency_override_actor_id);
  out["emergencyOverrideAppliedAt"] = snapshot_json(f.emergency_override_applied_at);
  out["lifecycleStage"] = snapshot_json(std::move(f.lifecycle_stage));
  out["owner"] = snapshot_json(std::move(f.owner));
  out["purpose"] = snapshot_json(std::move(f.purpose));
  out["referenceUrl"] = snapshot_json(std::move(f.reference_url));
  out["expiresAt"] = snapshot_json(f.expires_at);
  out["cleanupReason"] = snapshot_json(std::move(f.cleanup_reason));
  out["tags"] = snapshot_json(std::move(f.tags));
  out["archivedAt"] = snapshot_json(f.archived_at);
  out["deprecatedAt"] = snapshot_json(f.deprecated_at);
  out["deprecationNotice"] = snapshot_json(std::move(f.deprecation_notice));
  return out;
}

// Status and the enabled flag are part of the record only: a restore takes the id, environment,
// parent, order and position from here and passes enabled as false.
Json snapshot_json(FeatureStageSnapshot s) {
  Json out = Json::object();
  out["id"] = snapshot_json(s.id);
  out["environmentId"] = snapshot_json(s.environment_id);
  out["orderIndex"] = s.order_index;
  out["parentStageId"] = snapshot_json(s.parent_stage_id);
  out["position"] = std::move(s.position);
  out["status"] = std::move(s.status);
  out["enabled"] = s.enabled;
  return out;
}

Json snapshot_json(FeatureVariantSnapshot v) {
  Json out = Json::object();
  out["control"] = std::move(v.control);
  out["value"] = std::move(v.value);
  out["valueType"] = std::move(v.value_type);
  out["description"] = snapshot_json(std::move(v.description));
  return out;
}

Json snapshot_json(VariantAllocationSnapshot a) {
  Json out = Json::object();
  out["variantControl"] = std::move(a.variant_control);
  out["weight"] = a.weight;
  return out;
}

Json snapshot_json(RuleConditionSnapshot c) {
  Json out = Json::object();
  out["id"] = snapshot_json(c.id);
  out["contextKey"] = std::move(c.context_key);
  out["operator"] = std::move(c.op);
  out["value"] = std::move(c.value);
  out["orderIndex"] = c.order_index;
  return out;
}

// The conditions go through the vector template, which calls the condition overload for each item
// and keeps their order.
Json snapshot_json(RuleGroupSnapshot g) {
  Json out = Json::object();
  out["id"] = snapshot_json(g.id);
  out["logicOperator"] = std::move(g.logic_operator);
  out["conditions"] = snapshot_json(std::move(g.conditions));
  return out;
}

// Criteria form a flat list beside the stages and point to their stage by stageId, while
// allocations, rule groups and conditions are nested inside their criterion.
Json snapshot_json(StageCriterionSnapshot c) {
  Json out = Json::object();
  out["id"] = snapshot_json(c.id);
  out["stageId"] = snapshot_json(c.stage_id);
  out["priority"] = c.priority;
  out["variantSelectionMode"] = std::move(c.variant_selection_mode);
  out["selectedVariantControl"] = snapshot_json(std::move(c.selected_variant_control));
  out["variantAllocations"] = snapshot_json(std::move(c.variant_allocations));
  out["ruleGroups"] = snapshot_json(std::move(c.rule_groups));
  return out;
}

// --- reader ------------------------------------------------------------------------------------

template <class T>
struct SnapshotIsVector : std::false_type {};
// Matches the exact type with the default allocator. A container of another kind would fall
// through to json::read in read_snapshot_value.
template <class T>
struct SnapshotIsVector<std::vector<T>> : std::true_type {};
template <class T>
struct SnapshotIsOptional : std::false_type {};
// Decides two things: how a value is read, and whether snapshot_field marks its key as required.
template <class T>
struct SnapshotIsOptional<std::optional<T>> : std::true_type {};

// Left undefined for everything but a pointer to a data member, so a wrong argument to
// snapshot_field does not compile.
template <class M>
struct SnapshotMemberOf;
// Splits a member pointer into its class and its type: &VariantAllocationSnapshot::weight gives
// VariantAllocationSnapshot as Record and the declared type of weight as Type.
template <class R, class T>
struct SnapshotMemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// One field of a record: its key, whether it must be present, and how to read it into place.
template <class Record>
struct SnapshotField {
  std::string_view key;
  // Looked at only when the record comes as an object; the array form needs an element for every
  // field.
  bool required;
  // A plain function pointer hides the member's type, so fields of different types fit in one
  // array.
  json::Decoded<void> (*read)(const Json& value, Record& into);
};

// What each record is called in messages, and its fields in declaration order.
template <class Record>
struct SnapshotRecord;

// Declared here because the lambda in snapshot_field calls it, while its definition needs the
// record tables that are built from snapshot_field.
template <class T>
json::Decoded<T> read_snapshot_value(const Json& value);

// The member is a template argument, not a function argument, so the lambda captures nothing. Only
// then does it convert to the function pointer in SnapshotField.
template <auto Member>
constexpr auto snapshot_field(std::string_view key) {
  using Record = typename SnapshotMemberOf<decltype(Member)>::Record;
  using Type = typename SnapshotMemberOf<decltype(Member)>::Type;
  // Only an optional member may be left out. A list is required: "variants" must be there even
  // when it is [].
  return SnapshotField<Record>{key, !SnapshotIsOptional<Type>::value,
                               [](const Json& value, Record& into) -> json::Decoded<void> {
                                 auto read = read_snapshot_value<Type>(value);
                                 if (!read) return std::unexpected(std::move(read.error()));
                                 // Reached only after a successful read, so a failed one leaves
                                 // the member as it was.
                                 into.*Member = std::move(*read);
                                 return {};
                               }};
}

// The order of the entries is part of the format: the array form is read by position, so an entry
// put in the middle shifts all that follow, and the first missing field is reported in this order.
template <>
struct SnapshotRecord<FeatureSnapshotMetadata> {
  using R = FeatureSnapshotMetadata;
  static constexpr std::string_view kName = "FeatureSnapshotMetadata";
  static constexpr std::array kFields = {
      snapshot_field<&R::id>("id"),
      snapshot_field<&R::team_id>("teamId"),
      snapshot_field<&R::key>("key"),
      snapshot_field<&R::description>("description"),
      snapshot_field<&R::feature_type>("featureType"),
      snapshot_field<&R::enabled>("enabled"),
      snapshot_field<&R::created_at>("createdAt"),
      snapshot_field<&R::kill_switch_enabled>("killSwitchEnabled"),
      snapshot_field<&R::kill_switch_activated_at>("killSwitchActivatedAt"),
      snapshot_field<&R::rollback_scheduled_at>("rollbackScheduledAt"),
      snapshot_field<&R::emergency_override_reason>("emergencyOverrideReason"),
      snapshot_field<&R::emergency_override_expires_at>("emergencyOverrideExpiresAt"),
      snapshot_field<&R::emergency_override_actor_id>("emergencyOverrideActorId"),
      snapshot_field<&R::emergency_override_applied_at>("emergencyOverrideAppliedAt"),
      snapshot_field<&R::lifecycle_stage>("lifecycleStage"),
      snapshot_field<&R::owner>("owner"),
      snapshot_field<&R::purpose>("purpose"),
      snapshot_field<&R::reference_url>("referenceUrl"),
      snapshot_field<&R::expires_at>("expiresAt"),
      snapshot_field<&R::cleanup_reason>("cleanupReason"),
      snapshot_field<&R::tags>("tags"),
      snapshot_field<&R::archived_at>("archivedAt"),
      snapshot_field<&R::deprecated_at>("deprecatedAt"),
      snapshot_field<&R::deprecation_notice>("deprecationNotice"),
  };
};

template <>
struct SnapshotRecord<FeatureStageSnapshot> {
  using R = FeatureStageSnapshot;
  // The name appears in messages, for example "invalid length 3, expected struct
  // FeatureStageSnapshot with 7 elements".
  static constexpr std::string_view kName = "FeatureStageSnapshot";
  static constexpr std::array kFields = {
      snapshot_field<&R::id>("id"),
      snapshot_field<&R::environment_id>("environmentId"),
      snapshot_field<&R::order_index>("orderIndex"),
      snapshot_field<&R::parent_stage_id>("parentStageId"),
      snapshot_field<&R::position>("position"),
      snapshot_field<&R::status>("status"),
      snapshot_field<&R::enabled>("enabled"),
  };
};

template <>
struct SnapshotRecord<FeatureVariantSnapshot> {
  using R = FeatureVariantSnapshot;
  static constexpr std::string_view kName = "FeatureVariantSnapshot";
  static constexpr std::array kFields = {
      snapshot_field<&R::control>("control"),
      snapshot_field<&R::value>("value"),
      snapshot_field<&R::value_type>("valueType"),
      snapshot_field<&R::description>("description"),
  };
};

template <>
struct SnapshotRecord<VariantAllocationSnapshot> {
  using R = VariantAllocationSnapshot;
  static constexpr std::string_view kName = "VariantAllocationSnapshot";
  static constexpr std::array kFields = {
      snapshot_field<&R::variant_control>("variantControl"),
      snapshot_field<&R::weight>("weight"),
  };
};

template <>
struct SnapshotRecord<RuleConditionSnapshot> {
  using R = RuleConditionSnapshot;
  static constexpr std::string_view kName = "RuleConditionSnapshot";
  // The member is called op since operator is a reserved word in C++; the key in the JSON is still
  // "operator".
  static constexpr std::array kFields = {
      snapshot_field<&R::id>("id"),
      snapshot_field<&R::context_key>("contextKey"),
      snapshot_field<&R::op>("operator"),
      snapshot_field<&R::value>("value"),
      snapshot_field<&R::order_index>("orderIndex"),
  };
};

template <>
struct SnapshotRecord<RuleGroupSnapshot> {
  using R = RuleGroupSnapshot;
  static constexpr std::string_view kName = "RuleGroupSnapshot";
  static constexpr std::array kFields = {
      snapshot_field<&R::id>("id"),
      snapshot_field<&R::logic_operator>("logicOperator"),
      snapshot_field<&R::conditions>("conditions"),
  };
};

template <>
struct SnapshotRecord<StageCriterionSnapshot> {
  using R = StageCriterionSnapshot;
  static constexpr std::string_view kName = "StageCriterionSnapshot";
  static constexpr std::array kFields = {
      snapshot_field<&R::id>("id"),
      snapshot_field<&R::stage_id>("stageId"),
      snapshot_field<&R::priority>("priority"),
      snapshot_field<&R::variant_selection_mode>("variantSelectionMode"),
      snapshot_field<&R::selected_variant_control>("selectedVariantControl"),
      snapshot_field<&R::variant_allocations>("variantAllocations"),
      snapshot_field<&R::rule_groups>("ruleGroups"),
  };
};

// The root of the format: parsing starts at this table and reaches the other records through the
// member types.
template <>
struct SnapshotRecord<FeatureConfigSnapshot> {
  using R = FeatureConfigSnapshot;
  static constexpr std::string_view kName = "FeatureConfigSnapshot";
  static constexpr std::array kFields = {
      snapshot_field<&R::schema_version>("schemaVersion"),
      snapshot_field<&R::feature>("feature"),
      snapshot_field<&R::dependencies>("dependencies"),
      snapshot_field<&R::stages>("stages"),
      snapshot_field<&R::variants>("variants"),
      snapshot_field<&R::criteria>("criteria"),
  };
};

// True for types with a SnapshotRecord specialisation, because the primary template is only
// declared and has no kFields. A new record's specialisation has to stand above the first use of
// this concept for that type, or it would be taken for a plain value.
template <class T>
concept SnapshotRecordType = requires {
  SnapshotRecord<T>::kFields;
};

// A record from an object (members in key order, unknown keys passed over, then the first
// missing required field in declaration order) or from an array of its fields in declaration
// order, optional ones included.
template <SnapshotRecordType Record>
json::Decoded<Record> read_snapshot_record(const Json& value) {
  using Spec = SnapshotRecord<Record>;
  constexpr std::size_t kCount = Spec::kFields.size();
  // Value-initialised, so optional fields that the object leaves out stay empty.
  Record record{};
  std::array<bool, kCount> seen{};

  if (value.is_object()) {
    // Values are read before the check for missing fields, so an allocation with an unreadable
    // weight and no variantControl is reported for its weight.
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      for (std::size_t i = 0; i < kCount; ++i) {
        if (Spec::kFields[i].key != key) continue;
        if (auto read = Spec::kFields[i].read(member, record); !read)
          return std::unexpected(read.error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      // A required key that is present with null counts as seen; what null means is then up to the
      // reader of that type, and a string, for instance, reports a wrong type instead of a missing
      // field.
      if (!seen[i] && Spec::kFields[i].required) {
        return std::unexpected(json::missing_field(Spec::kFields[i].key));
      }
    }
    return record;
  }

  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < kCount; ++i) {
      // The length is checked as the fields are read, so a bad early element is reported before a
      // short array. For an allocation, ["a"] passes i = 0 and stops at i = 1 with "invalid length
      // 1, expected struct VariantAllocationSnapshot with 2 elements".
      if (i >= elements.size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           elements.size(), Spec::kName, kCount));
      }
      if (auto read = Spec::kFields[i].read(elements[i], record); !read) {
        return std::unexpected(read.error());
      }
    }
    // Comes after all fields have been read: three good elements for an allocation's two fields
    // end here with "invalid length 3, expected fewer elements in array".
    if (elements.size() > kCount) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    }
    return record;
  }

  return std::unexpected(json::invalid_type(value, fmt::format("struct {}", Spec::kName)));
}

template <class T>
json::Decoded<T> read_snapshot_value(const Json& value) {
  // The type picks one branch at compile time and the others are dropped, so each may use
  // operations that only its own kind of type has.
  if constexpr (SnapshotRecordType<T>) {
    return read_snapshot_record<T>(value);
  } else if constexpr (SnapshotIsOptional<T>::value) {
    // Null has to be caught before the inner read, which would refuse it for types such as
    // strings.
    if (value.is_null()) return T{};
    auto inner = read_snapshot_value<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (SnapshotIsVector<T>::value) {
    // Null is not taken as an empty list. The check also has to come before get_ref, which throws
    // when the JSON holds another type.
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    T out;
    const auto& elements = value.get_ref<const Json::array_t&>();
    out.reserve(elements.size());
    for (const Json& element : elements) {
      auto item = read_snapshot_value<typename T::value_type>(element);
      // One bad element fails the whole list; nothing is skipped.
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    return value.get_ref<const std::string&>();
  } else if constexpr (std::same_as<T, Json>) {
    // Free-form values are copied whole, whatever their JSON type. A required field of this type
    // therefore accepts null, but its key must still be present.
    return value;
  } else {
    // What remains, such as ids, timestamps, flags and numbers, is left to the shared JSON reader.
    return json::read<T>(value);
  }
}

}  // namespace

// Takes the snapshot by value and empties it part by part, so a caller that no longer needs its
// own can move it in. In the result the keys run criteria, dependencies, feature, schemaVersion,
// stages, variants.
json::Json write_feature_config_snapshot(FeatureConfigSnapshot snapshot) {
  Json out = Json::object();
  out["schemaVersion"] = snapshot.schema_version;
  out["feature"] = snapshot_json(std::move(snapshot.feature));
  out["dependencies"] = snapshot_json(std::move(snapshot.dependencies));
  out["stages"] = snapshot_json(std::move(snapshot.stages));
  out["variants"] = snapshot_json(std::move(snapshot.variants));
  out["criteria"] = snapshot_json(std::move(snapshot.criteria));
  return out;
}

// Checks the shape only. Whether the snapshot belongs to the flag, and whether a variant's value
// type is a known word, is checked by the restore that calls this.
Result<FeatureConfigSnapshot> parse_feature_config_snapshot(const json::Json& snapshot) {
  auto read = read_snapshot_record<FeatureConfigSnapshot>(snapshot);
  if (!read) return fail(ServiceError::invalid_input("Invalid feature snapshot: " + read.error()));
  // Decoded and Result carry different error types, so the value is moved out and wrapped anew
  // instead of returning the read result itself.
  return std::move(*read);
}

}  // namespace quorvel::db
