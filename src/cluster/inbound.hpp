// What a node does with one frame a peer sent: decode it, check that it names a live node of
// the cluster, and handle its payload once: a first sighting is published on the local channel
// and relayed, as received, to every peer; a repeat is ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cluster/context.hpp"
#include "cluster/frame.hpp"

namespace quorvel::cluster {

// The handler start_cluster puts into context->handle_frame. `label` names the link in log
// lines. `resume` is called exactly once, also when handling the frame threw (that is logged):
// before returning when no lookup is needed (the sender is trusted already, or the frame is
// empty, undecodable or names no sender), otherwise from the blocking pool once the sender's row
// was looked up. Needs context->live_nodes and context->blocking.
void handle_inbound_frame(const std::shared_ptr<ClusterContext>& context, const std::string& label,
                          FrameBytes frame, std::function<void()> resume);

}  // namespace quorvel::cluster
