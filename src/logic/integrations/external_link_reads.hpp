// The flag link endpoints' reads: the flag a link endpoint names and the links of a flag. The
// changes of links run in the endpoints' own transactions (external_link_tx.hpp).
//
// One instance is built at start-up; it keeps no state besides its store, so one serves every
// thread at once.
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/integrations/external_link.hpp"

namespace quorvel::logic {

class ExternalLinkReads {
 public:
  explicit ExternalLinkReads(db::ExternalLinkRepository links);

  // The team and key of the flag; none when no flag has the id (find_link_feature).
  Result<std::optional<db::FeatureTeamAndKey>> find_feature(const Uuid& feature_id) const;
  // Every link of the flag, oldest first; none when no flag has the id (list_external_links).
  Result<std::optional<std::vector<db::ExternalLinkRow>>> list_links(const Uuid& feature_id) const;

 private:
  db::ExternalLinkRepository links_;
};

}  // namespace quorvel::logic
