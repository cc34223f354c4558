// The listener of the cluster links: binds the listen address, accepts peers, makes each pass
// the TLS handshake of the cluster's authority in time and serves it as a link of its own.
#pragma once

#include <memory>
#include <string>

#include "cluster/context.hpp"

namespace quorvel::cluster {

// Resolves and binds `listen_addr` (the first address that binds, SO_REUSEADDR, backlog 1024)
// and accepts until an accept fails, which ends the listener and every link it accepted, or
// until abort(), which closes the listening socket and those links. A failed bind is logged
// and ends it; the node still connects out.
std::shared_ptr<ClusterTask> run_cluster_listener(std::string listen_addr,
                                                  std::shared_ptr<ClusterContext> context);

}  // namespace quorvel::cluster
