// The inbound Jira event log (`jira_integration_events`) as the event store hands it out and
// takes it in: one row per delivery that reached the webhook, with what the status rules made of
// it. The JSON columns stay untyped here; the webhook and the event list read them as rule
// results and Jira actors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// An event as first stored; `received_at` is the database's time of the insert.
struct NewJiraEvent {
  Uuid id;
  Uuid integration_id;
  std::optional<std::string> issue_key;
  std::optional<std::string> jira_status;
  std::optional<nlohmann::json> jira_actor;  // {"accountId", "displayName"}
  std::optional<std::string> delivery_hash;
  nlohmann::json results = nlohmann::json::array();
  std::vector<std::string> unknown_environments;
  std::vector<std::string> unknown_features;
  std::optional<std::string> ignored;
  std::optional<std::string> error;
};

// One row, every column in table order.
struct JiraEventRow {
  Uuid id;
  Uuid integration_id;
  Timestamp received_at;
  std::optional<std::string> issue_key;
  std::optional<std::string> jira_status;
  std::optional<nlohmann::json> jira_actor;
  std::optional<std::string> delivery_hash;
  nlohmann::json results;
  std::vector<std::string> unknown_environments;
  std::vector<std::string> unknown_features;
  std::optional<std::string> ignored;
  std::optional<std::string> error;
  bool operator==(const JiraEventRow&) const = default;
};

// What the status rules made of a stored delivery, written onto its row as given (none as
// NULL). A failed rule run leaves the results empty and sets `error`.
struct JiraEventOutcome {
  nlohmann::json results = nlohmann::json::array();
  std::vector<std::string> unknown_environments;
  std::vector<std::string> unknown_features;
  std::optional<std::string> ignored;
  std::optional<std::string> error;
};

// The first store of a delivery: the new row, or the earlier one it repeats.
struct StoredDelivery {
  JiraEventRow row;
  bool duplicate = false;
};

// One page, newest first, and the number of the integration's rows.
struct JiraEventPage {
  std::vector<JiraEventRow> items;
  std::int64_t total = 0;
};

}  // namespace quorvel::db
