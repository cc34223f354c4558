/*
 * Holds the link repository for the endpoints and hands it to the free functions of
 * external_link.hpp, which do the reading, so rules about missing flags belong there and not here.
 */
#include "logic/integrations/external_link_reads.hpp"

#include <utility>

#include "logic/integrations/external_link.hpp"

namespace quorvel::logic {

ExternalLinkReads::ExternalLinkReads(db::ExternalLinkRepository links) : links_(std::move(links)) {}

Result<std::optional<db::FeatureTeamAndKey>> ExternalLinkReads::find_feature(
    const Uuid& feature_id) const {
  return find_link_feature(links_, feature_id);
}

Result<std::optional<std::vector<db::ExternalLinkRow>>> ExternalLinkReads::list_links(
    const Uuid& feature_id) const {
  return list_external_links(links_, feature_id);
}

}  // namespace quorvel::logic
