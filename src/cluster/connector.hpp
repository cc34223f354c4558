// The link to one peer address that this node opens: connect, TLS handshake, run the link,
// wait, forget what queued up meanwhile, and again, until aborted.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cluster/context.hpp"

namespace quorvel::cluster {

// Runs the connector of `peer_address` ("host:port", resolved again on every attempt) until
// abort(), which ends the attempt or link under way and the cycle. After every established
// link's handshake it calls the context's resync with the start of the time whose frames from
// the peer may have been missed. `reconnect_delay` is taken as given.
std::shared_ptr<ClusterTask> run_peer_connector(std::string peer_address,
                                                std::chrono::milliseconds reconnect_delay,
                                                std::shared_ptr<ClusterContext> context);

}  // namespace quorvel::cluster
