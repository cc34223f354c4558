/*
 * Turns the bodies of freeze window creation and change into request structs, and a stored window
 * row into answer JSON. One template decodes both bodies, and its flag decides whether the name
 * and the times are required; the two public functions only fix its arguments. Decoding settles
 * types and the recurrence words, while environment ids stay plain text. The first member that
 * fails ends the decoding, so the order of the reads decides which of several mistakes is
 * reported.
 */
#include "rest/governance/freeze_window_body.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/time.hpp"

namespace quorvel::rest {
namespace {

// Absent or null: nothing; any other word than the three is an unknown variant.
json::Decoded<std::optional<std::string>> optional_freeze_recurrence(const json::Json& body) {
  auto word = json::optional<std::string>(body, "recurrence");
  if (!word) return std::unexpected(std::move(word.error()));
  // The outer layer of the result tells whether decoding worked, the inner one whether a word was
  // given, so an empty optional is a success here.
  if (!*word) return std::optional<std::string>();
  for (const auto allowed : logic::kFreezeRecurrenceWords) {
    // The comparison is exact: "DAILY" passes, "daily" goes on to the refusal below.
    if (**word == allowed) return *word;
  }
  return std::unexpected(json::unknown_variant(**word, logic::kFreezeRecurrenceWords));
}

}  // namespace

namespace {

// Both bodies name the same members; a creation requires its name and times, a change takes
// each member only when given.
template <class Request, bool kCreate>
json::Decoded<Request> decode_freeze_window(const json::Json& body) {
  // The reader is picked at compile time, so a change gets an optional where a creation gets the
  // plain value, as the two request types need. T cannot be deduced from the key, which is why the
  // calls below spell out `template operator()`.
  const auto member = [&]<class T>(std::string_view key) {
    if constexpr (kCreate) {
      return json::required<T>(body, key);
    } else {
      return json::optional<T>(body, key);
    }
  };
  auto name = member.template operator()<std::string>("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto environment_id = json::optional<std::string>(body, "environmentId");
  if (!environment_id) return std::unexpected(std::move(environment_id.error()));
  auto environment_type = json::optional<std::string>(body, "environmentType");
  if (!environment_type) return std::unexpected(std::move(environment_type.error()));
  auto starts_at = member.template operator()<Timestamp>("startsAt");
  if (!starts_at) return std::unexpected(std::move(starts_at.error()));
  auto ends_at = member.template operator()<Timestamp>("endsAt");
  if (!ends_at) return std::unexpected(std::move(ends_at.error()));
  auto timezone = json::optional<std::string>(body, "timezone");
  if (!timezone) return std::unexpected(std::move(timezone.error()));
  auto recurrence = optional_freeze_recurrence(body);
  if (!recurrence) return std::unexpected(std::move(recurrence.error()));
  auto reason = json::optional<std::string>(body, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto active = json::optional<bool>(body, "active");
  if (!active) return std::unexpected(std::move(active.error()));
  // Designated initializers must follow declaration order, so both request types have to declare
  // these members in this same order.
  return Request{.name = std::move(*name),
                 .environment_id = std::move(*environment_id),
                 .environment_type = std::move(*environment_type),
                 .starts_at = *starts_at,
                 .ends_at = *ends_at,
                 .timezone = std::move(*timezone),
                 .recurrence = std::move(*recurrence),
                 .reason = std::move(*reason),
                 .active = *active};
}

}  // namespace

json::Decoded<logic::CreateFreezeWindowRequest> decode_create_freeze_window(
    const json::Json& body) {
  return decode_freeze_window<logic::CreateFreezeWindowRequest, true>(body);
}

json::Decoded<logic::UpdateFreezeWindowRequest> decode_update_freeze_window(
    const json::Json& body) {
  return decode_freeze_window<logic::UpdateFreezeWindowRequest, false>(body);
}

nlohmann::ordered_json freeze_window_json(const db::FreezeWindowRow& window) {
  // An ordered_json keeps the order of insertion, so the order of these assignments is the order
  // of the keys in the answer.
  nlohmann::ordered_json answer;
  answer["id"] = window.id.to_string();
  answer["teamId"] = window.team_id.to_string();
  answer["name"] = window.name;
  // Wrapping the text in ordered_json gives both branches one type; a window without an
  // environment then shows the key with null instead of dropping it.
  answer["environmentId"] =
      window.environment_id ? nlohmann::ordered_json(window.environment_id->to_string()) : nullptr;
  answer["environmentType"] = json::or_null(window.environment_type);
  answer["startsAt"] = format_rfc3339(window.starts_at, Rfc3339Style::Z);
  answer["endsAt"] = format_rfc3339(window.ends_at, Rfc3339Style::Z);
  answer["timezone"] = window.timezone;
  answer["recurrence"] = window.recurrence;
  answer["reason"] = json::or_null(window.reason);
  answer["active"] = window.active;
  answer["createdBy"] =
      window.created_by ? nlohmann::ordered_json(window.created_by->to_string()) : nullptr;
  answer["createdAt"] = format_rfc3339(window.created_at, Rfc3339Style::Z);
  answer["updatedAt"] = format_rfc3339(window.updated_at, Rfc3339Style::Z);
  return answer;
}

}  // namespace quorvel::rest
