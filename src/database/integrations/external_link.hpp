// The links between flags and issues of an outside tracker (`feature_external_links`). Jira is
// the only tracker, so every stored system is "jira". A flag may link many issues and an issue
// many flags, but a flag links one issue of one system once.
//
// The store checks no rights and validates no field: the issue-key pattern, the URL rule and the
// choice of system are the callers'. It writes no activity record; the endpoints that change
// links run the change with the `_in_tx` forms so that their activity record commits with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/integrations/external_link_records.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

// Statements on the caller's connection or transaction; what they change becomes visible, or is
// undone, with it.

// None when no flag has the id.
Result<std::optional<FeatureTeamAndKey>> get_feature_team_and_key_in_tx(Executor& tx,
                                                                        const Uuid& feature_id);

// A link the flag already has for that system and key (compared exactly) is
// RecordAlreadyExists "external link <system> <key>"; an unknown flag or creator, or a system
// the table does not allow, is a DatabaseError.
Result<ExternalLinkRow> create_link_in_tx(Executor& tx, NewExternalLink link);

// The deleted link; none when no link with that id belongs to that flag (a link of another flag
// is left alone).
Result<std::optional<ExternalLinkRow>> delete_link_in_tx(Executor& tx, const Uuid& feature_id,
                                                         const Uuid& link_id);

// Each operation is one statement on a pooled connection, outside any transaction.
class ExternalLinkRepository {
 public:
  explicit ExternalLinkRepository(std::shared_ptr<Pool> pool);

  Result<std::optional<FeatureTeamAndKey>> get_feature_team_and_key(const Uuid& feature_id) const;
  // Oldest first; links created at the same instant in id order. Empty for an unknown flag.
  Result<std::vector<ExternalLinkRow>> list_feature_links(const Uuid& feature_id) const;
  Result<ExternalLinkRow> create_link(NewExternalLink link) const;
  // Whether a link went.
  Result<bool> delete_link(const Uuid& feature_id, const Uuid& link_id) const;
  // The flags of the team that link the issue, each once, in no defined order. System and key
  // compare exactly, letter case included: the key is matched as stored.
  Result<std::vector<Uuid>> find_linked_features(const Uuid& team_id, std::string_view system,
                                                 std::string_view issue_key) const;

  // Another repository over the same pool.
  std::unique_ptr<ExternalLinkRepository> clone_box() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
