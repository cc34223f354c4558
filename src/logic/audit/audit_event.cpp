#include "logic/audit/audit_event.hpp"

#include <utility>

#include "core/json_text.hpp"
#include "core/time.hpp"

namespace quorvel::logic {
namespace {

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

std::optional<Uuid> uuid_member(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto id = Uuid::parse(value->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return *id;
}

std::string actor_kind(const nlohmann::json& metadata, const db::AuditRow& row) {
  if (auto kind = text_member(metadata, "actor_kind")) return std::move(*kind);
  if (row.actor_is_system_client) return "system_client";
  if (row.activity.actor_id) return "user";
  return "system";
}

void append_uuid(std::string& out, const std::optional<Uuid>& id) {
  if (!id) {
    out += "null";
    return;
  }
  out += '"';
  out += id->to_string();
  out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string audit_time_text(Timestamp at) {
  return format_rfc3339(at, Rfc3339Style::Z, Rfc3339Fraction::Micros);
}

AuditEvent audit_event_from_activity(db::AuditRow row, const db::AuditSource& source) {
  auto& activity = row.activity;
  AuditEvent event;
  if (const auto* entry = find_catalogue_entry(activity.activity_type)) {
    event.category = entry->category;
    event.outcome = entry->outcome;
  }
  event.event_id = activity.id;
  event.occurred_at = audit_time_text(activity.created_at);

  nlohmann::json metadata = nlohmann::json::object();
  if (activity.metadata && !activity.metadata->is_null()) metadata = std::move(*activity.metadata);

  event.actor.kind = actor_kind(metadata, row);
  event.actor.id = activity.actor_id;
  event.actor.name = std::move(activity.actor_name);

  event.target.key = text_member(metadata, "feature_key");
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

std::string compact_json(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map, so every object is written with its keys
  // in ascending byte order, at every depth.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_audit_event_json(std::string& out, const AuditEvent& event) {
  out += "{\"schema_version\":";
  out += std::to_string(event.schema_version);
  out += ",\"event_id\":\"";
  out += event.event_id.to_string();
  out += "\",\"occurred_at\":";
  json::append_quoted(out, event.occurred_at);
  out += ",\"type\":";
  json::append_quoted(out, event.type);
  out += ",\"category\":\"";
  out += category_name(event.category);
  out += "\",\"outcome\":\"";
  out += outcome_name(event.outcome);
  out += "\",\"actor\":{\"id\":";
  append_uuid(out, event.actor.id);
  out += ",\"name\":";
  append_optional_string(out, event.actor.name);
  out += ",\"kind\":";
  json::append_quoted(out, event.actor.kind);
  out += "},\"target\":{\"type\":";
  json::append_quoted(out, event.target.type);
  out += ",\"id\":";
  json::append_quoted(out, event.target.id);
  out += ",\"key\":";
  append_optional_string(out, event.target.key);
  out += "},\"team_id\":";
  append_uuid(out, event.team_id);
  out += ",\"environment_id\":";
  append_uuid(out, event.environment_id);
  out += ",\"description\":";
  json::append_quoted(out, event.description);
  out += ",\"metadata\":";
  out += compact_json(event.metadata);
  out += ",\"source\":{\"product\":";
  json::append_quoted(out, event.source.product);
  out += ",\"installation_id\":\"";
  out += event.source.installation_id.to_string();
  out += "\",\"version\":";
  json::append_quoted(out, event.source.version);
  out += "}}";
}

std::string audit_event_json(const AuditEvent& event) {
  std::string out;
  append_audit_event_json(out, event);
  return out;
}

}  // namespace quorvel::logic
