/*
 * Turns what subscribed nodes say about themselves, and what relays say about their children, into
 * rows of the edge-node store. StreamNodeRecording applies the limits of one stream on the
 * caller's thread and hands what passes to NodeRecorder, which writes to the store in spawned
 * tasks. A relay's report is cut and rate-limited, then waits in a slot that lets one report per
 * stream be recorded at a time. Recording it reads the relay's registration again, matches the
 * children to the relay's team and writes them in batches. Store failures end in the log and are
 * not returned to the stream.
 */
#include "grpc/node_report.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <future>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "core/text.hpp"
#include "database/delivery/client.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::rpc {
namespace {

using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr seconds kStatusWriteInterval{60};
// Two reports are accepted per window, not one; the two marks in handle_node_report keep count.
constexpr seconds kReportWindow{20};
// Spaces out both the warnings about cut reports and those about dropped ones, each with its own
// mark per stream. In between, the same events are logged at debug level.
constexpr seconds kWarningInterval{600};
constexpr seconds kChildClientAge{300};
constexpr seconds kChildRewriteInterval{50};
constexpr std::size_t kMaxReportChildren = 10000;
constexpr std::size_t kChildClientCacheLimit = 10000;
// When the map is full of recent entries, new children are still written to the store but their
// write time is not remembered.
constexpr std::size_t kChildWriteTimesLimit = 20000;
constexpr std::size_t kChildBatchRows = 1000;

// The node-report rules run on the stream's reader, which may be a gRPC library thread: its
// records never wait for a sink.
const std::shared_ptr<spdlog::logger>& grpc_node_log() {
  static const auto logger = log::get_async(kGrpcLogTarget);
  return logger;
}

// Used only inside the tasks given to spawn, not on the stream's reader.
const std::shared_ptr<spdlog::logger>& edge_nodes_log() {
  static const auto logger = log::get(kEdgeNodesLogTarget);
  return logger;
}

// An unset mark counts as old, so the first event passes. The bound is inclusive: with an age of
// 60 s, a mark exactly 60 s back is old enough.
bool older_than(const std::optional<SteadyTime>& mark, SteadyTime now, seconds age) {
  return !mark || now - *mark >= age;
}

// The IP of a child's reported address: a socket address, or a bare IPv4 or IPv6 address.
std::optional<config::IpAddress> child_peer_address(std::string_view peer_addr) {
  const std::string_view trimmed = text::trim(peer_addr);
  if (auto socket = config::parse_socket_address(trimmed)) return socket->address;
  return config::IpAddress::parse(trimmed);
}

}  // namespace

// NULs go before the trim, so that blanks hidden behind them are trimmed too: a NUL followed by "
// edge-1" becomes "edge-1". The cut to `limit` comes last, so blanks at the ends don't use it up.
// Text with nothing left gives nullopt, which callers treat as not reported.
std::optional<std::string> sanitize_node_text(std::string_view text, std::size_t limit) {
  std::string without_nul;
  without_nul.reserve(text.size());
  for (char c : text) {
    if (c != '\0') without_nul.push_back(c);
  }
  const std::string_view cut = text::first_chars(text::trim(without_nul), limit);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

NodeIdentity build_node_identity(const Uuid& client_id, std::string_view node_id,
                                 const std::optional<config::IpAddress>& address) {
  NodeIdentity identity;
  identity.client_id = client_id;
  identity.node_id = sanitize_node_text(node_id, kNodeIdLimit);
  if (address) identity.last_addr = address->to_string();
  const std::string client_text = client_id.to_string();
  if (identity.node_id) {
    identity.node_key = fmt::format("{}:{}", client_text, *identity.node_id);
  } else {
    identity.node_key = fmt::format("addr:{}:{}", client_text,
                                    identity.last_addr ? *identity.last_addr : "unknown");
  }
  return identity;
}

// gRPC percent-encodes the brackets of an IPv6 peer: "ipv6:%5B::1%5D:50051" decodes to
// "[::1]:50051", which then parses as a socket address. Other schemes, such as "unix:", have no IP
// and give nullopt.
std::optional<config::IpAddress> grpc_peer_address(std::string_view peer) {
  std::string_view rest;
  if (peer.starts_with("ipv4:")) {
    rest = peer.substr(5);
  } else if (peer.starts_with("ipv6:")) {
    rest = peer.substr(5);
  } else {
    return std::nullopt;
  }
  const auto decoded = text::percent_decode(rest);
  if (!decoded) return std::nullopt;
  if (auto socket = config::parse_socket_address(*decoded)) return socket->address;
  return config::IpAddress::parse(*decoded);
}

NodeStatus build_node_status(std::int64_t config_age_ms, std::string_view config_source,
                             std::string_view edge_version, bool pure_relay, Timestamp now,
                             bool registered_pure_relay) {
  NodeStatus status;
  // False only when the node calls itself a pure relay and the registry confirmed it. The claim
  // alone is not enough, so an unconfirmed node is recorded as serving HTTP.
  status.serves_http = !(pure_relay && registered_pure_relay);
  status.config_source = sanitize_node_text(config_source, kConfigSourceLimit);
  status.edge_version = sanitize_node_text(edge_version, kEdgeVersionLimit);
  const std::int64_t now_micros = now.time_since_epoch().count();
  // An age reaching before 1970 gives no time (and never overflows the subtraction).
  if (config_age_ms >= 0 && status.config_source && now_micros >= 0 &&
      config_age_ms <= now_micros / 1000) {
    // Needs a config source as well as an age from 0 up to the present: a node that names no
    // source gets no sync time. With the clock at 5,000,000 microseconds, an age of 5000 ms gives
    // the epoch itself and 5001 ms gives nothing.
    status.last_synced_at = now - std::chrono::milliseconds(config_age_ms);
  }
  return status;
}

// Reads the registry and tells the stream when the answer differs from the last one known. A
// failed read returns the error and leaves the state alone. While the state is Unknown there is
// nothing to compare with, so nothing is sent and the state stays Unknown. A relay that goes from
// Registered to absent gets one status with a reason; the next check with the same answer sends
// nothing.
Result<std::optional<db::EdgeRelay>> refresh_relay_registration(
    std::string_view node_key, RelayState& relay_state, const OutboundSend& outbound,
    const db::EdgeRelayRepository& relays) {
  // Held across the read and the send, so that two checks of one relay state cannot send their
  // statuses in the opposite order to their reads.
  std::lock_guard lock(relay_state.mutex);
  auto relay = relays.find_relay(node_key);
  if (!relay) return relay;
  const RelayRegistration registered =
      relay->has_value() ? RelayRegistration::Registered : RelayRegistration::NotRegistered;
  if (relay_state.last_registration != RelayRegistration::Unknown &&
      relay_state.last_registration != registered) {
    // Stored before the send, so a send that fails is not tried again by the next check.
    relay_state.last_registration = registered;
    cindral::RelayStatus status;
    status.set_registered(registered == RelayRegistration::Registered);
    if (registered != RelayRegistration::Registered) status.set_reason("relay not registered");
    // A stream that is gone learns nothing more; the send's failure is not ours to report.
    (void)outbound(wire::build_relay_status_update(std::move(status)));
  }
  return relay;
}

// --- NodeRecorder -----------------------------------------------------------------------------

NodeRecorder::NodeRecorder(std::shared_ptr<const db::EdgeNodeRepository> edge_nodes,
                           std::shared_ptr<const db::EdgeRelayRepository> edge_relays,
                           std::shared_ptr<const logic::SdkClientCache> clients, Options options)
    : edge_nodes_(std::move(edge_nodes)),
      edge_relays_(std::move(edge_relays)),
      clients_(std::move(clients)),
      options_(std::move(options)) {}

void NodeRecorder::record_stream_node(NodeIdentity identity) {
  // The shared pointer keeps the recorder alive until the task has run, so a NodeRecorder must
  // itself be owned by a shared_ptr. The role is set only after the touch succeeded, and a failure
  // of either step ends in the same warning.
  options_.spawn([self = shared_from_this(), identity = std::move(identity)] {
    auto touched = self->edge_nodes_->touch_node(identity.node_key, identity.client_id,
                                                 identity.node_id, identity.last_addr);
    if (touched) touched = self->edge_nodes_->set_role_direct(identity.node_key, identity.role);
    if (!touched) {
      log::log_limited(*edge_nodes_log(), spdlog::level::warn, "edge node",
                       "Failed to record edge node {} for client {}: {}", identity.node_key,
                       identity.client_id, db::edge_store_error_text(touched.error()));
    }
  });
}

void NodeRecorder::record_node_status(NodeIdentity identity, NodeStatus status) {
  options_.spawn(
      [self = shared_from_this(), identity = std::move(identity), status = std::move(status)] {
        auto touched = self->edge_nodes_->touch_node(identity.node_key, identity.client_id,
                                                     identity.node_id, identity.last_addr);
        // Runs only after a successful touch, so the status is not written when the touch failed.
        if (touched) touched = self->edge_nodes_->set_role_via(identity.node_key, status);
        if (!touched) {
          log::log_limited(*edge_nodes_log(), spdlog::level::warn, "edge node status",
                           "Failed to record status of edge node {} for client {}: {}",
                           identity.node_key, identity.client_id,
                           db::edge_store_error_text(touched.error()));
        }
      });
}

// The caller must have set `slot->busy` first; the task owns that flag until it finds nothing
// waiting. Further reports of the stream are left in `slot->waiting` and picked up by this same
// task, so they are recorded one after the other.
void NodeRecorder::record_relay_children(std::string relay_node_key,
                                         std::vector<cindral::ChildNode> report,
                                         std::shared_ptr<NodeReportSlot> slot,
                                         std::shared_ptr<RelayState> relay_state,
                                         OutboundSend outbound) {
  options_.spawn([self = shared_from_this(), relay_node_key = std::move(relay_node_key),
                  report = std::move(report), slot = std::move(slot),
                  relay_state = std::move(relay_state), outbound = std::move(outbound)]() mutable {
    std::optional<std::vector<cindral::ChildNode>> next(std::move(report));
    while (next) {
      self->record_one_report(relay_node_key, std::move(*next), *relay_state, outbound);
      // The slot is locked only after the recording, so the reader can leave a newer report
      // meanwhile. Taking the waiting report and clearing `busy` must happen under one lock:
      // otherwise a report left between the two steps would have no task to record it.
      std::lock_guard lock(slot->mutex);
      next = std::exchange(slot->waiting, std::nullopt);
      if (!next) slot->busy = false;
    }
  });
}

void NodeRecorder::record_one_report(const std::string& relay_node_key,
                                     std::vector<cindral::ChildNode> report,
                                     RelayState& relay_state, const OutboundSend& outbound) {
  // Asked again for each report, since the relay may have been registered or removed while its
  // stream stayed open; a change is also announced to the stream. Without a registration there is
  // no team to check the children against, so the report is dropped.
  auto relay = refresh_relay_registration(relay_node_key, relay_state, outbound, *edge_relays_);
  if (!relay) {
    log::log_limited(*grpc_node_log(), spdlog::level::warn, "relay registry",
                     "gRPC: Ignoring a node report from relay {}: registry unavailable: {}",
                     relay_node_key, db::edge_store_error_text(relay.error()));
    return;
  }
  if (!relay->has_value()) {
    grpc_node_log()->debug("gRPC: Ignoring a node report from unregistered relay {}",
                           relay_node_key);
    return;
  }
  const Uuid relay_team = (*relay)->team_id;

  // Client pass: which children name a client of the relay's team.
  struct Accepted {
    Uuid client_id;
    // Points into `report`, which this call owns; the vector must not be changed while `accepted`
    // is in use.
    const cindral::ChildNode* child;
  };
  std::vector<Accepted> accepted;
  accepted.reserve(report.size());
  std::unordered_map<Uuid, std::optional<Uuid>> answers;  // client id -> team when it exists
  std::optional<ServiceError> lookup_error;
  std::size_t not_recorded = 0;
  std::size_t unknown = 0;
  for (const cindral::ChildNode& child : report) {
    auto client_id = Uuid::parse(text::trim(child.client_id()));
    if (!client_id) {
      ++unknown;
      continue;
    }
    auto known = answers.find(*client_id);
    if (known == answers.end()) {
      // The outer optional is empty while the answer is not known; the inner one is empty when the
      // client is known not to exist.
      std::optional<std::optional<Uuid>> answer;
      const SteadyTime now = options_.steady_now();
      {
        // Released before the client lookup, so a slow lookup doesn't hold up other reports. Two
        // reports may then look up the same client at once, and the later answer replaces the
        // earlier.
        std::lock_guard lock(child_client_cache.mutex);
        auto cached = child_client_cache.entries.find(*client_id);
        if (cached != child_client_cache.entries.end() &&
            now - cached->second.fetched < kChildClientAge) {
          answer = cached->second.exists ? std::optional<Uuid>(cached->second.team_id)
                                         : std::optional<Uuid>();
        }
      }
      // After one failed lookup no more are tried for this report, so an unavailable store costs
      // one failure and not one per child. Children whose client is already answered or cached
      // still go through.
      if (!answer && !lookup_error) {
        auto client = clients_->get_client(*client_id);
        // NotFound is a real answer and is cached like a found client. Other errors say nothing
        // about the client, so they are not cached and a later report asks again.
        if (client || client.error().kind() == ErrorKind::NotFound) {
          answer = client ? std::optional<Uuid>(client->team_id) : std::optional<Uuid>();
          const SteadyTime fetched = options_.steady_now();
          std::lock_guard lock(child_client_cache.mutex);
          auto& entries = child_client_cache.entries;
          if (entries.size() >= kChildClientCacheLimit) {
            std::erase_if(entries, [&](const auto& entry) {
              return fetched - entry.second.fetched >= kChildClientAge;
            });
          }
          entries.insert_or_assign(*client_id, ChildClientEntry{.exists = client.has_value(),
                                                                .team_id = answer->value_or(Uuid()),
                                                                .fetched = fetched});
        } else {
          lookup_error = std::move(client).error();
        }
      }
      if (!answer) {
        // Counted apart from `unknown`, because the client may well be valid. Nothing goes into
        // `answers`, so five children of one unanswered client count as five.
        ++not_recorded;
        continue;
      }
      known = answers.emplace(*client_id, *answer).first;
    }
    // A client that doesn't exist and a client of another team are treated alike, so a relay can
    // only record children of its own team.
    if (known->second && *known->second == relay_team) {
      accepted.push_back(Accepted{*client_id, &child});
    } else {
      ++unknown;
    }
  }
  if (lookup_error) {
    log::log_limited(
        *edge_nodes_log(), spdlog::level::warn, "child lookup",
        "Failed to look up the clients of relay {}'s children; {} child(ren) not recorded this "
        "time: {}",
        relay_node_key, not_recorded, db::edge_store_error_text(*lookup_error));
  }
  if (unknown > 0) {
    log::log_limited(
        *edge_nodes_log(), spdlog::level::warn, "unknown children",
        "Relay {} reported {} child(ren) with an unknown client or a client of another team; "
        "ignored",
        relay_node_key, unknown);
  }

  // Row pass, under the write-time map for the whole pass.
  std::vector<db::ChildNodeRow> rows;
  rows.reserve(accepted.size());
  {
    // Checking a child's last write and noting the new one happen under one lock, so two reports
    // naming the same child cannot both pass the interval check.
    std::lock_guard lock(child_write_times.mutex);
    const SteadyTime now = options_.steady_now();
    const Timestamp utc_now = options_.clock->now();
    std::unordered_set<std::string> seen;
    bool pruned = false;
    auto& times = child_write_times.times;
    for (const Accepted& entry : accepted) {
      const cindral::ChildNode& child = *entry.child;
      NodeIdentity identity = build_node_identity(entry.client_id, child.node_id(),
                                                  child_peer_address(child.peer_addr()));
      // A relay that lists itself would otherwise be written as a child reached through itself.
      if (identity.node_key == relay_node_key) continue;
      // The first of several children with the same key wins. The write times alone would not
      // catch the repeat, since a full map doesn't remember the first one.
      if (!seen.insert(identity.node_key).second) continue;
      // Looked up by the child's key, not by the relay's, so a write through another relay counts
      // too. A child written 49 s ago is skipped, and at 50 s it is written again.
      if (auto written = times.find(identity.node_key);
          written != times.end() && now - written->second < kChildRewriteInterval) {
        continue;
      }
      if (times.size() >= kChildWriteTimesLimit && !pruned) {
        std::erase_if(times,
                      [&](const auto& item) { return now - item.second >= kChildRewriteInterval; });
        // One pruning per pass is enough: `now` is fixed for the pass, so a second would find
        // nothing more to remove and would only walk the whole map again for each child.
        pruned = true;
      }
      if (times.size() < kChildWriteTimesLimit || times.contains(identity.node_key)) {
        // Noted before the database write, so a child whose write fails also waits out the
        // interval. A key already in the map is refreshed even when the map is full.
        times.insert_or_assign(identity.node_key, now);
      }
      // The last argument is false because a child's claim is not checked against the registry;
      // serves_http therefore comes out true even for a child that reports pure_relay.
      NodeStatus status =
          build_node_status(child.config_age_ms(), child.config_source(), child.edge_version(),
                            child.pure_relay(), utc_now, false);
      // The strings are moved out only here, after the set and the map have used the key.
      rows.push_back(db::ChildNodeRow{
          .node_key = std::move(identity.node_key),
          .client_id = identity.client_id,
          .node_id = std::move(identity.node_id),
          .last_addr = std::move(identity.last_addr),
          .via_node_key = relay_node_key,
          .serves_http = status.serves_http,
          .last_synced_at = status.last_synced_at,
          .config_source = std::move(status.config_source),
          .edge_version = std::move(status.edge_version),
      });
    }
  }
  // One global order of row locks across concurrent relays.
  std::sort(rows.begin(), rows.end(), [](const db::ChildNodeRow& a, const db::ChildNodeRow& b) {
    return a.node_key < b.node_key;
  });

  const std::span<const db::ChildNodeRow> all(rows);
  // 2500 rows go out as batches starting at 0, 1000 and 2000, the last holding 500. A failed batch
  // doesn't stop the following ones.
  for (std::size_t start = 0; start < all.size(); start += kChildBatchRows) {
    const auto batch = all.subspan(start, std::min(kChildBatchRows, all.size() - start));
    auto written = edge_nodes_->record_heartbeat(batch);
    if (written) continue;
    // Only a rejected statement is worth splitting, since one bad row may have spoiled the others.
    // After another kind of failure the batch is given up and the loop goes on to the next.
    if (!db::statement_rejected(written.error())) {
      log::log_limited(*edge_nodes_log(), spdlog::level::warn, "children",
                       "Failed to record {} children of relay {}: {}", batch.size(), relay_node_key,
                       db::edge_store_error_text(written.error()));
      continue;
    }
    edge_nodes_log()->debug(
        "The database rejected a batch of {} children of relay {} ({}); writing them one by one",
        batch.size(), relay_node_key, db::edge_store_error_text(written.error()));
    std::size_t failed = 0;
    std::optional<std::pair<std::string, ServiceError>> first_failure;
    for (std::size_t at = 0; at < batch.size(); ++at) {
      auto single = edge_nodes_->record_heartbeat(batch.subspan(at, 1));
      if (single) continue;
      if (!first_failure) first_failure.emplace(batch[at].node_key, single.error());
      if (db::statement_rejected(single.error())) {
        ++failed;
        continue;
      }
      // A failure that is not a rejection ends the single writes, and this row and the rest count
      // as failed. With 2 rejections before it and the failure at index 300 of 1000, that is 2 +
      // 700 = 702.
      failed += batch.size() - at;
      break;
    }
    // Both paths that raise `failed` have set `first_failure` before, so it holds a value here.
    if (failed > 0) {
      log::log_limited(*edge_nodes_log(), spdlog::level::warn, "some children",
                       "Failed to record {} of {} children of relay {}; the first, {}: {}", failed,
                       batch.size(), relay_node_key, first_failure->first,
                       db::edge_store_error_text(first_failure->second));
    }
  }
}

// --- StreamNodeRecording ----------------------------------------------------------------------

StreamNodeRecording::StreamNodeRecording(std::shared_ptr<NodeRecorder> recorder,
                                         NodeIdentity identity, bool is_relay,
                                         std::shared_ptr<RelayState> relay_state,
                                         OutboundSend outbound)
    : recorder_(std::move(recorder)),
      identity_(std::move(identity)),
      is_relay_(is_relay),
      relay_state_(std::move(relay_state)),
      outbound_(std::move(outbound)) {}

// Passes a copy of the identity, because heartbeats and reports go on using the stream's own.
void StreamNodeRecording::record_subscription() { recorder_->record_stream_node(identity_); }

// Handles at most one heartbeat per 60 s on a stream; one that comes sooner is ignored entirely,
// with its content. The mutex covers only the time check and is free again before the wait for the
// registry.
void StreamNodeRecording::handle_heartbeat(const cindral::Heartbeat& heartbeat) {
  {
    std::lock_guard lock(mutex_);
    const SteadyTime now = recorder_->options_.steady_now();
    if (!older_than(last_status_write_, now, kStatusWriteInterval)) return;
    // Set before the write, so that a failed write also waits a full interval.
    last_status_write_ = now;
  }
  bool registered_pure_relay = false;
  // The registry matters only when both hold: without the node's own claim serves_http is true
  // whatever the registry says, and a stream that is no relay cannot confirm the claim.
  if (is_relay_ && heartbeat.pure_relay()) {
    // The registry read runs apart, so that the wait can end at the limit; a late answer is
    // dropped with the task.
    auto answer = std::make_shared<std::promise<bool>>();
    auto found = answer->get_future();
    // The task holds its own copies of the repository pointer, key and promise and nothing of this
    // object, so it may finish after the stream has ended.
    recorder_->options_.spawn([relays = recorder_->edge_relays_, key = identity_.node_key, answer] {
      auto relay = relays->find_relay(key);
      answer->set_value(relay && relay->has_value());
    });
    // Blocks the caller for up to relay_check_limit. A timeout, a failed read and an absent
    // registration all leave the flag false, and the node is then recorded as serving HTTP.
    if (found.wait_for(recorder_->options_.relay_check_limit) == std::future_status::ready) {
      registered_pure_relay = found.get();
    }
  }
  NodeStatus status = build_node_status(heartbeat.config_age_ms(), heartbeat.config_source(),
                                        heartbeat.edge_version(), heartbeat.pure_relay(),
                                        recorder_->options_.clock->now(), registered_pure_relay);
  recorder_->record_node_status(identity_, std::move(status));
}

// Runs a report through its gates in order: the stream is a relay, the relay has a node id, the
// list is cut to the maximum, at most two reports are accepted in 20 s, and then the slot. A
// report stopped at one gate doesn't touch the state of the later ones.
void StreamNodeRecording::handle_node_report(cindral::NodeReport report) {
  const std::string& key = identity_.node_key;
  if (!is_relay_) {
    grpc_node_log()->debug("gRPC: Ignoring a node report from a non-relay stream");
    return;
  }
  // Such a key is built from an address, which several relays of one client can share.
  if (key.starts_with("addr:")) {
    grpc_node_log()->debug("gRPC: Ignoring a node report from a relay without a node id");
    return;
  }
  auto& children = *report.mutable_children();
  const std::size_t count = static_cast<std::size_t>(children.size());
  const SteadyTime now = recorder_->options_.steady_now();
  if (count > kMaxReportChildren) {
    bool warn_cut = false;
    {
      std::lock_guard lock(mutex_);
      warn_cut = older_than(last_cut_warning_, now, kWarningInterval);
      if (warn_cut) last_cut_warning_ = now;
    }
    if (warn_cut) {
      grpc_node_log()->warn("gRPC: Relay {} reported {} children; recording the first {}", key,
                            count, kMaxReportChildren);
    } else {
      grpc_node_log()->debug("gRPC: Relay {} reported {} children; cut", key, count);
    }
    // With 10003 children this removes 3, starting at index 10000, so the first 10000 are kept in
    // the order reported.
    children.DeleteSubrange(static_cast<int>(kMaxReportChildren),
                            static_cast<int>(count - kMaxReportChildren));
  }
  {
    std::unique_lock lock(mutex_);
    // The two marks form a sliding window. With reports accepted at 0 s and 12 s, one at 19 s is
    // dropped and one at 20 s is accepted, which leaves 12 and 20 as the marks. A dropped report
    // doesn't move them, so a relay that reports too often still gets through again.
    if (older_accepted_ && newer_accepted_ && now - *older_accepted_ < kReportWindow) {
      const bool warn = older_than(last_drop_warning_, now, kWarningInterval);
      if (warn) last_drop_warning_ = now;
      // Unlocked early so that logging happens outside the mutex.
      lock.unlock();
      if (warn) {
        grpc_node_log()->warn(
            "gRPC: Dropping a node report from relay {}: two came within the last 20 s; its "
            "children wait for a later report",
            key);
      } else {
        grpc_node_log()->debug(
            "gRPC: Dropping a node report from relay {}: two came within the last 20 s", key);
      }
      return;
    }
    older_accepted_ = newer_accepted_;
    newer_accepted_ = now;
  }

  // Moves the children out of the report, which is not read again; `key` belongs to the identity
  // and stays valid.
  std::vector<cindral::ChildNode> accepted_children(std::make_move_iterator(children.begin()),
                                                    std::make_move_iterator(children.end()));
  bool replaced = false;
  bool spawn = false;
  {
    std::lock_guard lock(slot_->mutex);
    // Only the newest report waits. If A is being recorded and B waits, the arrival of C discards
    // B, and C is recorded after A.
    if (slot_->busy) {
      replaced = slot_->waiting.has_value();
      slot_->waiting = std::move(accepted_children);
    } else {
      // Set under the lock, before the task exists, so that a second report arriving now waits
      // instead of starting a task of its own. The spawn comes after the unlock, because the task
      // takes this same mutex.
      slot_->busy = true;
      spawn = true;
    }
  }
  if (spawn) {
    // The children are still in place here: only the busy branch moved them into the slot.
    recorder_->record_relay_children(key, std::move(accepted_children), slot_, relay_state_,
                                     outbound_);
    return;
  }
  if (!replaced) {
    grpc_node_log()->debug(
        "gRPC: A node report from relay {} waits for the previous one to be recorded", key);
    return;
  }
  bool warn = false;
  {
    std::lock_guard lock(mutex_);
    // Shares its mark with the drops by the 20 s window, so a stream logs at most one drop warning
    // in 10 minutes, whichever the cause.
    warn = older_than(last_drop_warning_, now, kWarningInterval);
    if (warn) last_drop_warning_ = now;
  }
  if (warn) {
    grpc_node_log()->warn(
        "gRPC: Dropping a waiting node report from relay {}: a newer one replaced it while an "
        "earlier one was still being recorded; its children wait for a later report",
        key);
  } else {
    grpc_node_log()->debug(
        "gRPC: Dropping a waiting node report from relay {}: a newer one replaced it", key);
  }
}

}  // namespace quorvel::rpc
