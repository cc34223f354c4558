// The audit event: the fixed, versioned record an activity row becomes in the audit list and
// the exports, and its one JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "database/audit/audit_event.hpp"
#include "logic/audit/audit_catalogue.hpp"

namespace quorvel::logic {

inline constexpr std::uint32_t kAuditSchemaVersion = 1;

struct AuditActor {
  std::optional<Uuid> id;
  std::optional<std::string> name;
  std::string kind;  // "user", "system_client", "system", or what the metadata says
};

struct AuditTarget {
  std::string type;
  std::string id;
  std::optional<std::string> key;
};

struct AuditEvent {
  std::uint32_t schema_version = kAuditSchemaVersion;
  Uuid event_id;
  std::string occurred_at;  // UTC, six fraction digits, "Z"
  std::string type;
  AuditCategory category = AuditCategory::System;
  AuditOutcome outcome = AuditOutcome::Success;
  AuditActor actor;
  AuditTarget target;
  std::optional<Uuid> team_id;
  std::optional<Uuid> environment_id;
  std::string description;
  nlohmann::json metadata;  // never null: an absent or null metadata is the empty object
  db::AuditSource source;
};

// The event of one row. Types missing from the catalogue are `system` / `success`.
AuditEvent audit_event_from_activity(db::AuditRow row, const db::AuditSource& source);

// The event as one compact JSON object, keys in record order, every key written (absent values
// as null), metadata objects with their keys in ascending byte order at every depth.
std::string audit_event_json(const AuditEvent& event);
void append_audit_event_json(std::string& out, const AuditEvent& event);

// The metadata as compact JSON text, keys sorted; text that is not UTF-8 is replaced.
std::string compact_json(const nlohmann::json& value);

// "2025-03-04T05:06:07.080000Z".
std::string audit_time_text(Timestamp at);

}  // namespace quorvel::logic
