// The in-process broadcast channels of the server and the items they carry. Start-up
// creates each channel once; everyone else holds senders (cheap copies) or subscribes a receiver
// of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/broadcast.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/governance/approval_records.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::logic {

// One stored evaluation record, announced to the dashboard stream and the cluster peers.
struct FeatureEvaluationEvent {
  Uuid event_id;  // made for the announcement; not the stored row's id
  std::string feature_key;
  std::string environment_id;
  Uuid client_id;
  Timestamp evaluated_at;
  bool evaluation_result = false;
  bool prior_assignment = false;
  std::optional<std::string> user_context;

  friend bool operator==(const FeatureEvaluationEvent&, const FeatureEvaluationEvent&) = default;
};

// A created or changed approval request, for the dashboard streams of its team: the request as
// stored, its votes oldest first (empty when they could not be read) and the team of its policy.
struct ApprovalRequestEvent {
  db::ApprovalRequest request;
  std::vector<db::ApprovalVote> votes;
  Uuid team_id;

  friend bool operator==(const ApprovalRequestEvent&, const ApprovalRequestEvent&) = default;
};

// An SDK client that was deleted or changed (announced by the deleting request, and by the
// change feed for a change made anywhere): its open update streams check its credentials again
// and end when they no longer hold.
struct ClientRevocation {
  Uuid client_id;

  friend bool operator==(const ClientRevocation&, const ClientRevocation&) = default;
};

// Sessions that were revoked: those of one user, or all of them. A live dashboard stream that
// a notice covers checks its reader's session again.
struct SessionRevocation {
  std::optional<Uuid> user_id;  // absent: every session

  static SessionRevocation all_sessions() { return {}; }
  static SessionRevocation of_user(const Uuid& user_id) { return {user_id}; }

  bool covers(const Uuid& user) const { return !user_id || *user_id == user; }

  friend bool operator==(const SessionRevocation&, const SessionRevocation&) = default;
};

// An order to end the update streams that may hold flags changed while this process could not
// hear of the changes (a cluster link was down): those of one team, or every stream, that
// subscribed before the given time. Their clients subscribe again and read the flags afresh; a
// stream subscribed later read its flags after the change and stays.
struct StreamResync {
  std::optional<std::string> team_id;  // hyphenated lower case; absent: every stream
  std::chrono::steady_clock::time_point subscribed_before;

  friend bool operator==(const StreamResync&, const StreamResync&) = default;
};

// A notice to the live dashboard streams that this process may have missed news of the
// evaluations and approval requests other processes stored (it could not hear their
// announcements for a while): the streams that refresh on such news read their figures afresh.
struct DashboardRefresh {
  friend bool operator==(const DashboardRefresh&, const DashboardRefresh&) = default;
};

using ApprovalEvents = Broadcast<ApprovalRequestEvent>;
// Committed flag changes on their way to the update streams and the cluster peers: the wire
// message itself, so that a stream forwards what it receives as it is.
using FeatureUpdates = Broadcast<cindral::FeatureUpdate>;
using EvaluationEvents = Broadcast<FeatureEvaluationEvent>;
using ClientRevocations = Broadcast<ClientRevocation>;
using SessionRevocations = Broadcast<SessionRevocation>;
using StreamResyncs = Broadcast<StreamResync>;
using DashboardRefreshes = Broadcast<DashboardRefresh>;

// How many items each channel keeps for a receiver that reads late.
inline constexpr std::size_t kApprovalEventsCapacity = 128;
inline constexpr std::size_t kFeatureUpdatesCapacity = 128;
inline constexpr std::size_t kEvaluationEventsCapacity = 512;
inline constexpr std::size_t kClientRevocationsCapacity = 64;
inline constexpr std::size_t kSessionRevocationsCapacity = 256;
inline constexpr std::size_t kStreamResyncsCapacity = 64;
// A notice carries nothing: a stream that has one waiting needs no more.
inline constexpr std::size_t kDashboardRefreshesCapacity = 4;

// A sender of each channel, as handed to the HTTP handlers.
struct ChannelSenders {
  // Senders of six fresh channels of their own: what is sent reaches only receivers
  // subscribed through these senders. For tests that need no channel of the server.
  ChannelSenders();
  ChannelSenders(ApprovalEvents::Sender approval_events, FeatureUpdates::Sender feature_updates,
                 EvaluationEvents::Sender evaluation_events,
                 ClientRevocations::Sender client_revocations,
                 SessionRevocations::Sender session_revocations,
                 DashboardRefreshes::Sender dashboard_refreshes);

  ApprovalEvents::Sender approval_events;
  FeatureUpdates::Sender feature_updates;
  EvaluationEvents::Sender evaluation_events;
  ClientRevocations::Sender client_revocations;
  SessionRevocations::Sender session_revocations;
  DashboardRefreshes::Sender dashboard_refreshes;
};

}  // namespace quorvel::logic
