// The node's own news for its peers: every flag change and evaluation event published on the
// local channels, framed once under this node's id and sent on `outbound_frames`. What a link
// received and published passes here too and is stopped by the shared duplicate filters, so
// nothing goes out twice.
//
// Each forwarder drains its receiver on a strand of context->executor whenever the channel
// signals, so it needs no thread of its own and keeps the channel's order. It ends when its
// channel closes or it is aborted; letting go of the last handle aborts it.
#pragma once

#include <memory>

#include "cluster/context.hpp"

namespace quorvel::cluster {

// Local flag changes to the peers. When it falls behind its channel, the changes it missed
// never reach them: it then ends every link, so that the peers reconnect and catch up.
std::shared_ptr<ClusterTask> forward_features_to_peers(std::shared_ptr<ClusterContext> context);

// Local evaluation events to the peers, keyed by their lowercase id. Best effort: events missed
// when it falls behind are only logged.
std::shared_ptr<ClusterTask> forward_evaluations_to_peers(std::shared_ptr<ClusterContext> context);

}  // namespace quorvel::cluster
