#include "logic/insight/code_refs/feature_view.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/json.hpp"
#include "logic/insight/code_refs/repository_summary.hpp"

namespace quorvel::logic {
namespace {

using nlohmann::ordered_json;

std::optional<ContextLine> read_context_line(const nlohmann::json& element) {
  const nlohmann::json* line = nullptr;
  const nlohmann::json* text = nullptr;
  if (element.is_array()) {
    if (element.size() != 2) return {};
    line = &element[0];
    text = &element[1];
  } else if (element.is_object()) {
    // A stored object has each key once (JSONB keeps the last of a repeated one).
    const auto l = element.find("line");
    const auto t = element.find("text");
    if (l == element.end() || t == element.end()) return {};
    line = &*l;
    text = &*t;
  } else {
    return {};
  }
  const auto number = quorvel::json::read<std::int32_t>(*line);
  if (!number || !text->is_string()) return {};
  return ContextLine{.line = *number, .text = text->get<std::string>()};
}

ordered_json reference_json(const db::CodeReferenceRow& reference) {
  ordered_json out;
  out["key"] = reference.feature_key;
  out["path"] = reference.path;
  out["line"] = reference.line;
  out["kind"] = reference.kind;
  out["alias"] = quorvel::json::or_null(reference.alias);
  out["project"] = quorvel::json::or_null(reference.project);
  out["isTest"] = reference.is_test;
  if (auto lines = read_context_lines(reference.context)) {
    ordered_json context = ordered_json::array();
    for (const auto& line : *lines) {
      ordered_json item;
      item["line"] = line.line;
      item["text"] = line.text;
      context.push_back(std::move(item));
    }
    out["context"] = std::move(context);
  } else {
    out["context"] = nullptr;
  }
  return out;
}

}  // namespace

Result<bool> default_branch_only(std::optional<std::string_view> branches) {
  if (!branches || *branches == "default") return true;
  if (*branches == "all") return false;
  return fail(ServiceError::invalid_input(std::string(kBranchesDefaultOrAll)));
}

std::optional<std::vector<ContextLine>> read_context_lines(
    const std::optional<nlohmann::json>& stored) {
  if (!stored || !stored->is_array()) return std::nullopt;
  std::vector<ContextLine> lines;
  lines.reserve(stored->size());
  for (const auto& element : *stored) {
    auto line = read_context_line(element);
    if (!line) return std::nullopt;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::string_view team_coverage_word(TeamCoverage coverage) {
  switch (coverage) {
    case TeamCoverage::None:
      return "none";
    case TeamCoverage::Partial:
      return "partial";
    case TeamCoverage::Complete:
      return "complete";
  }
  return "none";
}

Result<std::optional<Uuid>> code_ref_feature_team(const db::CodeRefRepository& store,
                                                  const Uuid& feature_id) {
  return store.get_feature_team(feature_id);
}

Result<FeatureCodeRefsView> load_feature_code_refs(const db::CodeRefRepository& store,
                                                   const Uuid& team_id, const Uuid& feature_id,
                                                   bool default_branch_only, Timestamp cutoff) {
  auto repositories = store.list_team_repositories(team_id);
  if (!repositories) return fail(std::move(repositories).error());
  FeatureCodeRefsView view;
  std::unordered_set<Uuid> covered;
  for (const auto& entry : *repositories) {
    const auto& repository = entry.repository;
    if (repository_covered(repository.default_branch, entry.branches, cutoff)) {
      covered.insert(repository.id);
    }
    for (const auto& branch : entry.branches) {
      if (branch.name != repository.default_branch) continue;
      if (!view.last_scan_at || branch.scanned_at > *view.last_scan_at) {
        view.last_scan_at = branch.scanned_at;
      }
    }
  }
  if (repositories->empty()) {
    view.coverage = TeamCoverage::None;
  } else {
    view.coverage =
        covered.size() == repositories->size() ? TeamCoverage::Complete : TeamCoverage::Partial;
  }

  auto groups = store.list_feature_references(feature_id, default_branch_only);
  if (!groups) return fail(std::move(groups).error());
  std::set<std::pair<Uuid, std::string>> files;
  std::unordered_set<Uuid> referencing;
  view.entries.reserve(groups->size());
  for (auto& group : *groups) {
    const Uuid repository_id = group.repository.id;
    view.refs += group.references.size();
    for (const auto& reference : group.references) files.emplace(repository_id, reference.path);
    referencing.insert(repository_id);
    view.entries.push_back({.group = std::move(group), .covered = covered.contains(repository_id)});
  }
  view.files = files.size();
  view.repositories = referencing.size();
  return view;
}

ordered_json feature_code_refs_json(const FeatureCodeRefsView& view) {
  ordered_json entries = ordered_json::array();
  for (const auto& entry : view.entries) {
    const auto& repository = entry.group.repository;
    const auto& branch = entry.group.branch;
    ordered_json references = ordered_json::array();
    for (const auto& reference : entry.group.references) {
      references.push_back(reference_json(reference));
    }
    ordered_json item;
    item["id"] = repository.id.to_string();
    item["name"] = repository.name;
    item["branch"] = branch.name;
    item["commitSha"] = branch.commit_sha;
    item["scannedAt"] = format_rfc3339(branch.scanned_at, Rfc3339Style::Z);
    item["covered"] = entry.covered;
    item["browseUrlTemplate"] = quorvel::json::or_null(repository.browse_url_template);
    item["references"] = std::move(references);
    entries.push_back(std::move(item));
  }
  ordered_json summary;
  summary["refs"] = view.refs;
  summary["files"] = view.files;
  summary["repositories"] = view.repositories;
  summary["lastScanAt"] = view.last_scan_at
                              ? ordered_json(format_rfc3339(*view.last_scan_at, Rfc3339Style::Z))
                              : ordered_json(nullptr);
  summary["coverage"] = team_coverage_word(view.coverage);
  ordered_json out;
  out["summary"] = std::move(summary);
  out["repositories"] = std::move(entries);
  return out;
}

}  // namespace quorvel::logic
