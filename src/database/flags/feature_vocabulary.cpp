/*
 * Translates the flag enums to and from their words, with one form for the database and one for
 * JSON. Each enum has a table whose row index is the enumerator's numeric value: writing indexes
 * the table, and reading searches it and casts the index back. A table and its enum must therefore
 * change together, in the same order, or both directions yield wrong values without an error.
 * Parsers of database text search the first form, readers of JSON the second, and both match
 * exactly, except for the lenient reading of stored lifecycle stages.
 */
#include "database/flags/feature_vocabulary.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <span>

#include "core/text.hpp"

namespace quorvel::db {
namespace {

// One value's forms; each table lists the values in declaration order.
struct VocabularyForms {
  // Given out by db_text and matched by the parsers that take plain text.
  std::string_view db;
  // Given out by json_text and matched by the readers that take a Json value.
  std::string_view json;
};

// The two forms differ in case, so they are not interchangeable: "SIMPLE" is refused as database
// text and "Simple" as JSON.
constexpr std::array<VocabularyForms, 2> kFeatureTypeForms = {{
    {"Simple", "SIMPLE"},
    {"Contextual", "CONTEXTUAL"},
}};

constexpr std::array<VocabularyForms, 4> kLifecycleStageForms = {{
    {"draft", "DRAFT"},
    {"active", "ACTIVE"},
    {"deprecated", "DEPRECATED"},
    {"archived", "ARCHIVED"},
}};

// Both forms are equal here, yet both columns are needed, as the shared templates read one or the
// other.
constexpr std::array<VocabularyForms, 5> kFlagKindForms = {{
    {"release", "release"},
    {"experiment", "experiment"},
    {"ops", "ops"},
    {"permission", "permission"},
    {"config", "config"},
}};

constexpr std::array<VocabularyForms, 2> kFlagKindSourceForms = {{
    {"ai", "ai"},
    {"user", "user"},
}};

constexpr std::array<VocabularyForms, 4> kVariantValueTypeForms = {{
    {"string", "STRING"},
    {"number", "NUMBER"},
    {"boolean", "BOOLEAN"},
    {"json", "JSON"},
}};

constexpr std::array<VocabularyForms, 2> kVariantSelectionModeForms = {{
    {"WEIGHTED_SPLIT", "WEIGHTED_SPLIT"},
    {"SPECIFIC_VARIANT", "SPECIFIC_VARIANT"},
}};

// Shares words with kRequestedStageStatusForms but not positions: DEPLOYED is index 4 here and 2
// there. Convert between the two enums through their text, not by casting the number.
constexpr std::array<VocabularyForms, 9> kStageStatusForms = {{
    {"NOT_DEPLOYED", "NOT_DEPLOYED"},
    {"DEPLOYMENT_REQUESTED", "DEPLOYMENT_REQUESTED"},
    {"DEPLOYMENT_APPROVED", "DEPLOYMENT_APPROVED"},
    {"DEPLOYMENT_REJECTED", "DEPLOYMENT_REJECTED"},
    {"DEPLOYED", "DEPLOYED"},
    {"ROLLBACK_REQUESTED", "ROLLBACK_REQUESTED"},
    {"ROLLBACK_APPROVED", "ROLLBACK_APPROVED"},
    {"ROLLBACK_REJECTED", "ROLLBACK_REJECTED"},
    {"ROLLBACKED", "ROLLBACKED"},
}};

// Leaves out NOT_DEPLOYED and the two APPROVED statuses, so those words are refused wherever a
// requested status is read.
constexpr std::array<VocabularyForms, 6> kRequestedStageStatusForms = {{
    {"DEPLOYMENT_REQUESTED", "DEPLOYMENT_REQUESTED"},
    {"DEPLOYMENT_REJECTED", "DEPLOYMENT_REJECTED"},
    {"DEPLOYED", "DEPLOYED"},
    {"ROLLBACK_REQUESTED", "ROLLBACK_REQUESTED"},
    {"ROLLBACK_REJECTED", "ROLLBACK_REJECTED"},
    {"ROLLBACKED", "ROLLBACKED"},
}};

// The index is not checked, so the value must be a declared enumerator with a row in the table.
// Nothing ties E to the table either; each caller has to pair them correctly.
template <class E, std::size_t N>
const VocabularyForms& forms_of(const std::array<VocabularyForms, N>& table, E value) {
  return table[static_cast<std::size_t>(value)];
}

// E appears only in the return type, so callers must name it explicitly. The comparison is
// case-sensitive, and the matching index becomes the enumerator.
template <class E, std::size_t N>
std::optional<E> vocabulary_from_db(const std::array<VocabularyForms, N>& table,
                                    std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].db == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Exactly one of the JSON words; the message lists all of them in declaration order.
template <class E, std::size_t N>
json::Decoded<E> vocabulary_from_json(const std::array<VocabularyForms, N>& table,
                                      const json::Json& value) {
  // The type is checked first because get_ref throws when the value is not a string.
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  const auto& word = value.get_ref<const std::string&>();
  // Filled while searching: a match returns early with the array half filled, and only when all N
  // rows have missed is it complete for the error. The views point at literals, so no text is
  // copied.
  std::array<std::string_view, N> words;
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].json == word) return static_cast<E>(i);
    words[i] = table[i].json;
  }
  return std::unexpected(json::unknown_variant(word, std::span<const std::string_view>(words)));
}

}  // namespace

// The views returned by the db_text and json_text overloads point at string literals, so callers
// may keep them for as long as they like.
std::string_view db_text(FeatureType type) { return forms_of(kFeatureTypeForms, type).db; }
std::string_view db_text(LifecycleStage stage) {
  return forms_of(kLifecycleStageForms, stage).db;
}
std::string_view db_text(FlagKind kind) { return forms_of(kFlagKindForms, kind).db; }
std::string_view db_text(FlagKindSource source) {
  return forms_of(kFlagKindSourceForms, source).db;
}
std::string_view db_text(VariantValueType type) {
  return forms_of(kVariantValueTypeForms, type).db;
}
std::string_view db_text(VariantSelectionMode mode) {
  return forms_of(kVariantSelectionModeForms, mode).db;
}
std::string_view db_text(StageStatus status) { return forms_of(kStageStatusForms, status).db; }
std::string_view db_text(RequestedStageStatus status) {
  return forms_of(kRequestedStageStatusForms, status).db;
}

std::string_view json_text(FeatureType type) { return forms_of(kFeatureTypeForms, type).json; }
std::string_view json_text(LifecycleStage stage) {
  return forms_of(kLifecycleStageForms, stage).json;
}
std::string_view json_text(FlagKind kind) { return forms_of(kFlagKindForms, kind).json; }
std::string_view json_text(FlagKindSource source) {
  return forms_of(kFlagKindSourceForms, source).json;
}
std::string_view json_text(VariantValueType type) {
  return forms_of(kVariantValueTypeForms, type).json;
}
std::string_view json_text(VariantSelectionMode mode) {
  return forms_of(kVariantSelectionModeForms, mode).json;
}
std::string_view json_text(StageStatus status) {
  return forms_of(kStageStatusForms, status).json;
}
std::string_view json_text(RequestedStageStatus status) {
  return forms_of(kRequestedStageStatusForms, status).json;
}

// An unknown word gives nullopt with no message, leaving the caller to decide what it means; the
// flag kind parsers below return an error text instead.
std::optional<FeatureType> parse_feature_type(std::string_view text) {
  return vocabulary_from_db<FeatureType>(kFeatureTypeForms, text);
}

// "ops" gives the third enumerator, while "beta" gives the error "unknown flag kind: beta".
std::expected<FlagKind, std::string> parse_flag_kind(std::string_view text) {
  if (auto kind = vocabulary_from_db<FlagKind>(kFlagKindForms, text)) return *kind;
  return std::unexpected(fmt::format("unknown flag kind: {}", text));
}

std::expected<FlagKindSource, std::string> parse_flag_kind_source(std::string_view text) {
  if (auto source = vocabulary_from_db<FlagKindSource>(kFlagKindSourceForms, text)) {
    return *source;
  }
  return std::unexpected(fmt::format("unknown flag kind source: {}", text));
}

// Takes the lowercase database label, so "json" is accepted and "JSON" refused. The label is
// quoted in the message through debug_quote.
std::expected<VariantValueType, std::string> parse_variant_value_type(std::string_view label) {
  if (auto type = vocabulary_from_db<VariantValueType>(kVariantValueTypeForms, label)) {
    return *type;
  }
  return std::unexpected(
      fmt::format("invalid value {} for enum VariantValueType", text::debug_quote(label)));
}

// Does not fail, unlike the other parsers: case is ignored for ASCII letters, and whatever is not
// one of the three words tested counts as Active. So "ARCHIVED" gives Archived, while "active", an
// empty text and an unknown word all give Active.
LifecycleStage lifecycle_stage_from_stored(std::string_view stored) {
  const std::string lowered = text::to_lower_ascii(stored);
  if (lowered == "draft") return LifecycleStage::Draft;
  if (lowered == "deprecated") return LifecycleStage::Deprecated;
  if (lowered == "archived") return LifecycleStage::Archived;
  return LifecycleStage::Active;
}

// A valid stage status can still give nullopt here, for example "DEPLOYMENT_APPROVED".
std::optional<RequestedStageStatus> parse_requested_stage_status(std::string_view text) {
  return vocabulary_from_db<RequestedStageStatus>(kRequestedStageStatusForms, text);
}

// Defined by exclusion: every text other than the two named statuses is live, so
// "DEPLOYMENT_REQUESTED" and words outside the table count too. The comparison is case-sensitive.
bool is_live_stage_status(std::string_view status) {
  return status != db_text(StageStatus::NotDeployed) && status != db_text(StageStatus::Rollbacked);
}

json::Decoded<FeatureType> read_feature_type(const json::Json& value) {
  return vocabulary_from_json<FeatureType>(kFeatureTypeForms, value);
}
// Strict where lifecycle_stage_from_stored is lenient: "ARCHIVED" is accepted, "archived" is an
// error and there is no fallback to Active.
json::Decoded<LifecycleStage> read_lifecycle_stage(const json::Json& value) {
  return vocabulary_from_json<LifecycleStage>(kLifecycleStageForms, value);
}
json::Decoded<FlagKind> read_flag_kind(const json::Json& value) {
  return vocabulary_from_json<FlagKind>(kFlagKindForms, value);
}
json::Decoded<FlagKindSource> read_flag_kind_source(const json::Json& value) {
  return vocabulary_from_json<FlagKindSource>(kFlagKindSourceForms, value);
}
json::Decoded<VariantValueType> read_variant_value_type(const json::Json& value) {
  return vocabulary_from_json<VariantValueType>(kVariantValueTypeForms, value);
}
// Takes JSON and fails like the read_ functions around it, despite the parse_ prefix that the
// plain-text parsers carry.
json::Decoded<VariantSelectionMode> parse_variant_selection_mode(const json::Json& value) {
  return vocabulary_from_json<VariantSelectionMode>(kVariantSelectionModeForms, value);
}
json::Decoded<StageStatus> read_stage_status(const json::Json& value) {
  return vocabulary_from_json<StageStatus>(kStageStatusForms, value);
}
// Narrower than read_stage_status: "NOT_DEPLOYED" passes there and is an unknown variant here.
json::Decoded<RequestedStageStatus> read_requested_stage_status(const json::Json& value) {
  return vocabulary_from_json<RequestedStageStatus>(kRequestedStageStatusForms, value);
}

}  // namespace quorvel::db
