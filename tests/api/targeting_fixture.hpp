// Helpers of the API tests of a flag's targeting: one flag of a team with one stage in one
// environment written straight into the tables, conditions as the endpoints take them, the
// refusal check, and the flags the update channel announced.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"
#include "team_member_fixture.hpp"

namespace quorvel::testing::targeting_fixture {

// Team "Payments", environment "Production", flag "checkout" (Simple, active) and its one stage
// (NOT_DEPLOYED) in that environment.
struct TargetedFlag {
  Uuid team = Uuid::v4();
  Uuid environment = Uuid::v4();
  Uuid feature = Uuid::v4();
  Uuid stage = Uuid::v4();
};

inline TargetedFlag add_targeted_flag(TestApp& app) {
  using team_member_fixture::quoted;
  TargetedFlag flag;
  app.execute(fmt::format("INSERT INTO teams (id, name, description) VALUES ({}, 'Payments', '')",
                          quoted(flag.team)));
  app.execute(fmt::format(
      "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'Production', TRUE, {})",
      quoted(flag.environment), quoted(flag.team)));
  app.execute(
      fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                  "VALUES ({}, 'checkout', 'Simple', {}, 'active')",
                  quoted(flag.feature), quoted(flag.team)));
  app.execute(fmt::format(
      "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
      "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED', FALSE)",
      quoted(flag.stage), quoted(flag.feature), quoted(flag.environment)));
  return flag;
}

inline nlohmann::json condition(std::string_view key, std::string_view op, nlohmann::json value,
                                int order = 0) {
  return {
      {"contextKey", key}, {"operator", op}, {"value", std::move(value)}, {"orderIndex", order}};
}

// The status, and the message unless `message` is empty.
inline void expect_refusal(const HttpReply& reply, unsigned status, std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  if (reply.status == status && !message.empty()) {
    EXPECT_EQ(reply.json()["message"], message) << reply.body;
  }
}

// The flag ids announced (as updates) since the last call, each with how often.
inline std::multiset<std::string> published_features(logic::FeatureUpdates::Receiver& updates) {
  std::multiset<std::string> ids;
  for (;;) {
    auto item = updates.try_recv();
    auto* update = std::get_if<cindral::FeatureUpdate>(&item);
    if (update == nullptr) break;
    EXPECT_EQ(update->action(), 0);
    ids.insert(update->feature().id());
  }
  return ids;
}

}  // namespace quorvel::testing::targeting_fixture
