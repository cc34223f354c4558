/*
 * Turns the stored change payload of an approval request into the JSON that approvers read.
 * write_approval_change_diff drives the rest: it takes the before and after images, or else a
 * stored list of differences, and writes each difference with a section, a label and its risk
 * markers. One list without repeats gathers the markers of the differences and then those stored
 * in the payload, and is written after the entries. An ApprovalPayloadText must be built from the
 * same payload beforehand, because the answer copies slices of its text and does not serialize the
 * snapshots again.
 */
#include "rest/governance/approval_change_diff.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace quorvel::rest {
namespace {

using json::TextDocument;
using Node = TextDocument::Node;

// Older writers of the payload used other names for the same members; the first present wins.
constexpr std::array<std::string_view, 3> kBeforeKeys = {"before_snapshot", "beforeSnapshot",
                                                         "before"};
// Searched apart from the "before" names, so a payload may mix spellings: "before" and
// "afterSnapshot" still make a pair.
constexpr std::array<std::string_view, 3> kAfterKeys = {"after_snapshot", "afterSnapshot",
                                                        "after"};

std::string diff_lower(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A present member counts even when it holds null.
template <std::size_t N>
std::optional<Node> first_present(const TextDocument& payload,
                                  const std::array<std::string_view, N>& keys) {
  for (const auto key : keys) {
    if (auto value = payload.find(TextDocument::root(), key)) return value;
  }
  return std::nullopt;
}

// The text of the payload member `value`, or null when it is absent.
void write_present(json::Writer& out, std::string_view key, std::optional<Node> value,
                   const TextDocument& payload, const ApprovalPayloadText& written) {
  // The key is written in every case, so the answer keeps its shape. An empty member_text means
  // "not a top-level member", as a JSON value written out is never empty text (an empty string
  // still has its quotes); the value is then serialized from the tree.
  out.key(key);
  if (!value) {
    out.null();
  } else if (const auto text = written.member_text(*value); !text.empty()) {
    out.raw(text);
  } else {
    out.value(payload, *value);
  }
}

// The linear search keeps the order in which markers were first seen.
void append_once(std::vector<std::string>& markers, std::string_view marker) {
  if (std::find(markers.begin(), markers.end(), marker) == markers.end()) {
    markers.emplace_back(marker);
  }
}

// The approval service's own markers of the change; elements that are not words are passed over.
void append_stored_markers(const TextDocument& payload, std::vector<std::string>& markers) {
  // The second spelling is tried only when the first is absent. A "risk_markers" that is present
  // but not an array therefore yields no stored markers, even beside a valid "riskMarkers".
  auto stored = payload.find(TextDocument::root(), "risk_markers");
  if (!stored) stored = payload.find(TextDocument::root(), "riskMarkers");
  if (!stored || !payload.is_array(*stored)) return;
  for (std::size_t i = 0; i < payload.size(*stored); ++i) {
    const Node marker = payload.child(*stored, i);
    if (payload.is_string(marker)) append_once(markers, payload.string(marker));
  }
}

}  // namespace

std::string approval_snapshot_id(const TextDocument& change_payload, const Uuid& request_id) {
  auto id = change_payload.find(TextDocument::root(), "snapshot_id");
  // A present "snapshot_id" of another type is not passed over for the other spelling.
  if (!id) id = change_payload.find(TextDocument::root(), "snapshotId");
  if (id && change_payload.is_string(*id)) return change_payload.string(*id);
  return request_id.to_string();
}

std::vector<std::string_view> approval_diff_risk_markers(const logic::FeatureVersionDiffEntry& entry,
                                                         bool production_only_policy) {
  // The views point at string literals, so they stay valid after the entry is gone.
  std::vector<std::string_view> markers;
  const std::string path = diff_lower(entry.path);
  if (path.starts_with("dependencies")) markers.push_back(kRiskDependencyChange);
  if (contains(path, "kill_switch") || contains(path, "killswitch") ||
      contains(path, "rollback")) {
    markers.push_back(kRiskEmergencyAction);
  }
  // Only a rise counts: a weight going from 10 to 25 is marked, one going from 25 to 10 is not,
  // and a newly added weight has no earlier value to compare. The type tests come first because
  // get<double> throws on a string.
  if (contains(path, "weight") && entry.before && entry.after && entry.before->is_number() &&
      entry.after->is_number() && entry.after->get<double>() > entry.before->get<double>()) {
    markers.push_back(kRiskRolloutIncrease);
  }
  // The path was lowered but the new value is compared in its own case: "DEPLOYMENT_REQUESTED"
  // under "stages[0].status" contains "DEPLOY" and is marked. is_string must be tested before
  // get_ref, which throws on another type.
  const bool moves_to_live = entry.after && entry.after->is_string() &&
                             contains(path, "status") &&
                             (contains(entry.after->get_ref<const std::string&>(), "DEPLOY") ||
                              contains(entry.after->get_ref<const std::string&>(), "ROLLBACK"));
  if (production_only_policy || moves_to_live) markers.push_back(kRiskProductionImpact);
  return markers;
}

// The first match wins, so the order of the tests matters: "stages[0].environment_id" is "Stages",
// and only a path under none of the earlier prefixes can become "Environments". The prefixes are
// matched in the case given, the word "environment" in any case.
std::string_view approval_diff_section(std::string_view path) {
  if (path.starts_with("feature.") || path == "feature") return "Metadata";
  if (path.starts_with("stages")) return "Stages";
  if (path.starts_with("criteria")) return "Criteria";
  if (path.starts_with("variants")) return "Variants";
  if (path.starts_with("dependencies")) return "Dependencies";
  if (contains(diff_lower(path), "environment")) return "Environments";
  return "Other";
}

// Works in two passes: the prefix is cut first, then single characters are replaced.
// "stages[0].target_weight" becomes "stages #0 / target weight", and "feature.kill_switch" becomes
// "kill switch".
std::string approval_diff_label(std::string_view path) {
  constexpr std::string_view kFeaturePrefix = "feature.";
  std::string without_prefix;
  without_prefix.reserve(path.size());
  // The prefix is dropped wherever it stands, not just at the start: "old.feature.name" is reduced
  // to "old.name" before the second pass.
  for (std::size_t at = 0; at < path.size();) {
    if (path.substr(at).starts_with(kFeaturePrefix)) {
      at += kFeaturePrefix.size();
    } else {
      without_prefix.push_back(path[at++]);
    }
  }
  std::string label;
  // Only a hint for the growth: "." turns into three characters and "[" into two, and a longer
  // label still reallocates.
  label.reserve(without_prefix.size() + 8);
  for (const char c : without_prefix) {
    switch (c) {
      case '_':
        label.push_back(' ');
        break;
      case '.':
        label.append(" / ");
        break;
      case '[':
        label.append(" #");
        break;
      case ']':
        break;
      default:
        label.push_back(c);
    }
  }
  if (label.empty()) return "Snapshot";
  return label;
}

ApprovalPayloadText::ApprovalPayloadText(const TextDocument& change_payload) {
  const Node root = TextDocument::root();
  // A payload that is not an object has no members to note, so member_text finds nothing for it
  // while text() still holds the whole value.
  if (!change_payload.is_object(root)) {
    change_payload.write(text_, root);
    return;
  }
  // Written member by member, as the whole value would be, noting where each value's text lies.
  json::Writer out(text_);
  out.begin_object();
  for (std::size_t i = 0; i < change_payload.size(root); ++i) {
    const Node member = change_payload.child(root, i);
    out.key(change_payload.key(member));
    // Taken after the key, so that the slice holds the value alone. Offsets are kept rather than
    // pointers because text_ may reallocate as later members are appended.
    const std::size_t start = text_.size();
    out.value(change_payload, member);
    members_.push_back({.value = member, .start = start, .length = text_.size() - start});
  }
  out.end_object();
}

// Finds the member by its node, not by its name. The view points into text_, so this object must
// outlive its use.
std::string_view ApprovalPayloadText::member_text(Node value) const {
  for (const auto& member : members_) {
    if (member.value == value) return std::string_view(text_).substr(member.start, member.length);
  }
  return {};
}

void write_approval_change_diff(json::Writer& out, const TextDocument& change_payload,
                                const ApprovalPayloadText& written, const Uuid& request_id,
                                const db::ApprovalPolicy* policy) {
  const Node root = TextDocument::root();
  // Both stay empty for a payload that is not an object, and both snapshots are then written as
  // null.
  std::optional<Node> before;
  std::optional<Node> after;
  std::vector<logic::FeatureVersionDiffEntry> differences;
  bool malformed = false;
  if (!change_payload.is_object(root)) {
    malformed = true;
  } else {
    before = first_present(change_payload, kBeforeKeys);
    after = first_present(change_payload, kAfterKeys);
    // An image holding null counts as present. With one image or none, the stored "diff" is read;
    // when that is absent too, the answer has no entries but is not malformed.
    if (before && after) {
      // Both images at hand: compare them, whatever list of differences was stored with them.
      logic::diff_json_snapshots("", change_payload, *before, change_payload, *after, differences);
    } else if (const auto stored = change_payload.find(root, "diff")) {
      auto read = logic::read_diff_entries(change_payload.tree(*stored));
      if (read) {
        differences = std::move(*read);
      } else {
        malformed = true;
      }
    }
  }

  out.begin_object();
  out.member("snapshotId", approval_snapshot_id(change_payload, request_id));
  write_present(out, "beforeSnapshot", before, change_payload, written);
  write_present(out, "afterSnapshot", after, change_payload, written);
  out.key("entries").begin_array();
  std::vector<std::string> markers;
  // Without a policy, production impact can come only from the changed status value.
  const bool production_only = policy != nullptr && policy->applies_to == "production_only";
  for (const auto& difference : differences) {
    out.begin_object();
    out.member("path", difference.path);
    out.member("section", approval_diff_section(difference.path));
    out.member("label", approval_diff_label(difference.path));
    out.member("changeType", difference.change_type);
    out.member("before", difference.before);
    out.member("after", difference.after);
    out.key("riskMarkers").begin_array();
    // Each marker goes to its own entry and also into the list for the whole request.
    for (const auto marker : approval_diff_risk_markers(difference, production_only)) {
      out.string(marker);
      append_once(markers, marker);
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  // Added after the derived markers, so those come first and a stored duplicate is dropped.
  if (change_payload.is_object(root)) append_stored_markers(change_payload, markers);
  out.key("riskMarkers").begin_array();
  for (const auto& marker : markers) out.string(marker);
  out.end_array();
  // Embedded as JSON, not as a quoted string.
  out.key("rawSnapshot").raw(written.text());
  out.member("malformed", malformed);
  out.end_object();
}

}  // namespace quorvel::rest
