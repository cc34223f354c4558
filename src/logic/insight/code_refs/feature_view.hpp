// Where one flag is referenced in the scanned source code of its team: one entry per branch scan
// that holds references to it, with counts and how recently the team's default branches were
// scanned. Reads only; the caller checks access for the flag's team first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/insight/code_refs/code_refs.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kBranchesDefaultOrAll = "branches must be default or all";

// The `branches` filter: absent or exactly "default" keeps the default branches only (true),
// exactly "all" every branch (false); anything else is refused.
Result<bool> default_branch_only(std::optional<std::string_view> branches);

struct ContextLine {
  std::int32_t line = 0;
  std::string text;
  bool operator==(const ContextLine&) const = default;
};

// A stored context read back as its lines: a list of objects with `line` (a 32-bit integer)
// and `text` (a string), other members ignored, or of [line, text] pairs. Anything else, a
// stored null included, is none: what an older scanner stored never fails the answer.
std::optional<std::vector<ContextLine>> read_context_lines(
    const std::optional<nlohmann::json>& stored);

enum class TeamCoverage { None, Partial, Complete };
std::string_view team_coverage_word(TeamCoverage coverage);

// The flag's team; none when no flag has the id.
Result<std::optional<Uuid>> code_ref_feature_team(const db::CodeRefRepository& store,
                                                  const Uuid& feature_id);

// The answer's text is cut into pieces of about this size (the last may be shorter).
inline constexpr std::size_t kFeatureCodeRefsPieceBytes = 256 * 1024;

// The answer ({"summary", "repositories"}, compact, every member in its documented order) as
// JSON text in pieces that joined are the answer: coverage and last scan over every repository
// of `team_id` against `cutoff`, then the flag's references, one entry per branch scan in the
// store's order. The text is written from the store's rows one reference at a time, never as a
// document, and the first piece, the summary, last, since it counts every reference. A flag
// referenced a few hundred thousand times so costs its rows as the database sent them and the
// text written so far, then the text alone, which goes piece by piece as it is sent.
Result<std::vector<std::string>> write_feature_code_refs(const db::CodeRefRepository& store,
                                                         const Uuid& team_id,
                                                         const Uuid& feature_id,
                                                         bool default_branch_only,
                                                         Timestamp cutoff);

}  // namespace quorvel::logic
