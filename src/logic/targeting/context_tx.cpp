#include "logic/targeting/context_tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "database/targeting/context.hpp"
#include "logic/audit/activity_tx.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kContextEntityType = "context";

Result<Uuid> parse_context_tx_uuid(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  return *id;
}

std::set<std::string> context_entry_values(const db::ContextRow& context) {
  std::set<std::string> values;
  for (const auto& entry : context.entries) values.insert(entry.value);
  return values;
}

// How many values of `from` are missing in `other`.
std::size_t values_missing_in(const std::set<std::string>& from,
                              const std::set<std::string>& other) {
  return static_cast<std::size_t>(std::ranges::count_if(
      from, [&other](const std::string& value) { return !other.contains(value); }));
}

}  // namespace

Result<void> check_duplicate_context_entries(std::span<const std::string> entries) {
  std::unordered_set<std::string_view> seen;
  for (const auto& value : entries) {
    if (!seen.insert(value).second) {
      return fail(ServiceError::invalid_input("Duplicate context entry"));
    }
  }
  return {};
}

Result<void> check_context_input(const std::optional<std::string>& key,
                                 const std::optional<std::vector<std::string>>& entries) {
  if (key) {
    const std::string_view trimmed = text::trim(*key);
    if (trimmed.empty()) return fail(ServiceError::invalid_input("Context key cannot be empty"));
    // The white space around the key is stored with it, so the column must hold that too.
    if (text::char_count(trimmed) > kMaxContextKeyChars ||
        text::char_count(*key) > kMaxContextKeyChars) {
      return fail(ServiceError::invalid_input(
          fmt::format("Context key must be at most {} characters", kMaxContextKeyChars)));
    }
  }
  if (entries) {
    if (std::ranges::any_of(*entries, [](const std::string& value) { return value.empty(); })) {
      return fail(ServiceError::invalid_input("Context entry cannot be empty"));
    }
    return check_duplicate_context_entries(*entries);
  }
  return {};
}

Result<void> record_context_activity(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                     std::string_view activity_type, const Uuid& context_id,
                                     std::string description, nlohmann::json metadata,
                                     const std::optional<ActingUser>& actor) {
  return record_activity_in(tx, activity_log, kContextEntityType, activity_type, context_id,
                            std::move(description), std::move(metadata), actor);
}

namespace {

// The record of a context that came or went: "<verb> context '<key>'", with the context's
// team, id, key and number of entries.
Result<void> record_context_presence(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                     std::string_view activity_type, std::string_view verb,
                                     const db::ContextRow& context,
                                     const std::optional<ActingUser>& actor) {
  nlohmann::json metadata = {{"team_id", context.team_id.to_string()},
                             {"context_id", context.id.to_string()},
                             {"key", context.key},
                             {"entry_count", context.entries.size()}};
  return record_context_activity(tx, activity_log, activity_type, context.id,
                                 fmt::format("{} context '{}'", verb, context.key),
                                 std::move(metadata), actor);
}

}  // namespace

Result<ContextChange> create_context_tx(db::Tx& tx, std::string_view team_id_text,
                                        const std::string& key,
                                        const std::vector<std::string>& entries,
                                        const std::optional<ActingUser>& caller,
                                        const db::ActivityLogRepository& activity_log) {
  if (auto valid = check_context_input(key, entries); !valid) return fail(std::move(valid).error());
  auto team_id = parse_context_tx_uuid(team_id_text);
  if (!team_id) return fail(std::move(team_id).error());
  auto creation = db::add_context(tx, *team_id, key, entries);
  if (!creation) return fail(std::move(creation).error());
  const db::ContextRow& context = creation->created;
  if (auto recorded =
          record_context_presence(tx, activity_log, "context_created", "Created", context, caller);
      !recorded) {
    return fail(std::move(recorded).error());
  }
  return ContextChange{.context = to_context_response(context),
                       .affected_features = std::move(creation->affected_features)};
}

Result<std::vector<Uuid>> delete_context_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, std::string_view id_text,
    const std::optional<ActingUser>& actor) {
  auto id = parse_context_tx_uuid(id_text);
  if (!id) return fail(std::move(id).error());
  auto removal = db::remove_context(tx, *id);
  if (!removal) return fail(std::move(removal).error());
  if (auto recorded = record_context_presence(tx, activity_log, "context_deleted", "Deleted",
                                              removal->removed, actor);
      !recorded) {
    return fail(std::move(recorded).error());
  }
  return std::move(removal->affected_features);
}

Result<ContextChange> update_context_in_transaction(
    db::Tx& tx, std::string_view id_text, const std::optional<std::string>& key,
    const std::optional<std::vector<std::string>>& entries, const std::optional<ActingUser>& caller,
    const db::ActivityLogRepository& activity_log) {
  if (auto valid = check_context_input(key, entries); !valid) return fail(std::move(valid).error());
  auto id = parse_context_tx_uuid(id_text);
  if (!id) return fail(std::move(id).error());
  auto revision = db::revise_context(tx, *id, key, entries);
  if (!revision) return fail(std::move(revision).error());
  const db::ContextRow& before = revision->before;
  const db::ContextRow& after = revision->after;

  const auto values_before = context_entry_values(before);
  const auto values_after = context_entry_values(after);
  const std::size_t added = values_missing_in(values_after, values_before);
  const std::size_t removed = values_missing_in(values_before, values_after);
  const bool entries_changed = added != 0 || removed != 0;
  const bool key_changed = before.key != after.key;

  ContextChange change{.context = to_context_response(after), .affected_features = {}};
  if (!entries_changed && !key_changed) return change;

  nlohmann::json changed = nlohmann::json::array();
  if (entries_changed) changed.push_back("entries");
  if (key_changed) changed.push_back("key");
  nlohmann::json metadata = {{"team_id", after.team_id.to_string()},
                             {"context_id", after.id.to_string()},
                             {"key", after.key},
                             {"changed", std::move(changed)},
                             {"entry_count", after.entries.size()},
                             {"added_entries", added},
                             {"removed_entries", removed}};
  if (key_changed) metadata["previous_key"] = before.key;
  if (auto recorded = record_context_activity(tx, activity_log, "context_updated", after.id,
                                              fmt::format("Updated context '{}'", after.key),
                                              std::move(metadata), caller);
      !recorded) {
    return fail(std::move(recorded).error());
  }
  change.affected_features = std::move(revision->affected_features);
  return change;
}

}  // namespace quorvel::logic
