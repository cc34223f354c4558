// Listing a team's flags: the filter of the flag screens, the one routine that turns it into
// SQL conditions, and the page statement that answers one page together with the number of all
// matching flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_records.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {

class Executor;

// A flag kind to list, or (no kind) the flags that have none yet.
struct FlagKindFilter {
  std::optional<FlagKind> kind;
  bool operator==(const FlagKindFilter&) const = default;
};

// Every field but `include_archived` is optional and adds no condition when absent. Values
// arrive checked and normalised by the feature service (a lifecycle stage as its stored word).
struct FeatureFilter {
  // Part of the key, matched ignoring case; "%", "_" and the backslash match themselves.
  std::optional<std::string> search;
  std::optional<FeatureType> feature_type;
  // The stored word; when given it replaces the archive exclusion, so "archived" lists the
  // archived flags whatever `include_archived` says.
  std::optional<std::string> lifecycle_stage;
  bool include_archived = false;
  // Stale: expired, or (for kinds that are not long-lived, in lifecycle active or deprecated)
  // old and unused. False lists exactly the flags that are not stale.
  std::optional<bool> stale;
  // Part of the owner, matched like `search`; flags without an owner never match.
  std::optional<std::string> owner;
  std::optional<bool> expired;
  // A comma-separated list; a flag matches when it has one of the tags (exact, case-sensitive,
  // unless `tags_ignore_case`). Pieces are trimmed and empty ones dropped; nothing left adds no
  // condition.
  std::optional<std::string> tags;
  // Compare the tags without regard to letter case: the pieces must then arrive lower-cased,
  // and a stored tag matches when its lower-cased form equals one of them.
  bool tags_ignore_case = false;
  // "has_dependencies", "blocked_by_dependencies" or "independent"; any other text is ignored.
  std::optional<std::string> dependency_status;
  // A flag with an approval request in this status (any environment, any age).
  std::optional<std::string> approval_status;
  std::optional<FlagKindFilter> flag_kind;
  // Linked to this Jira issue key (exact comparison; keys are stored in upper case).
  std::optional<std::string> external_key;
  // Referenced on the default branch of one of the team's repositories (true) or not (false).
  std::optional<bool> code_refs;
};

// One page of flags and the number of all flags that match, whatever the paging.
struct FeaturePage {
  std::vector<Feature> features;
  std::int64_t total = 0;
};

// The keyset cursor of the unclassified listing: the last flag of the previous page.
struct UnclassifiedCursor {
  Timestamp created_at{};
  Uuid id;
};

// Appends the filter's conditions, each starting with " AND ", to a statement whose text ends
// in a WHERE condition; values are bound in the order of the fields above.
void push_feature_filter(QueryBuilder& query, const FeatureFilter& filter);

// The flags of the team matching the filter, ordered by key (or by evaluations in the last 30
// days, most first, then key); `limit` at most, after skipping `offset`. A limit of zero or
// less sends only the count. The flags come without dependency edges. A negative offset is
// refused with InvalidInput before anything is sent.
Result<FeaturePage> fetch_feature_page(Executor& executor, const Uuid& team_id,
                                       const FeatureFilter& filter, bool sort_by_recent_evaluations,
                                       std::int64_t limit, std::int64_t offset);

// The number of the team's flags that match the filter.
Result<std::int64_t> count_filtered_features(Executor& executor, const Uuid& team_id,
                                             const FeatureFilter& filter);

// "Offset must not be negative": offsets come from outside and would reach the database.
Result<void> check_offset(std::int64_t offset);

}  // namespace quorvel::db
