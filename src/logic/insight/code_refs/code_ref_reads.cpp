/*
 * Lets the code-reference endpoints read through one object that holds the store: each method
 * passes the store and its arguments to a free function and returns the result or error unchanged.
 * The methods do not depend on one another's order.
 */
#include "logic/insight/code_refs/code_ref_reads.hpp"

#include <utility>

#include "logic/insight/code_refs/team_reads.hpp"

namespace quorvel::logic {

CodeRefReads::CodeRefReads(db::CodeRefRepository store) : store_(std::move(store)) {}

Result<std::optional<Uuid>> CodeRefReads::feature_team(const Uuid& feature_id) const {
  return code_ref_feature_team(store_, feature_id);
}

Result<std::vector<std::string>> CodeRefReads::feature_code_refs_text(
    const Uuid& team_id, const Uuid& feature_id, bool default_branch_only,
    Timestamp cutoff) const {
  // The cut-off affects only the coverage marks and word; references from older scans are still
  // written.
  return write_feature_code_refs(store_, team_id, feature_id, default_branch_only, cutoff);
}

Result<std::vector<CodeRefRepositoryResponse>> CodeRefReads::repository_summaries(
    const Uuid& team_id, Timestamp cutoff) const {
  return list_repository_summaries(store_, team_id, cutoff);
}

Result<std::vector<db::DeletedFeatureKey>> CodeRefReads::deleted_keys(const Uuid& team_id,
                                                                      std::int32_t days) const {
  return list_deleted_keys(store_, team_id, days);
}

}  // namespace quorvel::logic
