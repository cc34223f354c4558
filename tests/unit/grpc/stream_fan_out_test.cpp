#include "grpc/stream_fan_out.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "grpc/feature_update.hpp"

namespace quorvel::stream_fan_out_test {
namespace {

cindral::FeatureUpdate decoded(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  cindral::FeatureUpdate update;
  EXPECT_TRUE(update.ParseFromString(bytes));
  return update;
}

cindral::FeatureFull flag(const std::string& key) {
  cindral::FeatureFull feature;
  feature.set_key(key);
  feature.set_team_id("team-1");
  return feature;
}

// The delivering stream's time is appended to the shared bytes; it must decode as the message's
// time whatever its size, replacing any the publisher set, and only for UPSERT and DELETE.
TEST(StreamFanOutTest, DeliveredMessagesCarryTheStreamsTimeOnlyWhereDue) {
  cindral::FeatureUpdate upsert = rpc::upsert_update(flag("a"));
  upsert.set_server_time_unix_ms(5);
  cindral::FeatureUpdate removal = rpc::removal_update(Uuid::v4(), "gone");
  cindral::FeatureUpdate status = rpc::build_relay_status_update(cindral::RelayStatus());
  status.set_server_time_unix_ms(7);

  struct Case {
    const char* name;
    cindral::FeatureUpdate update;
    Timestamp at;
    std::int64_t expected_time;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"upsert, small time", upsert, Timestamp(milliseconds(1)), 1},
      {"upsert, a time of today", upsert, Timestamp(milliseconds(1'766'000'000'123)),
       1'766'000'000'123},
      {"delete", removal, Timestamp(milliseconds(300)), 300},
      {"relay status keeps its own", status, Timestamp(milliseconds(999)), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = rpc::prepare_update(c.update);
    cindral::FeatureUpdate got = decoded(rpc::delivered_message(*prepared, c.at));
    EXPECT_EQ(got.server_time_unix_ms(), c.expected_time);
    EXPECT_EQ(got.message_id(), c.update.message_id());
    EXPECT_EQ(got.action(), c.update.action());
  }
}

TEST(StreamFanOutTest, PreparedUpdatesNameTheirTeamAndFilterKey) {
  const Uuid team = Uuid::v4();
  cindral::FeatureUpdate bare_delete;
  bare_delete.set_action(rpc::kUpdateDelete);
  bare_delete.set_feature_key("k");
  struct Case {
    const char* name;
    cindral::FeatureUpdate update;
    std::optional<std::string> team;
    std::string key;
    bool carries_feature;
  };
  const std::vector<Case> cases = {
      {"upsert: the flag's key and team", rpc::upsert_update(flag("a")), "team-1", "a", true},
      {"delete: its key, its flag left behind", rpc::removal_update(team, "b"),
       team.to_string(), "b", false},
      {"delete without a flag: no team", bare_delete, std::nullopt, "k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = rpc::prepare_update(c.update);
    EXPECT_EQ(prepared->team_id, c.team);
    EXPECT_EQ(prepared->filter_key, c.key);
    EXPECT_EQ(decoded(rpc::delivered_message(*prepared, now())).has_feature(), c.carries_feature);
  }
}

}  // namespace
}  // namespace quorvel::stream_fan_out_test
