// The links between flags and issues of an outside tracker (`feature_external_links`) as the
// link store hands them out and takes them in. Jira is the only tracker, so every stored system
// is "jira".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// The only system a link can name (the table's check constraint).
inline constexpr std::string_view kJiraLinkSystem = "jira";

// One stored link.
struct ExternalLinkRow {
  Uuid id;
  Uuid feature_id;
  std::string system;
  std::string external_key;
  std::optional<std::string> url;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  bool operator==(const ExternalLinkRow&) const = default;
};

// A link to create; its id is drawn by the store and its time given by the database.
struct NewExternalLink {
  Uuid feature_id;
  std::string system;
  std::string external_key;  // stored as given, letter case included
  std::optional<std::string> url;
  std::optional<Uuid> created_by;
};

// The team and key of one flag.
struct FeatureTeamAndKey {
  Uuid team_id;
  std::string key;
  bool operator==(const FeatureTeamAndKey&) const = default;
};

}  // namespace quorvel::db
