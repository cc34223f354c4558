// The text form of an audit position, handed to pollers as an opaque page cursor: the compact
// JSON {"v":1,"l":<legacy?>,"t"|"x":...,"i":<id>} in unpadded URL-safe Base64. A cursor names
// a position only; it carries neither the order nor the filters of the request that made it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/audit/audit_event.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kInvalidCursor = "invalid cursor";

std::string encode_audit_cursor(const db::AuditCursor& position);

// Any failure is the one error "invalid cursor"; the cause is not told.
std::expected<db::AuditCursor, std::string> decode_audit_cursor(std::string_view text);

// Absent or "asc": ascending; "desc": descending; anything else: "unknown order " with the
// text quoted and ": use asc or desc".
std::expected<db::AuditOrder, std::string> parse_audit_order(std::optional<std::string_view> order);

}  // namespace quorvel::logic
