// The listener of the cluster links: binds the listen address, accepts peers, makes each pass
// the TLS handshake of the cluster's authority in time and serves it as a link of its own.
// Whoever reaches the port is bounded before a byte is read: in the handshakes one address may
// have in progress and in the inbound links of all addresses together (the context's limits);
// beyond them a socket is closed at once.
#pragma once

#include <memory>
#include <string>

#include "cluster/context.hpp"

namespace quorvel::cluster {

// Resolves and binds `listen_addr` (the first address that binds, SO_REUSEADDR, backlog 1024)
// and accepts until abort(), which closes the listening socket and every link it accepted. An
// accept that fails (out of descriptors, say) is logged, at most every 10 s, and tried again
// after a short pause. A failed bind is logged and ends it; the node still connects out.
std::shared_ptr<ClusterTask> run_cluster_listener(std::string listen_addr,
                                                  std::shared_ptr<ClusterContext> context);

}  // namespace quorvel::cluster
