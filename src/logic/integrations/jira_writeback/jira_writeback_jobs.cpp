/*
 * Converts job payloads between structs and stored JSON, and builds the dedupe keys of jobs
 * derived from activity. The readers check each type before they access a value, so a payload of
 * the wrong shape gives nullopt instead of an exception.
 */
#include "logic/integrations/jira_writeback/jira_writeback_jobs.hpp"

#include <fmt/format.h>

namespace quorvel::logic {

nlohmann::json to_json(const JiraCommentPayload& payload) {
  return nlohmann::json{{kJiraCommentLinesMember, payload.lines}};
}

nlohmann::json to_json(const JiraUnlinkPayload& payload) {
  return nlohmann::json{{kJiraUnlinkFeatureMember, payload.feature_id.to_string()}};
}

nlohmann::json remote_link_payload() { return nlohmann::json::object(); }

// Elements that are not strings are dropped without failing the read: ["a", 3, "b"] gives "a" and
// "b", while [3] gives nothing.
std::optional<JiraCommentPayload> read_comment_payload(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto lines = payload.find(kJiraCommentLinesMember);
  if (lines == payload.end() || !lines->is_array()) return std::nullopt;
  JiraCommentPayload read;
  for (const auto& line : *lines) {
    if (line.is_string()) read.lines.push_back(line.get<std::string>());
  }
  if (read.lines.empty()) return std::nullopt;
  return read;
}

std::optional<JiraUnlinkPayload> read_unlink_payload(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto feature = payload.find(kJiraUnlinkFeatureMember);
  if (feature == payload.end() || !feature->is_string()) return std::nullopt;
  // get_ref throws on another JSON type, so the is_string test has to come first.
  auto id = Uuid::parse(feature->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return JiraUnlinkPayload{.feature_id = *id};
}

std::string activity_comment_dedupe_key(const Uuid& activity_id, const Uuid& integration_id,
                                        std::string_view issue_key) {
  return fmt::format("activity:{}:{}:{}", activity_id, integration_id, issue_key);
}

// The activity id is part of the key, so a later activity on the same flag and issue queues a
// fresh link job.
std::string activity_remote_link_dedupe_key(const Uuid& integration_id, std::string_view issue_key,
                                            const Uuid& feature_id, const Uuid& activity_id) {
  return fmt::format("link:{}:{}:{}:activity:{}", integration_id, issue_key, feature_id,
                     activity_id);
}

// There is no issue part: one activity gives at most one unlink job per integration.
std::string activity_unlink_dedupe_key(const Uuid& activity_id, const Uuid& integration_id) {
  return fmt::format("unlink:{}:{}", activity_id, integration_id);
}

}  // namespace quorvel::logic
