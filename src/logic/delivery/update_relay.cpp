/*
 * Passes flag changes, evaluation events and approval changes between server processes as short
 * text announcements. Outbound, the relay thread drains the local channels, encodes what it finds
 * and sends it in batches; inbound, hear decodes and queues a payload, and the same thread
 * republishes it locally. Two checks stop echoes: origin_ drops this process's own announcements
 * when heard back, and the ids in ForeignUpdateIds keep republished items from being announced
 * again. Flag upserts and approvals are read anew from the store by id, while evaluations carry
 * their own fields. The inbox mutex guards the queue and its flags, local_mutex_ the receivers.
 */
#include "logic/delivery/update_relay.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kRelayLogTarget = "cindral_backend::broadcast";

// Approval events carry no id of their own: the one the relay published is known by its request
// and the moment of its last change.
std::string approval_event_mark(const ApprovalRequestEvent& event) {
  // With the time in the mark, a later change of the same request gets a mark of its own and is
  // not mistaken for the republished one.
  return fmt::format("approval:{}:{}", event.request.id.to_string(),
                     to_unix_micros(event.request.updated_at));
}
// Leads every flag announcement, and the decoder refuses any other value, so a changed layout is
// dropped rather than misread. It must not become "e" or "a", which pick the other two decoders.
constexpr std::string_view kAnnouncementVersion = "1";

std::shared_ptr<spdlog::logger> relay_log() { return log::get(kRelayLogTarget); }

}  // namespace

// Remembers an id and forgets the oldest ones beyond max_ids_. The set answers lookups and the
// queue keeps the order of arrival, so both must hold the same ids. With max_ids_ at 2, marking A,
// B and C leaves B and C.
void ForeignUpdateIds::mark(std::string_view message_id) {
  std::lock_guard lock(mutex_);
  auto [at, inserted] = ids_.emplace(message_id);
  // A repeated id keeps its first place. Queued twice, its older entry would erase it from the set
  // while the newer one still stood in the queue.
  if (!inserted) return;
  order_.emplace_back(message_id);
  while (order_.size() > max_ids_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool ForeignUpdateIds::marked(std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(std::string(message_id));
}

// Writes eight fields parted by bars, with the key last so that bars inside it need no escaping.
// Without a feature id the seventh field is empty, but its bar stays, since the decoder counts
// seven of them.
std::string encode_update_announcement(const UpdateAnnouncement& announcement) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", kAnnouncementVersion, announcement.origin,
                     announcement.via_cluster_links ? "c" : "-", announcement.action,
                     announcement.message_id, announcement.team_id.to_string(),
                     announcement.feature_id ? announcement.feature_id->to_string() : "",
                     announcement.key);
}

// Takes the text apart from the left and returns nothing at the first field that does not fit, so
// a caller gets a complete announcement or none.
std::optional<UpdateAnnouncement> decode_update_announcement(std::string_view payload) {
  // Seven fields before the key; the key is the rest, bars and all.
  std::array<std::string_view, 7> fields;
  for (auto& field : fields) {
    const auto bar = payload.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    field = payload.substr(0, bar);
    payload.remove_prefix(bar + 1);
  }
  // The origin is what hear compares to spot an echo, and the message id is what the foreign marks
  // are kept under, so neither may be empty.
  if (fields[0] != kAnnouncementVersion || fields[1].empty() || fields[4].empty()) {
    return std::nullopt;
  }
  UpdateAnnouncement announcement;
  announcement.origin = fields[1];
  if (fields[2] != "c" && fields[2] != "-") return std::nullopt;
  announcement.via_cluster_links = fields[2] == "c";
  const auto action_end = fields[3].data() + fields[3].size();
  const auto [end, error] = std::from_chars(fields[3].data(), action_end, announcement.action);
  // The number must fill the whole field: "12x" parses as 12 but stops one character early and is
  // refused, and an empty field is an error of from_chars.
  if (error != std::errc{} || end != action_end) return std::nullopt;
  announcement.message_id = fields[4];
  const auto team = Uuid::parse(fields[5]);
  if (!team) return std::nullopt;
  announcement.team_id = *team;
  if (!fields[6].empty()) {
    const auto feature = Uuid::parse(fields[6]);
    if (!feature) return std::nullopt;
    announcement.feature_id = *feature;
  }
  // What is left after the seventh bar. A text ending in "||dark|mode" has an empty feature id and
  // the key "dark|mode".
  announcement.key = payload;
  // publish dereferences the feature id of an upsert without looking, so an upsert lacking one has
  // to be stopped here.
  if (announcement.action == wire::kUpdateUpsert && !announcement.feature_id) return std::nullopt;
  if (announcement.action != wire::kUpdateUpsert && announcement.action != wire::kUpdateDelete) {
    return std::nullopt;
  }
  return announcement;
}

// Reduces a broadcast message to what another process needs to rebuild it. A message without an id
// or a flag, with another action, or with an id that does not parse gives nothing and is not
// announced.
std::optional<UpdateAnnouncement> announcement_of(const cindral::FeatureUpdate& update,
                                                  std::string origin, bool via_cluster_links) {
  if (update.message_id().empty() || !update.has_feature()) return std::nullopt;
  if (update.action() != wire::kUpdateUpsert && update.action() != wire::kUpdateDelete) {
    return std::nullopt;
  }
  const auto team = Uuid::parse(update.feature().team_id());
  if (!team) return std::nullopt;
  UpdateAnnouncement announcement{.origin = std::move(origin),
                                  .via_cluster_links = via_cluster_links,
                                  .action = update.action(),
                                  .message_id = update.message_id(),
                                  .team_id = *team,
                                  .feature_id = std::nullopt,
                                  .key = update.action() == wire::kUpdateDelete
                                             ? update.feature_key()
                                             : update.feature().key()};
  // Only an upsert needs the flag's id, because the receiving process reads the flag by it; a
  // delete is rebuilt from team and key.
  if (update.action() == wire::kUpdateUpsert) {
    const auto feature = Uuid::parse(update.feature().id());
    if (!feature) return std::nullopt;
    announcement.feature_id = *feature;
  }
  return announcement;
}

// Tries the event with its user context first and, if that exceeds kMaxAnnouncementBytes, once
// more without it. Nothing is returned when even the shorter text is too long.
std::optional<std::string> encode_evaluation_announcement(
    const EvaluationAnnouncement& announcement) {
  const FeatureEvaluationEvent& event = announcement.event;
  // These names must match the ones decode_evaluation asks for: apart from the context, a missing
  // one makes the receiver refuse the whole event.
  nlohmann::json body = {{"id", event.event_id.to_string()},
                         {"key", event.feature_key},
                         {"env", event.environment_id},
                         {"client", event.client_id.to_string()},
                         {"at", to_unix_micros(event.evaluated_at)},
                         {"result", event.evaluation_result},
                         {"prior", event.prior_assignment}};
  const std::string head =
      fmt::format("e|{}|{}|", announcement.origin, announcement.via_cluster_links ? "c" : "-");
  if (event.user_context) {
    body["context"] = *event.user_context;
    // The replace handler puts a replacement character where the text is not valid UTF-8; with the
    // library's default handler, dump would throw instead.
    std::string whole = head + body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (whole.size() <= db::kMaxAnnouncementBytes) return whole;
    // The dashboards refresh on the event, whatever it holds.
    body.erase("context");
  }
  std::string whole = head + body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (whole.size() > db::kMaxAnnouncementBytes) return std::nullopt;
  return whole;
}

// Only ids go out, because publish reads the request and its votes from the store; the length
// therefore does not depend on what the request holds.
std::string encode_approval_announcement(const ApprovalAnnouncement& announcement) {
  return fmt::format("a|{}|{}|{}", announcement.origin, announcement.request_id.to_string(),
                     announcement.team_id.to_string());
}

namespace {

// Cuts three fields off at the first three bars and takes the rest as JSON, so bars inside the
// JSON do no harm.
std::optional<EvaluationAnnouncement> decode_evaluation(std::string_view payload) {
  // "e|<origin>|<mark>|<json>"
  std::array<std::string_view, 3> fields;
  for (auto& field : fields) {
    const auto bar = payload.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    field = payload.substr(0, bar);
    payload.remove_prefix(bar + 1);
  }
  if (fields[1].empty() || (fields[2] != "c" && fields[2] != "-")) return std::nullopt;
  EvaluationAnnouncement announcement{
      .origin = std::string(fields[1]), .via_cluster_links = fields[2] == "c", .event = {}};
  try {
    // Broken JSON, a missing name and a value of the wrong type all throw a nlohmann exception,
    // which the handler below turns into an empty result.
    const auto body = nlohmann::json::parse(payload);
    auto id = Uuid::parse(body.at("id").get<std::string>());
    auto client = Uuid::parse(body.at("client").get<std::string>());
    if (!id || !client) return std::nullopt;
    FeatureEvaluationEvent& event = announcement.event;
    event.event_id = *id;
    event.client_id = *client;
    event.feature_key = body.at("key").get<std::string>();
    event.environment_id = body.at("env").get<std::string>();
    event.evaluated_at = from_unix_micros(body.at("at").get<std::int64_t>());
    event.evaluation_result = body.at("result").get<bool>();
    event.prior_assignment = body.at("prior").get<bool>();
    if (const auto context = body.find("context"); context != body.end()) {
      event.user_context = context->get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return announcement;
}

// Needs exactly three bars: each of the first three fields must end in one and the last may hold
// none, so a text with an extra field is refused.
std::optional<ApprovalAnnouncement> decode_approval(std::string_view payload) {
  // "a|<origin>|<request>|<team>"
  std::array<std::string_view, 4> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto bar = payload.find('|');
    if (i + 1 < fields.size()) {
      if (bar == std::string_view::npos) return std::nullopt;
      fields[i] = payload.substr(0, bar);
      payload.remove_prefix(bar + 1);
    } else {
      if (bar != std::string_view::npos) return std::nullopt;
      fields[i] = payload;
    }
  }
  const auto request = Uuid::parse(fields[2]);
  const auto team = Uuid::parse(fields[3]);
  if (fields[1].empty() || !request || !team) return std::nullopt;
  return ApprovalAnnouncement{
      .origin = std::string(fields[1]), .request_id = *request, .team_id = *team};
}

}  // namespace

// Picks the decoder by prefix. A text with the prefix "e|" or "a|" that fails its own decoder is
// not tried as a flag change, where its first field could not match the version anyway.
std::optional<Announcement> decode_announcement(std::string_view payload) {
  if (payload.starts_with("e|")) {
    if (auto evaluation = decode_evaluation(payload)) return Announcement(*std::move(evaluation));
    return std::nullopt;
  }
  if (payload.starts_with("a|")) {
    if (auto approval = decode_approval(payload)) return Announcement(*std::move(approval));
    return std::nullopt;
  }
  if (auto update = decode_update_announcement(payload)) return Announcement(*std::move(update));
  return std::nullopt;
}

// The repositories are built from the member pool_, as the parameter has been moved from by then,
// so pool_ must stay declared ahead of them. The origin is a new random id for each relay, which
// means a restarted process does not take its predecessor's announcements for its own.
UpdateRelay::UpdateRelay(std::shared_ptr<db::Pool> pool, RelayedChannels channels,
                         std::shared_ptr<ForeignUpdateIds> foreign, UpdateRelayOptions options)
    : pool_(std::move(pool)),
      features_(pool_),
      approvals_(pool_),
      channels_(std::move(channels)),
      foreign_(std::move(foreign)),
      options_(std::move(options)),
      origin_(Uuid::v4().to_string()) {}

// The thread uses this object's members and must be joined before they go; destroying a
// std::thread that is still joinable would also terminate the program.
UpdateRelay::~UpdateRelay() { stop(); }

// Subscribes first and starts the thread last, so that run finds its receivers in place. A call
// while the thread is running changes nothing, and one after stop returns at the stopping check
// without subscribing.
void UpdateRelay::start() {
  std::lock_guard started(thread_mutex_);
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->stopping) return;
  }
  {
    // Holds the inbox weakly, so a notification arriving after the relay is gone finds nothing to
    // lock. It only sets the flag and wakes the thread; the channels are read in run.
    const auto notify = [weak = std::weak_ptr<Inbox>(inbox_)] {
      const auto inbox = weak.lock();
      if (!inbox) return;
      std::lock_guard woken(inbox->mutex);
      inbox->local_waiting = true;
      inbox->wake.notify_all();
    };
    std::lock_guard lock(local_mutex_);
    local_ = channels_.updates.subscribe();
    local_->set_notify(notify);
    if (channels_.evaluations) {
      local_evaluations_ = channels_.evaluations->subscribe();
      local_evaluations_->set_notify(notify);
    }
    if (channels_.approvals) {
      local_approvals_ = channels_.approvals->subscribe();
      local_approvals_->set_notify(notify);
    }
  }
  thread_ = std::thread([this] { run(); });
}

// The order matters: the flag is set and the thread woken, then the thread is joined, and only
// then are the receivers it reads released. The inbox lock is given up before the join, because
// run needs it to see the flag.
void UpdateRelay::stop() {
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->stopping = true;
    inbox_->heard.clear();
    inbox_->wake.notify_all();
  }
  {
    std::lock_guard started(thread_mutex_);
    if (thread_.joinable()) thread_.join();
  }
  std::lock_guard lock(local_mutex_);
  local_.reset();
  local_evaluations_.reset();
  local_approvals_.reset();
}

// Works on the caller's thread and only decodes, filters and queues; the store reads that an
// announcement may need are left to the relay thread.
void UpdateRelay::hear(std::string_view payload) {
  auto announcement = decode_announcement(payload);
  if (!announcement) {
    log::log_limited(*relay_log(), spdlog::level::warn, "unreadable announcement",
                     "Dropped an announcement of another server process it cannot read: {}",
                     payload.substr(0, 200));
    return;
  }
  // The link check is compiled only for announcement types that have the member. An approval's
  // text carries no link mark, so between cluster nodes it is still delivered this way and only
  // its origin can hold it back.
  const bool skip = std::visit(
      [&](const auto& heard) {
        if (heard.origin == origin_) return true;  // this process's own, heard back
        if constexpr (requires { heard.via_cluster_links; }) {
          // Between cluster nodes the links carry it.
          if (options_.cluster_links && heard.via_cluster_links) return true;
        }
        return false;
      },
      *announcement);
  if (skip) return;
  std::lock_guard lock(inbox_->mutex);
  // Looked at under the same lock that stop takes to set it, so nothing is queued after stop has
  // emptied the queue.
  if (inbox_->stopping) return;
  inbox_->heard.push_back(*std::move(announcement));
  inbox_->wake.notify_all();
}

// Asks local listeners to catch up: the dashboards by a refresh, the streams by a resync that
// names no team. The resync is left out with cluster links or without a channel for it.
void UpdateRelay::heard_again() {
  if (options_.dashboard_refreshes) options_.dashboard_refreshes->send(DashboardRefresh{});
  if (options_.cluster_links || !options_.resyncs) return;
  // The moment is taken at sending, as a stream that subscribes later starts from a snapshot of
  // its own and has nothing to catch up on.
  options_.resyncs->send(
      StreamResync{.team_id = std::nullopt, .subscribed_before = std::chrono::steady_clock::now()});
}

// The relay thread's loop. It sleeps until something is heard, a local channel notifies or stop is
// called, and takes heard announcements one at a time before it turns to the local channels.
void UpdateRelay::run() {
  Inbox& inbox = *inbox_;
  while (true) {
    std::optional<Announcement> heard;
    {
      std::unique_lock lock(inbox.mutex);
      inbox.wake.wait(
          lock, [&] { return inbox.stopping || inbox.local_waiting || !inbox.heard.empty(); });
      if (inbox.stopping) return;
      if (!inbox.heard.empty()) {
        heard = std::move(inbox.heard.front());
        inbox.heard.pop_front();
      } else {
        // Cleared before the channels are read: an item that arrives during the read sets it again
        // and brings another turn, whereas clearing it afterwards could wipe out that wake-up.
        inbox.local_waiting = false;
      }
    }
    if (heard) {
      // Runs without the inbox lock. Publishing sends on channels this relay subscribes to, and
      // their notify callback takes that same mutex; store reads would also hold up hear.
      std::visit([&](const auto& announcement) { publish(announcement); }, *heard);
      continue;
    }
    // The notifies come again once a read found each channel empty.
    while (true) {
      const auto payloads = take_local();
      if (payloads.empty()) break;
      send(payloads);
      // Checked after each batch, so that stop does not wait for a long backlog to be sent.
      std::lock_guard lock(inbox.mutex);
      if (inbox.stopping) return;
    }
  }
}

namespace {

// Items read from one local channel per turn, so that one busy channel does not hold up the
// others and one statement carries a bounded batch.
constexpr int kLocalItemsPerTurn = 64;

// Hands the waiting items to `announce`, up to the limit for one turn: with 100 waiting, a call
// takes 64 and leaves 36. A lag report uses up one read and is logged, then reading goes on with
// the items that are still there. An absent receiver, as for a channel that was not configured,
// reads nothing.
template <class T, class Announce>
void drain_channel(std::optional<typename Broadcast<T>::Receiver>& receiver,
                   std::string_view lag_kind, std::string_view what, Announce&& announce) {
  if (!receiver) return;
  for (int read = 0; read < kLocalItemsPerTurn; ++read) {
    auto got = receiver->try_recv();
    if (auto* item = std::get_if<T>(&got)) {
      announce(*item);
    } else if (auto* lagged = std::get_if<broadcast::Lagged>(&got)) {
      log::log_limited(*relay_log(), spdlog::level::warn, lag_kind,
                       "Other server processes missed {} {} of this one: the relay fell behind",
                       lagged->missed, what);
    } else {
      return;
    }
  }
}

}  // namespace

// Gathers one turn's payloads from the three channels, at most 64 from each and so 192 in all. The
// receivers are used under local_mutex_, which is released before the caller sends anything to the
// database.
std::vector<std::string> UpdateRelay::take_local() {
  std::vector<std::string> payloads;
  std::lock_guard lock(local_mutex_);
  drain_channel<cindral::FeatureUpdate>(
      local_, "relay lagged", "flag changes", [&](const cindral::FeatureUpdate& update) {
        // What came from another process was announced there.
        if (foreign_ && foreign_->marked(update.message_id())) return;
        const auto announcement = announcement_of(update, origin_, options_.cluster_links);
        if (!announcement) return;
        std::string payload = encode_update_announcement(*announcement);
        if (payload.size() > db::kMaxAnnouncementBytes) {
          log::log_limited(*relay_log(), spdlog::level::warn, "announcement too long",
                           "Could not tell other server processes of the change of flag '{}': "
                           "its key is too long for a notification",
                           announcement->key.substr(0, 100));
          return;
        }
        payloads.push_back(std::move(payload));
      });
  drain_channel<FeatureEvaluationEvent>(
      local_evaluations_, "relay lagged evaluations", "evaluation events",
      [&](const FeatureEvaluationEvent& event) {
        if (foreign_ && foreign_->marked(event.event_id.to_string())) return;
        auto payload = encode_evaluation_announcement(
            {.origin = origin_, .via_cluster_links = options_.cluster_links, .event = event});
        if (payload) payloads.push_back(*std::move(payload));
      });
  drain_channel<ApprovalRequestEvent>(
      local_approvals_, "relay lagged approvals", "approval request events",
      [&](const ApprovalRequestEvent& event) {
        if (foreign_ && foreign_->marked(approval_event_mark(event))) return;
        payloads.push_back(encode_approval_announcement(
            {.origin = origin_, .request_id = event.request.id, .team_id = event.team_id}));
      });
  return payloads;
}

// A failed batch is logged and not tried again; the relay carries on with the next one.
void UpdateRelay::send(const std::vector<std::string>& payloads) {
  if (auto sent = db::announce_on_update_channel(*pool_, payloads); !sent) {
    log::log_limited(*relay_log(), spdlog::level::warn, "announce failed",
                     "Could not tell other server processes of {} changes: {}", payloads.size(),
                     sent.error().message());
  }
}

// Reads the flag as it stands now, not as it was when announced, so of two quick changes both
// messages may show the later state.
void UpdateRelay::publish(const UpdateAnnouncement& announcement) {
  // With cluster links: the first of the node's ways to hear of it delivers it, and the links
  // neither pass it on (the other nodes read the database too) nor deliver it again.
  if (options_.first_sighting && !options_.first_sighting(announcement.message_id)) return;
  // Marked before the send, because this relay's own receiver gets the message too: unmarked, it
  // would go out again under this process's origin and travel on between the processes.
  if (foreign_) foreign_->mark(announcement.message_id);
  cindral::FeatureUpdate update;
  if (announcement.action == wire::kUpdateDelete) {
    update = wire::removal_update(announcement.team_id, announcement.key);
  } else {
    auto feature = features_.get_feature(*announcement.feature_id);
    if (!feature) {
      // Gone meanwhile: its DELETE follows. Any other failure is the database's.
      if (feature.error().kind() != ErrorKind::NotFound) {
        log::log_limited(*relay_log(), spdlog::level::warn, "read announced flag",
                         "Could not read flag {} that another server process changed: {}",
                         announcement.feature_id->to_string(), feature.error().message());
      }
      return;
    }
    auto full = build_feature_full(features_, std::move(*feature));
    if (!full) {
      log::log_limited(*relay_log(), spdlog::level::warn, "read announced flag",
                       "Could not read flag {} that another server process changed: {}",
                       announcement.feature_id->to_string(), full.error().message());
      return;
    }
    update = wire::upsert_update(std::move(*full));
  }
  // The message must carry the announced id, since take_local looks for the mark under the id it
  // finds in the message.
  update.set_message_id(announcement.message_id);
  channels_.updates.send(std::move(update));
}

// Needs no store read, as the announcement holds the event itself. The channel is checked first,
// so first_sighting_of_event is not asked about an event that cannot be delivered here.
void UpdateRelay::publish(const EvaluationAnnouncement& announcement) {
  if (!channels_.evaluations) return;
  const std::string id = announcement.event.event_id.to_string();
  if (options_.first_sighting_of_event && !options_.first_sighting_of_event(id)) return;
  if (foreign_) foreign_->mark(id);
  channels_.evaluations->send(announcement.event);
}

// Reads the request and its votes by id. A failed read is logged, while a request that no longer
// exists ends the call quietly.
void UpdateRelay::publish(const ApprovalAnnouncement& announcement) {
  if (!channels_.approvals) return;
  auto request = approvals_.get_request(announcement.request_id);
  if (!request) {
    log::log_limited(*relay_log(), spdlog::level::warn, "read announced request",
                     "Could not read approval request {} that another server process changed: {}",
                     announcement.request_id.to_string(), request.error().message());
    return;
  }
  if (!*request) return;  // gone meanwhile
  auto votes = approvals_.list_votes(announcement.request_id);
  ApprovalRequestEvent event{.request = std::move(**request),
                             .votes = votes ? std::move(*votes) : std::vector<db::ApprovalVote>{},
                             .team_id = announcement.team_id};
  // Made from the event about to be sent, so take_local computes the same mark from it. A mark
  // based on anything but the request as just read might not match.
  if (foreign_) foreign_->mark(approval_event_mark(event));
  channels_.approvals->send(std::move(event));
}

}  // namespace quorvel::logic
