// What an approval request would change, as approvers see it before they vote: the flag's
// configuration before and after, each difference sorted into a section of the flag and
// labelled for display, and risk markers that point at the changes that deserve a second look.
// Everything is derived from the request's stored change payload on every answer; nothing of it
// is stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_document.hpp"
#include "core/json_text.hpp"
#include "core/uuid.hpp"
#include "database/governance/approval_records.hpp"
#include "logic/targeting/snapshot_diff.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kRiskDependencyChange = "dependency-change";
inline constexpr std::string_view kRiskEmergencyAction = "emergency-action";
inline constexpr std::string_view kRiskRolloutIncrease = "rollout-increase";
inline constexpr std::string_view kRiskProductionImpact = "production-impact";

// The id of the snapshot the request shows: the payload's "snapshot_id" (else "snapshotId")
// when it is a string; the request id when the key is absent or holds anything else. Votes
// record it as what their voter reviewed.
std::string approval_snapshot_id(const json::TextDocument& change_payload, const Uuid& request_id);

// The markers of one difference, each once, in the order dependency, emergency, rollout,
// production. `production_only_policy`: the request's policy covers production environments
// only, so every difference of it reaches production.
std::vector<std::string_view> approval_diff_risk_markers(const logic::FeatureVersionDiffEntry& entry,
                                                         bool production_only_policy);

// "Metadata", "Environments", "Stages", "Criteria", "Variants", "Dependencies" or "Other".
std::string_view approval_diff_section(std::string_view path);

// The path for display: "feature." dropped, "_" as a space, "." as " / ", "[i]" as " #i";
// "Snapshot" when nothing is left.
std::string approval_diff_label(std::string_view path);

// The change payload as JSON text, written once for the answer that shows it whole and the
// snapshots inside it: the text of each of its top-level members' values is kept apart.
class ApprovalPayloadText {
 public:
  explicit ApprovalPayloadText(const json::TextDocument& change_payload);
  const std::string& text() const { return text_; }
  // The text of `value`, a top-level member of the payload; empty for anything else.
  std::string_view member_text(json::TextDocument::Node value) const;

 private:
  struct Member {
    json::TextDocument::Node value;
    std::size_t start;
    std::size_t length;
  };
  std::string text_;
  std::vector<Member> members_;
};

// {snapshotId, beforeSnapshot, afterSnapshot, entries, riskMarkers, rawSnapshot, malformed}.
// Never fails: a payload that is not an object, or whose stored "diff" does not read as a list
// of differences, is answered with no entries and `malformed` true. `written` is the text of
// `change_payload`.
void write_approval_change_diff(json::Writer& out, const json::TextDocument& change_payload,
                                const ApprovalPayloadText& written, const Uuid& request_id,
                                const db::ApprovalPolicy* policy);

}  // namespace quorvel::rest
