// The code-reference endpoints' reads of what scanners uploaded: the team of a flag, where the
// flag is referenced, the team's scanned repositories and its recently deleted keys. Uploads and
// administration run in the endpoints' own transactions instead.
//
// One instance is built at start-up; it keeps no state besides its store, so one serves every
// thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "logic/insight/code_refs/feature_view.hpp"
#include "logic/insight/code_refs/repository_summary.hpp"

namespace quorvel::logic {

class CodeRefReads {
 public:
  explicit CodeRefReads(db::CodeRefRepository store);

  // The flag's team; none when no flag has the id.
  Result<std::optional<Uuid>> feature_team(const Uuid& feature_id) const;
  // The team's coverage and the flag's references as the answer's JSON text in pieces
  // (write_feature_code_refs).
  Result<std::vector<std::string>> feature_code_refs_text(const Uuid& team_id,
                                                          const Uuid& feature_id,
                                                          bool default_branch_only,
                                                          Timestamp cutoff) const;
  // Every repository of the team by name (list_repository_summaries).
  Result<std::vector<CodeRefRepositoryResponse>> repository_summaries(const Uuid& team_id,
                                                                      Timestamp cutoff) const;
  // The team's flags deleted within `days` days whose keys are free (list_deleted_keys).
  Result<std::vector<db::DeletedFeatureKey>> deleted_keys(const Uuid& team_id,
                                                          std::int32_t days) const;

 private:
  db::CodeRefRepository store_;
};

}  // namespace quorvel::logic
