/*
 * Checks, updates and deletes a context inside a transaction that the caller opens, and writes the
 * activity record through that same transaction. Both changes parse the id, take the lock and read
 * the row before they write, since the record and the list of affected features need the earlier
 * state. Nothing here commits or rolls back: after an error the caller must not commit, as rows
 * may already have changed.
 */
#include "logic/context_tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "database/context.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kContextEntityType = "context";

// Turns the parser's error into InvalidInput, so malformed id text is answered as the caller's
// mistake before the database is touched.
Result<Uuid> parse_context_id_text(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  return *id;
}

// A set drops order and repeats, so two contexts compare equal here when they hold the same
// distinct values.
std::set<std::string> context_entry_values(const db::ContextRow& context) {
  std::set<std::string> values;
  for (const auto& entry : context.entries) values.insert(entry.value);
  return values;
}

// How many values of `from` are missing in `other`.
std::size_t values_missing_in(const std::set<std::string>& from,
                              const std::set<std::string>& other) {
  // One-sided on purpose: calling it both ways round gives additions and removals. From {a, b, c}
  // to {b, c, d} it counts 1 added (d) and 1 removed (a).
  return static_cast<std::size_t>(std::ranges::count_if(
      from, [&other](const std::string& value) { return !other.contains(value); }));
}

}  // namespace

Result<void> check_duplicate_context_entries(std::span<const std::string> entries) {
  // Holds views into the caller's strings, not copies; they stay valid because the span outlives
  // this call. Values compare exactly, so "Pro" and "pro" are two entries.
  std::unordered_set<std::string_view> seen;
  for (const auto& value : entries) {
    if (!seen.insert(value).second) {
      return fail(ServiceError::invalid_input("Duplicate context entry"));
    }
  }
  return {};
}

// An absent argument means that part stays as it is and is not checked; with both absent the check
// passes.
Result<void> check_context_update(const std::optional<std::string>& key,
                                  const std::optional<std::vector<std::string>>& entries) {
  if (key) {
    // Trimming serves only this test: a key of blanks alone is refused, but the key itself is not
    // altered, and the length below is counted with its surrounding blanks.
    if (text::trim(*key).empty()) {
      return fail(ServiceError::invalid_input("Context key cannot be empty"));
    }
    if (text::char_count(*key) > kMaxContextKeyChars) {
      return fail(ServiceError::invalid_input(
          fmt::format("Context key must be at most {} characters", kMaxContextKeyChars)));
    }
  }
  if (entries) {
    // Runs before the duplicate check, so two empty values are reported as empty, not as
    // duplicates.
    if (std::ranges::any_of(*entries, [](const std::string& value) { return value.empty(); })) {
      return fail(ServiceError::invalid_input("Context entry cannot be empty"));
    }
    return check_duplicate_context_entries(*entries);
  }
  return {};
}

// Unlike a record that is merely logged when it fails, an error here goes back to the caller and
// fails the whole change, so change and record stand or fall together.
Result<void> record_context_activity(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                     std::string_view activity_type, const Uuid& context_id,
                                     std::string description, nlohmann::json metadata,
                                     const std::optional<ActingUser>& actor) {
  auto stored = activity_log.log_activity_in(
      tx, db::NewActivity{.activity_type = std::string(activity_type),
                          .entity_type = std::string(kContextEntityType),
                          .entity_id = context_id.to_string(),
                          .actor_id = acting_user_id(actor),
                          .actor_name = acting_username(actor),
                          .description = std::move(description),
                          .metadata = std::move(metadata)});
  if (!stored) return fail(std::move(stored).error());
  return {};
}

// Returns the features as they were affected before the deletion, for the caller to use once the
// transaction is through.
Result<std::vector<db::Feature>> delete_context_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, std::string_view id_text,
    const std::optional<ActingUser>& actor) {
  auto id = parse_context_id_text(id_text);
  if (!id) return fail(std::move(id).error());
  // Locked before reading, so that the row described in the record is the one that gets deleted.
  if (auto locked = db::lock_context(tx, *id); !locked) return fail(std::move(locked).error());
  auto context = db::read_context_in_transaction(tx, *id);
  if (!context) return fail(std::move(context).error());
  // Read while the links and the context still exist.
  const std::string keys[] = {context->key};
  auto affected = db::list_features_affected_by_context(tx, context->team_id, *id, keys);
  if (!affected) return affected;
  if (auto deleted = db::delete_context_rows(tx, *id); !deleted) {
    return fail(std::move(deleted).error());
  }
  // Built from the row read earlier, which remains usable after the stored one is gone.
  nlohmann::json metadata = {{"team_id", context->team_id.to_string()},
                             {"context_id", context->id.to_string()},
                             {"key", context->key},
                             {"entry_count", context->entries.size()}};
  if (auto recorded = record_context_activity(
          tx, activity_log, "context_deleted", context->id,
          fmt::format("Deleted context '{}'", context->key), std::move(metadata), actor);
      !recorded) {
    return fail(std::move(recorded).error());
  }
  return affected;
}

Result<ContextChange> update_context_in_transaction(
    db::Tx& tx, std::string_view id_text, const std::optional<std::string>& key,
    const std::optional<std::vector<std::string>>& entries,
    const std::optional<ActingUser>& caller, const db::ActivityLogRepository& activity_log) {
  // Comes ahead of the id, so a request with both a bad key and a bad id hears about the key.
  // Neither case reaches the database.
  if (auto valid = check_context_update(key, entries); !valid) return fail(std::move(valid).error());
  auto id = parse_context_id_text(id_text);
  if (!id) return fail(std::move(id).error());
  // The lock precedes the read so that `before` is still the state the write replaces when two
  // updates meet.
  if (auto locked = db::lock_context(tx, *id); !locked) return fail(std::move(locked).error());
  auto before = db::read_context_in_transaction(tx, *id);
  if (!before) return fail(std::move(before).error());
  auto after = db::write_context_update(tx, *id, key, entries);
  if (!after) return fail(std::move(after).error());

  const auto values_before = context_entry_values(*before);
  const auto values_after = context_entry_values(*after);
  // Counted from what was stored before and after, not from the request, so sending the same list
  // again counts as 0 added and 0 removed.
  const std::size_t added = values_missing_in(values_after, values_before);
  const std::size_t removed = values_missing_in(values_before, values_after);
  const bool entries_changed = added != 0 || removed != 0;
  const bool key_changed = before->key != after->key;

  ContextChange change{.context = to_context_response(*after), .affected_features = {}};
  // The write has run, but with the same key and the same set of values there is nothing to
  // announce: no activity record, and an empty feature list. A mere reordering of entries ends
  // here too.
  if (!entries_changed && !key_changed) return change;

  nlohmann::json changed = nlohmann::json::array();
  if (entries_changed) changed.push_back("entries");
  if (key_changed) changed.push_back("key");
  nlohmann::json metadata = {{"team_id", after->team_id.to_string()},
                             {"context_id", after->id.to_string()},
                             {"key", after->key},
                             {"changed", std::move(changed)},
                             {"entry_count", after->entries.size()},
                             {"added_entries", added},
                             {"removed_entries", removed}};
  // Present only after a rename; "key" above holds the new name.
  if (key_changed) metadata["previous_key"] = before->key;
  if (auto recorded = record_context_activity(
          tx, activity_log, "context_updated", after->id,
          fmt::format("Updated context '{}'", after->key), std::move(metadata), caller);
      !recorded) {
    return fail(std::move(recorded).error());
  }

  // A condition naming the old key no longer reads these values, one naming the new key now
  // does; flags linked to the context read the new ones.
  std::vector<std::string> keys = {before->key};
  // Added only when it differs, so the list holds no key twice. Renaming "plan" to "tier" looks up
  // both; changing entries alone looks up "plan" once.
  if (key_changed) keys.push_back(after->key);
  // Runs after the write, so it sees the links and conditions as they stand within this
  // transaction.
  auto affected = db::list_features_affected_by_context(tx, after->team_id, *id, keys);
  if (!affected) return fail(std::move(affected).error());
  change.affected_features = std::move(*affected);
  return change;
}

}  // namespace quorvel::logic
