#include "logic/delivery/update_relay.hpp"

#include <fmt/format.h>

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
constexpr std::string_view kAnnouncementVersion = "1";

std::shared_ptr<spdlog::logger> relay_log() { return log::get(kRelayLogTarget); }

}  // namespace

void ForeignUpdateIds::mark(std::string_view message_id) {
  std::lock_guard lock(mutex_);
  auto [at, inserted] = ids_.emplace(message_id);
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

std::string encode_update_announcement(const UpdateAnnouncement& announcement) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", kAnnouncementVersion, announcement.origin,
                     announcement.via_cluster_links ? "c" : "-", announcement.action,
                     announcement.message_id, announcement.team_id.to_string(),
                     announcement.feature_id ? announcement.feature_id->to_string() : "",
                     announcement.key);
}

std::optional<UpdateAnnouncement> decode_update_announcement(std::string_view payload) {
  // Seven fields before the key; the key is the rest, bars and all.
  std::array<std::string_view, 7> fields;
  for (auto& field : fields) {
    const auto bar = payload.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    field = payload.substr(0, bar);
    payload.remove_prefix(bar + 1);
  }
  if (fields[0] != kAnnouncementVersion || fields[1].empty() || fields[4].empty()) {
    return std::nullopt;
  }
  UpdateAnnouncement announcement;
  announcement.origin = fields[1];
  if (fields[2] != "c" && fields[2] != "-") return std::nullopt;
  announcement.via_cluster_links = fields[2] == "c";
  const auto action_end = fields[3].data() + fields[3].size();
  const auto [end, error] = std::from_chars(fields[3].data(), action_end, announcement.action);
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
  announcement.key = payload;
  if (announcement.action == wire::kUpdateUpsert && !announcement.feature_id) return std::nullopt;
  if (announcement.action != wire::kUpdateUpsert && announcement.action != wire::kUpdateDelete) {
    return std::nullopt;
  }
  return announcement;
}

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
  if (update.action() == wire::kUpdateUpsert) {
    const auto feature = Uuid::parse(update.feature().id());
    if (!feature) return std::nullopt;
    announcement.feature_id = *feature;
  }
  return announcement;
}

UpdateRelay::UpdateRelay(std::shared_ptr<db::Pool> pool, FeatureUpdates::Sender updates,
                         std::shared_ptr<ForeignUpdateIds> foreign, UpdateRelayOptions options)
    : pool_(std::move(pool)),
      features_(pool_),
      updates_(std::move(updates)),
      foreign_(std::move(foreign)),
      options_(std::move(options)),
      origin_(Uuid::v4().to_string()) {}

UpdateRelay::~UpdateRelay() { stop(); }

void UpdateRelay::start() {
  std::lock_guard started(thread_mutex_);
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->stopping) return;
  }
  {
    std::lock_guard lock(local_mutex_);
    local_ = updates_.subscribe();
    local_->set_notify([weak = std::weak_ptr<Inbox>(inbox_)] {
      const auto inbox = weak.lock();
      if (!inbox) return;
      std::lock_guard woken(inbox->mutex);
      inbox->local_waiting = true;
      inbox->wake.notify_all();
    });
  }
  thread_ = std::thread([this] { run(); });
}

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
}

void UpdateRelay::hear(std::string_view payload) {
  auto announcement = decode_update_announcement(payload);
  if (!announcement) {
    log::log_limited(*relay_log(), spdlog::level::warn, "unreadable announcement",
                     "Dropped a flag change announcement it cannot read: {}",
                     payload.substr(0, 200));
    return;
  }
  if (announcement->origin == origin_) return;  // this process's own, heard back
  // Between cluster nodes the links carry it.
  if (options_.cluster_links && announcement->via_cluster_links) return;
  std::lock_guard lock(inbox_->mutex);
  if (inbox_->stopping) return;
  inbox_->heard.push_back(*std::move(announcement));
  inbox_->wake.notify_all();
}

void UpdateRelay::run() {
  Inbox& inbox = *inbox_;
  while (true) {
    std::optional<UpdateAnnouncement> heard;
    {
      std::unique_lock lock(inbox.mutex);
      inbox.wake.wait(
          lock, [&] { return inbox.stopping || inbox.local_waiting || !inbox.heard.empty(); });
      if (inbox.stopping) return;
      if (!inbox.heard.empty()) {
        heard = std::move(inbox.heard.front());
        inbox.heard.pop_front();
      } else {
        inbox.local_waiting = false;
      }
    }
    if (heard) {
      publish(*heard);
      continue;
    }
    // Drains the local channel; the notify comes again once a read found it empty.
    while (true) {
      FeatureUpdates::Received got = broadcast::Empty{};
      {
        std::lock_guard lock(local_mutex_);
        if (!local_) return;
        got = local_->try_recv();
      }
      if (auto* update = std::get_if<cindral::FeatureUpdate>(&got)) {
        announce(*update);
      } else if (auto* lagged = std::get_if<broadcast::Lagged>(&got)) {
        log::log_limited(*relay_log(), spdlog::level::warn, "relay lagged",
                         "Other server processes missed {} flag changes of this one: the relay "
                         "fell behind",
                         lagged->missed);
      } else {
        break;
      }
      std::lock_guard lock(inbox.mutex);
      if (inbox.stopping) return;
    }
  }
}

void UpdateRelay::announce(const cindral::FeatureUpdate& update) {
  // What came from another process was announced there.
  if (foreign_ && foreign_->marked(update.message_id())) return;
  const auto announcement = announcement_of(update, origin_, options_.cluster_links);
  if (!announcement) return;
  const std::string payload = encode_update_announcement(*announcement);
  if (payload.size() > db::kMaxAnnouncementBytes) {
    log::log_limited(*relay_log(), spdlog::level::warn, "announcement too long",
                     "Could not tell other server processes of the change of flag '{}': its key "
                     "is too long for a notification",
                     announcement->key.substr(0, 100));
    return;
  }
  if (auto sent = db::announce_on_update_channel(*pool_, payload); !sent) {
    log::log_limited(*relay_log(), spdlog::level::warn, "announce failed",
                     "Could not tell other server processes of a flag change: {}",
                     sent.error().message());
  }
}

void UpdateRelay::publish(const UpdateAnnouncement& announcement) {
  // With cluster links: the first of the node's ways to hear of it delivers it, and the links
  // neither pass it on (the other nodes read the database too) nor deliver it again.
  if (options_.first_sighting && !options_.first_sighting(announcement.message_id)) return;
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
  update.set_message_id(announcement.message_id);
  updates_.send(std::move(update));
}

}  // namespace quorvel::logic
