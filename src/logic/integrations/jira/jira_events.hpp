// Reading what Jira sends and names: the issue keys that deliveries, flag links and the flag
// list filter carry, and what a delivery says about the issue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quorvel::logic {

// The Jira user a delivery names; each part only when Jira gave a non-empty text.
struct JiraActor {
  std::optional<std::string> account_id;
  std::optional<std::string> display_name;
  bool operator==(const JiraActor&) const = default;
};

// What one delivery says about its issue, and what the status rules read of it.
struct JiraInboundEvent {
  std::string issue_key;              // trimmed and upper-cased
  std::optional<std::string> status;  // the status the issue moved into, trimmed, never empty
  JiraActor actor;
  // Tells two deliveries of one change apart: the changelog's id, else the issue's
  // `fields.updated`, as text.
  std::optional<std::string> delivery_ref;
  nlohmann::json fields = nlohmann::json::object();  // the issue's `fields` object
  // Whether the delivery reports a status change that the rules act on.
  bool status_changed = false;
};

// The key trimmed of white space and upper-cased, when it then reads as a Jira issue key: a
// capital letter, one or more capitals, digits or underscores, a dash and an issue number
// without a leading zero ("PROJ-123"). Otherwise InvalidInput "externalKey must be a Jira issue
// key such as PROJ-123".
Result<std::string> validate_jira_issue_key(std::string_view text);

}  // namespace quorvel::logic
