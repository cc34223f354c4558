// Which peers may link: a holder of a certificate of the cluster's authority is a member only
// under a name that certificate gives it (its subject's common name or a DNS name), and only
// while a node of that id is live in `cluster_nodes`. Without this, any certificate the
// authority ever issued (a retired node's, one made for something else) could link and speak
// as any node; a live member's frames may still name other live nodes, as relays do.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/context.hpp"

namespace quorvel::cluster {

// The admission start_cluster puts into context->admit_peer. Admits at once when a name is a
// node found live lately (context->live_nodes), else asks the registry on context->blocking,
// name after name, until one is live. `done` gets the reason of a refusal, naming the
// certificate's names; a registry that cannot answer refuses too (the peer tries again).
void admit_live_peer(const std::shared_ptr<ClusterContext>& context, std::vector<std::string> names,
                     std::function<void(std::optional<std::string> refusal)> done);

}  // namespace quorvel::cluster
