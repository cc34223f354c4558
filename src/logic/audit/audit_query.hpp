// The query of the audit endpoints: the raw parameters as read from the query string, and their
// validation into the filter the audit reader runs. Failures are the message of a 400
// `invalid_input` answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/audit/audit_event.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kRepeatedQueryParameter =
    "invalid query: invalid type: sequence, expected a string";

// application/x-www-form-urlencoded pairs in order: "+" is a space, "%XX" a byte (a "%" without
// two hex digits stays), then invalid UTF-8 is replaced by U+FFFD. Never fails.
std::vector<std::pair<std::string, std::string>> split_audit_query_pairs(std::string_view query);

struct AuditQuery {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> actor_id;
  std::optional<std::string> team_id;
  std::optional<std::vector<std::string>> types;
  std::optional<std::vector<std::string>> exclude_types;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> cursor;
  std::optional<std::string> limit;
  std::optional<std::string> order;
  std::optional<std::string> format;

  // `query` is the text after the first "?" of the target. A one-text parameter given twice
  // fails, and so does a parameter that holds a NUL character; list parameters are cut at
  // commas, trimmed, and empty pieces dropped.
  static std::expected<AuditQuery, std::string> deserialize(std::string_view query);

  // Checks the filters that list and export share, in a fixed order, stopping at the first
  // failure. The result has no cursor, limit 100, ascending order and the summary of the
  // accepted filters.
  std::expected<db::AuditFilter, std::string> validate() const;
};

}  // namespace quorvel::logic
