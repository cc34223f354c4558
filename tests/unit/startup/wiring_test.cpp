/*
 * Exercises the start-up wiring from a configuration to a finished app state. The wire_* stages
 * fill one Wiring in turn, and build_app_state turns it into an AppState or an error text. Most
 * tests begin with fully_wired and then look at the channels, limiter and proxy list from two
 * sides, through the wiring and through the state, to show that both hold the same objects. The
 * rest need no wiring: a default AppState, the choice of the Jira UI base URL, and which users a
 * session revocation covers.
 */
#include "startup/wiring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "crypto/secret_box.hpp"
#include "middleware/client_ip.hpp"
#include "rest/inbound_limit.hpp"
#include "support/env.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::startup::wiring_test {
namespace {

// The Base64 text of 32 zero bytes.
const std::string kZeroKey = std::string(43, 'A') + "=";

// Runs the full set of stages, because build_app_state refuses a wiring that lacks the result of
// any of them. The configuration is taken by value, so a test can still compare its own copy with
// what the wiring ended up holding.
Wiring fully_wired(config::Config config = {}) {
  Wiring wiring =
      wire_repositories(std::make_shared<const config::Config>(std::move(config)), nullptr);
  wire_services(wiring);
  wire_evaluation(wiring);
  wire_revocation_channels(wiring);
  wire_secret_holders(wiring);
  wire_http_state(wiring);
  return wiring;
}

// How many items a receiver that reads nothing finds missing after `sends` items.
template <class T>
std::uint64_t missed_after(const Broadcast<T>& channel, std::size_t sends) {
  // The receiver must exist before the sends, since it counts only what is sent after it
  // subscribed. That also lets one channel be measured repeatedly: items left over from an earlier
  // call do not add to the count.
  auto receiver = channel.subscribe();
  for (std::size_t i = 0; i < sends; ++i) channel.send(T{});
  // One receive is enough, because a receiver that fell behind reports the lag before it hands out
  // any item. With 129 sends on a channel of 128, the first result is Lagged with missed equal to
  // 1.
  auto first = receiver.try_recv();
  if (auto* lagged = std::get_if<broadcast::Lagged>(&first)) return lagged->missed;
  return 0;
}

// Each capacity is pinned from both sides. If a channel of 128 shrank to 64, the first check would
// find 64 items missing instead of 0; if it grew to 256, the second would find 0 missing instead
// of 1.
TEST(WiringTest, EachChannelKeepsItsCapacityForALateReader) {
  Wiring wiring = fully_wired();
  struct Case {
    const char* channel;
    std::size_t capacity;
    // The channels carry different item types, so each row hides its own instantiation of the
    // missed_after template behind this one signature.
    std::function<std::uint64_t(std::size_t)> missed_after;
  };
  // The lambdas hold the wiring by reference, so it has to outlive the table.
  const Case cases[] = {
      {"approval events", 128,
       [&](std::size_t n) { return missed_after(wiring.services->approval_events, n); }},
      {"flag updates", 128,
       [&](std::size_t n) { return missed_after(wiring.services->feature_updates, n); }},
      {"evaluation events", 512,
       [&](std::size_t n) { return missed_after(wiring.evaluation->evaluation_events, n); }},
      {"client revocations", 64,
       [&](std::size_t n) { return missed_after(wiring.revocations->client_revocations, n); }},
      {"session revocations", 256,
       [&](std::size_t n) { return missed_after(wiring.revocations->session_revocations, n); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.missed_after(c.capacity), 0u) << c.channel;
    EXPECT_EQ(c.missed_after(c.capacity + 1), 1u) << c.channel;
  }
}

// The number returned by send is how many receivers the item reached, so these counts show where
// the wiring keeps a receiver of its own. Adding or dropping such a receiver changes them.
TEST(WiringTest, SendsFindTheHeldReceiverButRevocationsReachNoOneUnheard) {
  Wiring wiring = fully_wired();
  // Nobody but start-up itself listens yet.
  EXPECT_EQ(wiring.services->approval_events.send({}), 1u);
  EXPECT_EQ(wiring.services->feature_updates.send({}), 1u);
  EXPECT_EQ(wiring.evaluation->evaluation_events.send({}), 1u);
  // Reaching 0 receivers is a normal outcome for a revocation here: with nobody subscribed, there
  // is nobody to tell.
  EXPECT_EQ(wiring.revocations->client_revocations.send({}), 0u);
  EXPECT_EQ(wiring.revocations->session_revocations.send({}), 0u);
}

// Sends through the state and receives through the wiring. An item arrives only if both refer to
// the same channel, so a state built with fresh channels would fail every check.
TEST(WiringTest, AppStateSendersPublishOnTheServerChannels) {
  Wiring wiring = fully_wired();
  auto state = build_app_state(wiring, nullptr);
  ASSERT_TRUE(state.has_value()) << state.error();

  // All five subscriptions come before the first send, as a receiver does not see items sent
  // before it subscribed.
  auto approvals = wiring.services->approval_events.subscribe();
  auto updates = wiring.services->feature_updates.subscribe();
  auto evaluations = wiring.evaluation->evaluation_events.subscribe();
  auto clients = wiring.revocations->client_revocations.subscribe();
  auto sessions = wiring.revocations->session_revocations.subscribe();

  // A random id marks each item, so a default-constructed or stray item cannot pass for the one
  // sent.
  const Uuid id = Uuid::v4();
  state->channels.approval_events.send({.team_id = id});
  cindral::FeatureUpdate update;
  update.set_message_id(id.to_string());
  state->channels.feature_updates.send(update);
  state->channels.evaluation_events.send({.event_id = id});
  state->channels.client_revocations.send({.client_id = id});
  state->channels.session_revocations.send(logic::SessionRevocation::of_user(id));

  EXPECT_EQ(approvals.try_recv(),
            logic::ApprovalEvents::Received(logic::ApprovalRequestEvent{.team_id = id}));
  // Unlike the other items, this one is compared by its message id alone. The result needs a name
  // because get_if takes its address, and get_if gives null when the receive brought no update,
  // hence the assertion before the pointer is used.
  auto received_update = updates.try_recv();
  auto* got_update = std::get_if<cindral::FeatureUpdate>(&received_update);
  ASSERT_NE(got_update, nullptr);
  EXPECT_EQ(got_update->message_id(), id.to_string());
  EXPECT_EQ(evaluations.try_recv(),
            logic::EvaluationEvents::Received(logic::FeatureEvaluationEvent{.event_id = id}));
  EXPECT_EQ(clients.try_recv(),
            logic::ClientRevocations::Received(logic::ClientRevocation{.client_id = id}));
  EXPECT_EQ(sessions.try_recv(),
            logic::SessionRevocations::Received(logic::SessionRevocation::of_user(id)));
}

TEST(WiringTest, AppStateCarriesTheSharedObjects) {
  config::Config config;
  config.network.trusted_proxies = {*config::IpNetwork::parse_trusted_proxy("10.0.0.0/8")};
  config.jira.ui_base_url = "https://flags.example.com";
  Wiring wiring = fully_wired(config);

  auto state = build_app_state(wiring, nullptr);
  ASSERT_TRUE(state.has_value()) << state.error();
  // Compares pointers, not contents: an equal copy of the configuration would fail.
  EXPECT_EQ(state->config, wiring.config);
  EXPECT_EQ(state->pool, nullptr);
  EXPECT_EQ(state->ui, nullptr);
  EXPECT_EQ(state->jira_ui_base_url.value, "https://flags.example.com");
  ASSERT_NE(state->client_ip, nullptr);
  EXPECT_EQ(state->client_ip->trusted(), config.network.trusted_proxies);
}

// One limiter for the inbound Jira deliveries, shared by every worker, with the configured
// quota per integration.
TEST(WiringTest, JiraInboundLimiterTakesTheConfiguredQuota) {
  config::Config config;
  // A burst of 3 lets three deliveries through at once, and a rate of 1 a minute brings the next
  // one after 60 / 1 = 60 seconds. Hence the loop of three, the refusal of the fourth and the wait
  // of 60 below.
  config.jira.inbound_per_minute = 1;
  config.jira.inbound_burst = 3;
  Wiring wiring = fully_wired(config);
  auto state = build_app_state(wiring, nullptr);
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_NE(state->jira_inbound_limiter, nullptr);
  // State and wiring must share one limiter object; with two, a delivery counted by one would not
  // use up the quota of the other.
  EXPECT_EQ(state->jira_inbound_limiter, wiring.http->jira_inbound_limiter);
  EXPECT_EQ(state->jira_inbound_limiter->label(), "Jira integration");

  const Uuid integration = Uuid::v4();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rest::check_inbound_limit(*state->jira_inbound_limiter, integration).limited) << i;
  }
  const auto refused = rest::check_inbound_limit(*state->jira_inbound_limiter, integration);
  EXPECT_TRUE(refused.limited);
  EXPECT_EQ(refused.retry_after_secs, 60u);
  // A new integration id is let through right after the refusal, as each integration has its own
  // quota.
  EXPECT_FALSE(rest::check_inbound_limit(*state->jira_inbound_limiter, Uuid::v4()).limited);

  // Requests that name no usable integration share one bucket of 30 a minute, 10 at once,
  // whatever the configured quota.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(rest::inbound_limit_unknown_key(*state->jira_inbound_limiter).limited) << i;
  }
  const auto unknown = rest::inbound_limit_unknown_key(*state->jira_inbound_limiter);
  EXPECT_TRUE(unknown.limited);
  // At 30 a minute a place comes free every 60 / 30 = 2 seconds. The configured rate of 1 a minute
  // would give 60 here.
  EXPECT_EQ(unknown.retry_after_secs, 2u);
}

// Only the device login list is set, and the network list stays at its default.
// AppStateCarriesTheSharedObjects covers the opposite case, where the network list is the one
// taken.
TEST(WiringTest, ClientAddressesFallBackToTheDeviceLoginProxies) {
  config::Config config;
  config.device_login.trusted_proxies = {*config::IpNetwork::parse_trusted_proxy("192.0.2.1")};
  Wiring wiring = fully_wired(config);
  EXPECT_EQ(wiring.http->client_ip->trusted(), config.device_login.trusted_proxies);
}

TEST(WiringTest, AppStateNeedsEveryStage) {
  struct Case {
    const char* missing;
    std::function<void(Wiring&)> drop;
  };
  const Case cases[] = {
      {"services", [](Wiring& w) { w.services.reset(); }},
      {"evaluation", [](Wiring& w) { w.evaluation.reset(); }},
      {"revocations", [](Wiring& w) { w.revocations.reset(); }},
      {"secret holders", [](Wiring& w) { w.secrets.reset(); }},
      {"shared HTTP state", [](Wiring& w) { w.http.reset(); }},
      {"configuration", [](Wiring& w) { w.config.reset(); }},
  };
  for (const auto& c : cases) {
    // Each row starts from a new, complete wiring, so the refusal can come only from the one part
    // that was dropped. A part added to the wiring and required by build_app_state needs a row of
    // its own.
    Wiring wiring = fully_wired();
    c.drop(wiring);
    auto state = build_app_state(wiring, nullptr);
    ASSERT_FALSE(state.has_value()) << c.missing;
    EXPECT_FALSE(state.error().empty()) << c.missing;
  }
}

// Both keys of the state follow the one variable: either both are present or both are null.
TEST(WiringTest, KeysComeFromTheEncryptionKeyVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool has_key;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"blank", "   ", false},
      {"not 32 bytes", "c2hvcnQ=", false},
      {"valid", kZeroKey, true},
      {"valid with spaces around", "  " + kZeroKey + "\n", true},
  };
  for (const auto& c : cases) {
    // Set before the wiring is built and kept until the end of the iteration, so that whichever
    // step reads the variable finds this row's value.
    testing::ScopedEnv env(crypto::kEncryptionKeyVariable.data(), c.value);
    Wiring wiring = fully_wired();
    auto state = build_app_state(wiring, nullptr);
    // An absent or unusable key does not stop the state from being built; it only leaves the key
    // pointers null.
    ASSERT_TRUE(state.has_value()) << c.name;
    EXPECT_EQ(state->encryption_key != nullptr, c.has_key) << c.name;
    EXPECT_EQ(state->sso_secret_key != nullptr, c.has_key) << c.name;
    if (c.has_key) {
      EXPECT_EQ(state->encryption_key->bytes(), crypto::EncryptionKey::Bytes{}) << c.name;
      EXPECT_EQ(state->sso_secret_key->bytes(), crypto::EncryptionKey::Bytes{}) << c.name;
    }
  }
}

TEST(WiringTest, DefaultAppStateStandsAlone) {
  app::AppState state;
  EXPECT_EQ(state.pool, nullptr);
  ASSERT_NE(state.config, nullptr);
  EXPECT_EQ(*state.config, config::Config{});
  EXPECT_EQ(state.client_ip, nullptr);
  // Its channels are its own: a send reaches whoever subscribed through its senders.
  EXPECT_EQ(state.channels.feature_updates.send({}), 0u);
  // The same send goes from 0 to 1 receivers once this one subscribes. A wired state would already
  // count 1 before it, because start-up holds a receiver on that channel.
  auto receiver = state.channels.feature_updates.subscribe();
  EXPECT_EQ(state.channels.feature_updates.send({}), 1u);
}

TEST(JiraUiBaseUrlTest, TakesTheUiBaseUrlOrTheAllowedOriginWhenItIsAnHttpUrl) {
  struct Case {
    std::optional<std::string> ui_base_url;
    std::string allowed_origin;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://ui.example.com", "http://localhost:5173", "https://ui.example.com"},
      {std::nullopt, "http://localhost:5173", "http://localhost:5173"},
      {std::nullopt, "  https://app.example.com//  ", "https://app.example.com"},
      {"HTTPS://UI.example.com:8443/base/", "", "HTTPS://UI.example.com:8443/base"},
      {"http://[::1]:8080", "", "http://[::1]:8080"},
      {"http://user@ui.example.com", "", "http://user@ui.example.com"},
      // The UI base URL is taken when present, even when only the origin would be usable.
      {"ftp://ui.example.com", "https://app.example.com", std::nullopt},
      {std::nullopt, "*", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "https://", std::nullopt},
      {std::nullopt, "https:///path", std::nullopt},
      {std::nullopt, "app.example.com", std::nullopt},
      {std::nullopt, "https://app example.com", std::nullopt},
      {std::nullopt, "https://app.example.com:99999", std::nullopt},
      {std::nullopt, "https://app.example.com:8x", std::nullopt},
      {std::nullopt, "http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.jira.ui_base_url = c.ui_base_url;
    config.allowed_origin = c.allowed_origin;
    EXPECT_EQ(jira_ui_base_url(config).value, c.expected)
        << c.ui_base_url.value_or("(none)") << " / " << c.allowed_origin;
  }
}

// One type expresses both reaches, so a listener only has to ask covers for the user at hand and
// need not tell the two kinds apart.
TEST(SessionRevocationTest, CoversItsUserOrEveryone) {
  const Uuid user = Uuid::v4();
  const Uuid other = Uuid::v4();
  EXPECT_TRUE(logic::SessionRevocation::of_user(user).covers(user));
  EXPECT_FALSE(logic::SessionRevocation::of_user(user).covers(other));
  EXPECT_TRUE(logic::SessionRevocation::all_sessions().covers(user));
  EXPECT_TRUE(logic::SessionRevocation::all_sessions().covers(other));
}

}  // namespace
}  // namespace quorvel::startup::wiring_test
