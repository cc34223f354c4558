/*
 * Turns an activity row from the database into an audit event and writes that event as JSON.
 * audit_event_from_activity takes the row by value and moves its texts into the event, using the
 * catalogue, the row and its metadata to fill in what the row does not state directly. The
 * metadata helpers are lenient: a missing or wrongly typed member counts as absent and does not
 * fail the row. The export's line writers use append_audit_event_json for NDJSON and compact_json
 * for the metadata cell of a CSV line.
 */
#include "logic/audit/audit_event.hpp"

#include <utility>

#include "core/json_text.hpp"
#include "core/time.hpp"

namespace quorvel::logic {
namespace {

// The pointer reaches into `object`, so it must not be used after that value is moved or
// destroyed.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A string that does not parse as a UUID gives nothing, just like a missing member, so the caller
// can go on to another key.
std::optional<Uuid> uuid_member(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto id = Uuid::parse(value->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return *id;
}

// The first match decides: a kind named in the metadata wins over the system client flag, and the
// flag wins over an actor id. A flagged row that also has an actor id is thus "system_client", not
// "user".
std::string actor_kind(const nlohmann::json& metadata, const db::AuditRow& row) {
  if (auto kind = text_member(metadata, "actor_kind")) return std::move(*kind);
  if (row.actor_is_system_client) return "system_client";
  if (row.activity.actor_id) return "user";
  return "system";
}

void write_uuid(json::Writer& out, std::string_view key, const std::optional<Uuid>& id) {
  out.key(key);
  if (id) {
    out.string(id->to_string());
  } else {
    out.null();
  }
}

}  // namespace

std::string audit_time_text(Timestamp at) {
  return format_rfc3339(at, Rfc3339Style::Z, Rfc3339Fraction::Micros);
}

AuditEvent audit_event_from_activity(db::AuditRow row, const db::AuditSource& source) {
  auto& activity = row.activity;
  AuditEvent event;
  // The lookup needs activity_type intact, so it has to come before the move into event.type
  // below.
  if (const auto* entry = find_catalogue_entry(activity.activity_type)) {
    event.category = entry->category;
    event.outcome = entry->outcome;
  }
  event.event_id = activity.id;
  event.occurred_at = audit_time_text(activity.created_at);

  nlohmann::json metadata = nlohmann::json::object();
  // Metadata that is an array or a scalar is kept as it is; the member lookups below then find
  // nothing in it.
  if (activity.metadata && !activity.metadata->is_null()) metadata = std::move(*activity.metadata);

  event.actor.kind = actor_kind(metadata, row);
  event.actor.id = activity.actor_id;
  event.actor.name = std::move(activity.actor_name);

  event.target.key = text_member(metadata, "feature_key");
  // `key` is tried only when `feature_key` is missing or not a string; an empty `feature_key`
  // counts as present.
  if (!event.target.key) event.target.key = text_member(metadata, "key");
  event.environment_id = uuid_member(metadata, "environment_id");
  if (!event.environment_id) event.environment_id = uuid_member(metadata, "environmentId");

  event.type = std::move(activity.activity_type);
  event.target.type = std::move(activity.entity_type);
  event.target.id = std::move(activity.entity_id);
  event.team_id = activity.team_id;
  event.description = std::move(activity.description);
  event.metadata = std::move(metadata);
  event.source = source;
  return event;
}

// The replace handler matters because the default one throws on a string that is not UTF-8, and a
// single such row would then break off a CSV export.
std::string compact_json(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map, so every object is written with its keys
  // in ascending byte order, at every depth.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_audit_event_json(std::string& text, const AuditEvent& event) {
  json::Writer out(text);
  out.begin_object();
  out.key("schema_version").integer(event.schema_version);
  out.member("event_id", event.event_id.to_string());
  out.member("occurred_at", event.occurred_at);
  out.member("type", event.type);
  out.member("category", category_name(event.category));
  out.member("outcome", outcome_name(event.outcome));
  out.key("actor").begin_object();
  write_uuid(out, "id", event.actor.id);
  out.member("name", event.actor.name);
  out.member("kind", event.actor.kind);
  out.end_object();
  out.key("target").begin_object();
  out.member("type", event.target.type);
  out.member("id", event.target.id);
  out.member("key", event.target.key);
  out.end_object();
  write_uuid(out, "team_id", event.team_id);
  write_uuid(out, "environment_id", event.environment_id);
  out.member("description", event.description);
  out.member("metadata", event.metadata);
  out.key("source").begin_object();
  out.member("product", event.source.product);
  out.member("installation_id", event.source.installation_id.to_string());
  out.member("version", event.source.version);
  out.end_object();
  out.end_object();
}

std::string audit_event_json(const AuditEvent& event) {
  std::string out;
  append_audit_event_json(out, event);
  return out;
}

}  // namespace quorvel::logic
