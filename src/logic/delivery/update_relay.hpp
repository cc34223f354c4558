// Flag changes across the server processes that share one database. Each process publishes its
// own changes on its FeatureUpdates channel; the relay tells the other processes of each one
// (a notification on the database's update channel, sent after the commit), and publishes on
// this process's channel what the others announce, so that every process's update streams
// carry every change once, whichever process made it. The same holds for the news the live
// dashboard streams refresh on: stored evaluations and changed approval requests.
//
// An announcement names the change, not the flag's whole configuration (a notification holds
// less than 8000 bytes): the message id, the action, the team, the flag's id and key. A process
// that hears of an UPSERT reads the flag as it now stands and publishes it under the same
// message id; a DELETE it rebuilds from the key and team.
//
// An evaluation event travels whole (its user context only while the notification has room);
// an approval request event names the request, which the hearing process reads with its votes.
//
// With cluster links, a change or evaluation made by a cluster node reaches the other nodes over
// the links; they take from the database only those of processes outside the cluster, and mark
// them seen in the links' duplicate filter, so that no node hears of one twice. Approval events
// have no cluster link: every process takes them from the database.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/uuid.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/governance/approval.hpp"
#include "database/pool.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel::logic {

// The ids of the messages this process's channel received from another process (over the
// cluster links or from the database), so that the relay does not announce them again. Bounded:
// the oldest ids are forgotten first, long after their messages were read.
class ForeignUpdateIds {
 public:
  static constexpr std::size_t kMaxIds = 16384;

  explicit ForeignUpdateIds(std::size_t max_ids = kMaxIds) : max_ids_(max_ids) {}

  void mark(std::string_view message_id);
  bool marked(std::string_view message_id) const;

 private:
  const std::size_t max_ids_;
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
};

// One announcement of a flag change on the update channel.
struct UpdateAnnouncement {
  std::string origin;              // the announcing relay's own id
  bool via_cluster_links = false;  // the origin is a cluster node: its links carry the change
  std::int32_t action = 0;         // wire::kUpdateUpsert or wire::kUpdateDelete
  std::string message_id;
  Uuid team_id;
  std::optional<Uuid> feature_id;  // UPSERT only
  std::string key;

  friend bool operator==(const UpdateAnnouncement&, const UpdateAnnouncement&) = default;
};

// "1|<origin>|<c or ->|<action>|<message id>|<team>|<flag id>|<key>": the key last, as it is.
std::string encode_update_announcement(const UpdateAnnouncement& announcement);
std::optional<UpdateAnnouncement> decode_update_announcement(std::string_view payload);
// The announcement of a message of this process's channel; none for a message that announces
// nothing to other processes (neither UPSERT nor DELETE, or without a message id or team).
std::optional<UpdateAnnouncement> announcement_of(const cindral::FeatureUpdate& update,
                                                  std::string origin, bool via_cluster_links);

// An evaluation event another process stored.
struct EvaluationAnnouncement {
  std::string origin;
  bool via_cluster_links = false;
  FeatureEvaluationEvent event;

  friend bool operator==(const EvaluationAnnouncement&, const EvaluationAnnouncement&) = default;
};

// An approval request another process created or changed.
struct ApprovalAnnouncement {
  std::string origin;
  Uuid request_id;
  Uuid team_id;

  friend bool operator==(const ApprovalAnnouncement&, const ApprovalAnnouncement&) = default;
};

using Announcement = std::variant<UpdateAnnouncement, EvaluationAnnouncement, ApprovalAnnouncement>;

// "e|<origin>|<c or ->|<event as JSON>": the user context is left out when the whole would not
// fit a notification; none when even that does not fit.
std::optional<std::string> encode_evaluation_announcement(
    const EvaluationAnnouncement& announcement);
// "a|<origin>|<request id>|<team id>".
std::string encode_approval_announcement(const ApprovalAnnouncement& announcement);
// Any of the three kinds.
std::optional<Announcement> decode_announcement(std::string_view payload);

struct UpdateRelayOptions {
  // This process is a cluster node: its links carry changes between the nodes.
  bool cluster_links = false;
  // With cluster links: true at the first sighting of a message id (the links' duplicate
  // filter, which records it).
  std::function<bool(std::string_view message_id)> first_sighting;
  // The same for evaluation event ids.
  std::function<bool(std::string_view event_id)> first_sighting_of_event;
  // Where the orders go that end the update streams which may have missed other processes'
  // changes (see heard_again); none: no such orders.
  std::optional<StreamResyncs::Sender> resyncs;
  // Where the notices go that have the live dashboard streams read their figures afresh (see
  // heard_again); none: no such notices.
  std::optional<DashboardRefreshes::Sender> dashboard_refreshes;
};

// The channels the relay carries between the processes; a sender left empty is not carried.
struct RelayedChannels {
  FeatureUpdates::Sender updates;
  std::optional<EvaluationEvents::Sender> evaluations;
  std::optional<ApprovalEvents::Sender> approvals;
};

class UpdateRelay {
 public:
  UpdateRelay(std::shared_ptr<db::Pool> pool, RelayedChannels channels,
              std::shared_ptr<ForeignUpdateIds> foreign, UpdateRelayOptions options = {});
  ~UpdateRelay();
  UpdateRelay(const UpdateRelay&) = delete;
  UpdateRelay& operator=(const UpdateRelay&) = delete;

  // Starts the thread that announces and publishes, in the order of arrival.
  void start();
  // Ends it; what is still queued is dropped. Idempotent.
  void stop();

  // An announcement heard on the update channel (the listener's thread calls it): queued.
  void hear(std::string_view payload);
  // The listener hears announcements again after it lost its connection. Without cluster
  // links, what the other processes announced meanwhile could not be heard, so the update streams
  // that subscribed before now may lack their changes: they are ended, and their clients read the
  // flags afresh. (Cluster nodes hear each other over the links, whose own catch-up covers their
  // gaps.) The live dashboard streams are told to read their figures afresh, with cluster links
  // too: approval requests never travel over the links, evaluations of processes outside the
  // cluster neither, and the links do not catch up on evaluations.
  void heard_again();

  const std::string& origin() const { return origin_; }

 private:
  void run();
  // Drains the local channels: what is to be told to the other processes, in order.
  std::vector<std::string> take_local();
  void send(const std::vector<std::string>& payloads);
  void publish(const UpdateAnnouncement& announcement);
  void publish(const EvaluationAnnouncement& announcement);
  void publish(const ApprovalAnnouncement& announcement);

  const std::shared_ptr<db::Pool> pool_;
  const db::FeatureRepository features_;
  const db::ApprovalRepository approvals_;
  const RelayedChannels channels_;
  const std::shared_ptr<ForeignUpdateIds> foreign_;
  const UpdateRelayOptions options_;
  const std::string origin_;

  // Shared with the local receiver's notify callback, which may run once more after the relay
  // is gone.
  struct Inbox {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool local_waiting = false;
    std::deque<Announcement> heard;
  };
  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::mutex local_mutex_;
  std::optional<FeatureUpdates::Receiver> local_;
  std::optional<EvaluationEvents::Receiver> local_evaluations_;
  std::optional<ApprovalEvents::Receiver> local_approvals_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace quorvel::logic
