// The contract between the producers of Jira write-back jobs and the sender that delivers them:
// what each job kind carries in its payload, and how each producer names a job (its dedupe key)
// so that deriving the same job twice queues it once.
//
// The queue stores the payload without reading it. Producers write it with the builders below
// and the sender reads it back with the readers, which take any stored JSON: a payload that
// lacks what its kind needs reads as nothing, and the sender gives that job up.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel::logic {

// Member names of the payloads.
inline constexpr std::string_view kJiraCommentLinesMember = "lines";
inline constexpr std::string_view kJiraUnlinkFeatureMember = "featureId";

// A "comment" job: the lines of the comment, in order, composed by the producer. The sender
// turns them into Jira's document or wiki form.
struct JiraCommentPayload {
  std::vector<std::string> lines;
  bool operator==(const JiraCommentPayload&) const = default;
};

// A "remote_link_delete" job: the flag whose remote link goes. The job itself carries no flag id
// (the flag is usually gone by then), so the payload names it.
struct JiraUnlinkPayload {
  Uuid feature_id;
  bool operator==(const JiraUnlinkPayload&) const = default;
};

// {"lines": [...]}.
nlohmann::json to_json(const JiraCommentPayload& payload);
// {"featureId": "<lower-case hyphenated id>"}.
nlohmann::json to_json(const JiraUnlinkPayload& payload);
// A "remote_link" job carries nothing: the sender reads the flag, its links and its stages when
// it sends, so that the link always shows the flag as it is then.
nlohmann::json remote_link_payload();

// The string elements of `lines`, in order, other elements left out. Nothing when `lines` is
// missing, is not an array, or holds no string.
std::optional<JiraCommentPayload> read_comment_payload(const nlohmann::json& payload);
// Nothing unless `featureId` is a string that reads as a UUID.
std::optional<JiraUnlinkPayload> read_unlink_payload(const nlohmann::json& payload);

// Dedupe keys of the jobs derived from an activity record. Ids are written lower-case and
// hyphenated; the issue key exactly as the link or the record holds it.
// "activity:{activity}:{integration}:{issue}".
std::string activity_comment_dedupe_key(const Uuid& activity_id, const Uuid& integration_id,
                                        std::string_view issue_key);
// "link:{integration}:{issue}:{feature}:activity:{activity}".
std::string activity_remote_link_dedupe_key(const Uuid& integration_id, std::string_view issue_key,
                                            const Uuid& feature_id, const Uuid& activity_id);
// "unlink:{activity}:{integration}".
std::string activity_unlink_dedupe_key(const Uuid& activity_id, const Uuid& integration_id);

}  // namespace quorvel::logic
