// The messages of the flag change broadcast and the channel that carries them: what a removal
// and a relay status message hold, and what a receiver that reads late is told.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "logic/delivery/channels.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::feature_update_message_test {
namespace {

using namespace std::chrono;

// A fresh, lower-case, hyphenated version 4 UUID.
void expect_fresh_message_id(const std::string& id) {
  // Writing the parsed id out again must give the same text, which catches a spelling that parses
  // but is not in canonical form. A failed fatal check leaves only this helper; the calling test
  // goes on.
  auto parsed = Uuid::parse(id);
  ASSERT_TRUE(parsed) << id;
  EXPECT_EQ(parsed->to_string(), id);
  // The version number sits in the upper four bits of byte 6.
  EXPECT_EQ(parsed->bytes()[6] >> 4, 4) << id;
}

TEST(FeatureUpdateMessageTest, ARemovalNamesTheKeyTwiceAndTheTeam) {
  const Uuid team = Uuid::v4();
  const cindral::FeatureUpdate removal = wire::removal_update(team, "checkout");
  expect_fresh_message_id(removal.message_id());
  EXPECT_EQ(removal.action(), wire::kUpdateDelete);
  EXPECT_EQ(removal.feature_key(), "checkout");
  ASSERT_TRUE(removal.has_feature());
  EXPECT_EQ(removal.feature().key(), "checkout");
  EXPECT_EQ(removal.feature().team_id(), team.to_string());
  // Apart from key and team, the flag inside a removal stays at its defaults; the next lines
  // sample its id, creation time and stages.
  EXPECT_EQ(removal.feature().id(), "");
  EXPECT_EQ(removal.feature().created_at(), "");
  EXPECT_EQ(removal.feature().stages_size(), 0);
  EXPECT_FALSE(removal.has_relay_status());
  EXPECT_EQ(removal.server_time_unix_ms(), 0);
  EXPECT_EQ(removal.error(), "");

  // The same arguments give a different id, so the id belongs to the message and is not derived
  // from its content.
  EXPECT_NE(wire::removal_update(team, "checkout").message_id(), removal.message_id());
}

TEST(FeatureUpdateMessageTest, AChangeCarriesTheWholeFlagAndNoTime) {
  cindral::FeatureFull full;
  full.set_key("checkout");
  full.add_stages()->set_id("stage");
  const cindral::FeatureUpdate change = wire::upsert_update(full);
  expect_fresh_message_id(change.message_id());
  EXPECT_EQ(change.action(), wire::kUpdateUpsert);
  // Protobuf messages have no equality operator, so the serialized bytes are compared; the stage
  // added above makes sure nested content is covered.
  EXPECT_EQ(change.feature().SerializeAsString(), full.SerializeAsString());
  EXPECT_EQ(change.feature_key(), "");
  EXPECT_EQ(change.server_time_unix_ms(), 0);
  EXPECT_EQ(change.config_age_ms(), 0);
  EXPECT_EQ(change.config_source(), "");
}

TEST(FeatureUpdateMessageTest, ARelayStatusCarriesItsStatusAndTheTimeButNoFlag) {
  // The time is 12:00:05.250999. The expected 1709294405250 ends in 250, not 251, so the
  // microseconds are cut off, not rounded.
  const Timestamp at =
      sys_days(year(2024) / 3 / 1) + hours(12) + seconds(5) + milliseconds(250) + microseconds(999);
  struct Case {
    bool registered;
    const char* reason;
  };
  for (const Case& c : {Case{false, "relay not registered"}, Case{true, ""}, Case{false, ""}}) {
    cindral::RelayStatus status;
    status.set_registered(c.registered);
    status.set_reason(c.reason);
    const cindral::FeatureUpdate update = wire::build_relay_status_update(status, at);
    expect_fresh_message_id(update.message_id());
    EXPECT_EQ(update.action(), wire::kUpdateRelayStatus);
    // Present even when every field of the status is at its default.
    ASSERT_TRUE(update.has_relay_status()) << c.reason;
    EXPECT_EQ(update.relay_status().registered(), c.registered);
    EXPECT_EQ(update.relay_status().reason(), c.reason);
    EXPECT_EQ(update.server_time_unix_ms(), 1709294405250);
    EXPECT_FALSE(update.has_feature());
  }
}

// A lag notice or an empty channel gives the placeholder text, so an unexpected result fails the
// comparison with a readable value where std::get would throw.
std::string message_id_of(logic::FeatureUpdates::Received received) {
  auto* update = std::get_if<cindral::FeatureUpdate>(&received);
  return update == nullptr ? std::string("(no message)") : update->message_id();
}

TEST(FeatureUpdateChannelTest, AReaderMoreThanTheCapacityBehindLosesTheOldestAndIsToldHowMany) {
  logic::FeatureUpdates channel(logic::kFeatureUpdatesCapacity);
  auto slow = channel.subscribe();
  std::vector<std::string> sent;
  // The bound is inclusive, so one message more than the capacity is sent while nothing is read,
  // which pushes out exactly sent[0].
  for (std::size_t i = 0; i <= logic::kFeatureUpdatesCapacity; ++i) {
    cindral::FeatureUpdate update = wire::removal_update(Uuid::v4(), "flag-" + std::to_string(i));
    // The id is noted before the message is moved into the channel.
    sent.push_back(update.message_id());
    EXPECT_EQ(channel.send(std::move(update)), 1u);
  }
  // The loss is reported first, in place of a message, and reading then resumes at the oldest one
  // still held, sent[1]. The final Empty shows that the notice comes once and that nothing is
  // delivered twice.
  auto lagged = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<broadcast::Lagged>(lagged));
  EXPECT_EQ(std::get<broadcast::Lagged>(lagged).missed, 1u);
  EXPECT_EQ(message_id_of(slow.try_recv()), sent[1]);
  for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(message_id_of(slow.try_recv()), sent[i]);
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(slow.try_recv()));
}

TEST(FeatureUpdateChannelTest, EveryReaderSeesWhatWasSentAfterItSubscribedInSendingOrder) {
  logic::FeatureUpdates channel(logic::kFeatureUpdatesCapacity);
  auto early = channel.subscribe();
  const cindral::FeatureUpdate first = wire::removal_update(Uuid::v4(), "first");
  channel.send(first);
  // Subscribing between the two sends means this reader must get the second message alone, without
  // a lag notice for the first. The early reader gets both, so one reader's progress does not take
  // messages from another.
  auto late = channel.subscribe();
  const cindral::FeatureUpdate second = wire::removal_update(Uuid::v4(), "second");
  channel.send(second);

  EXPECT_EQ(message_id_of(early.try_recv()), first.message_id());
  EXPECT_EQ(message_id_of(early.try_recv()), second.message_id());
  EXPECT_EQ(message_id_of(late.try_recv()), second.message_id());
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(late.try_recv()));
}

}  // namespace
}  // namespace quorvel::feature_update_message_test
