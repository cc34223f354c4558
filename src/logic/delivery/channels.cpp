/*
 * Builds the bundle of senders in one of two ways: over fresh channels with the standard
 * capacities, or from senders of channels that exist already.
 */
#include "logic/delivery/channels.hpp"

#include <utility>

namespace quorvel::logic {

// Each channel object is a temporary, gone once its sender is taken; the sender alone carries the
// channel on, and receivers must subscribe through it.
ChannelSenders::ChannelSenders()
    : approval_events(ApprovalEvents(kApprovalEventsCapacity).sender()),
      feature_updates(FeatureUpdates(kFeatureUpdatesCapacity).sender()),
      evaluation_events(EvaluationEvents(kEvaluationEventsCapacity).sender()),
      client_revocations(ClientRevocations(kClientRevocationsCapacity).sender()),
      session_revocations(SessionRevocations(kSessionRevocationsCapacity).sender()),
      dashboard_refreshes(DashboardRefreshes(kDashboardRefreshesCapacity).sender()) {}

// Parameters share the members' names; inside the parentheses the name means the parameter, which
// is moved from and not used again.
ChannelSenders::ChannelSenders(ApprovalEvents::Sender approval_events,
                               FeatureUpdates::Sender feature_updates,
                               EvaluationEvents::Sender evaluation_events,
                               ClientRevocations::Sender client_revocations,
                               SessionRevocations::Sender session_revocations,
                               DashboardRefreshes::Sender dashboard_refreshes)
    : approval_events(std::move(approval_events)),
      feature_updates(std::move(feature_updates)),
      evaluation_events(std::move(evaluation_events)),
      client_revocations(std::move(client_revocations)),
      session_revocations(std::move(session_revocations)),
      dashboard_refreshes(std::move(dashboard_refreshes)) {}

}  // namespace quorvel::logic
