// The vocabulary of the audit trail: every activity type the system writes, with the category
// and outcome an audit event of that type carries and one sentence saying what happened. The
// order is part of the contract: the schema endpoint lists the types in it and a category
// filter resolves to types in it.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::logic {

// Declaration order is the documented order of the names.
enum class AuditCategory {
  Feature,
  Stage,
  Approval,
  Safety,
  AccessPolicy,
  Auth,
  Sso,
  User,
  Team,
  Role,
  Client,
  Environment,
  Pipeline,
  Integration,
  Audit,
  System,
};

// `denied`: a rule refused a request; `blocked`: a safety mechanism stopped a change.
enum class AuditOutcome { Success, Denied, Blocked };

std::string_view category_name(AuditCategory category);
std::string_view outcome_name(AuditOutcome outcome);

struct AuditEventType {
  std::string_view type;
  std::string_view description;
  AuditCategory category;
  AuditOutcome outcome;
};

// Every row, in catalogue order.
std::span<const AuditEventType> audit_catalogue();

// The row of an activity type (exact, case-sensitive), if the catalogue has one.
const AuditEventType* find_catalogue_entry(std::string_view type);

// The types of every row whose category is in the set, in catalogue order.
std::vector<std::string> find_audit_event_type(const std::set<AuditCategory>& categories);

// One of the sixteen names, exactly; otherwise "unknown category " and the name quoted.
std::expected<AuditCategory, std::string> parse_audit_category(std::string_view name);

}  // namespace quorvel::logic
