// A PushUserAssignments stream against the real schema: authenticated once by its first
// message and again when a batch comes after a minute, stored in batches of 500 in arrival
// order, each batch checked against the client's team, and every refusal as the call answers it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/delivery/client.hpp"
#include "database/delivery/user_flag_assignment.hpp"
#include "db/feature_fixture.hpp"
#include "grpc/push_user_assignments.hpp"
#include "logic/delivery/user_flag.hpp"
#include "support/log_capture.hpp"

namespace quorvel::push_user_assignments_test {
namespace {

using namespace std::chrono_literals;
using rpc::RpcCode;
using rpc::RpcStatus;
using rpc::UserAssignmentPush;

class PushUserAssignmentsTest : public testing::FeatureDatabaseTest {
 protected:
  cindral::UserFlagAssignment message(const std::string& user, const Uuid& feature,
                                      std::string variant = "") {
    cindral::UserFlagAssignment out;
    out.set_user_id(user);
    out.set_feature_id(feature.to_string());
    out.set_environment_id(production_.to_string());
    out.set_assigned(true);
    out.set_variant(std::move(variant));
    out.set_client_id(client_.client.id.to_string());
    out.set_client_secret(client_.api_key);
    return out;
  }

  // Feeds the messages as the reactor does: a due step runs before the next message is read.
  // The status that ended the stream early, or the outcome of its end.
  rpc::RpcResult<cindral::PushUserAssignmentsReply> stream(
      UserAssignmentPush& push, const std::vector<cindral::UserFlagAssignment>& messages) {
    for (const auto& m : messages) {
      if (push.take(m)) {
        if (auto refused = push.run_due()) return std::unexpected(*refused);
      }
    }
    return push.finish();
  }

  UserAssignmentPush push_session() {
    return UserAssignmentPush(service_, 60s, [this] { return now_; });
  }

  long stored() { return count("SELECT COUNT(*) FROM user_flag_assignments"); }

  Uuid team_ = add_team("platform");
  Uuid other_team_ = add_team("payments");
  Uuid production_ = add_environment(team_, "production");
  Uuid checkout_ = add_feature(team_, "checkout");
  Uuid foreign_feature_ = add_feature(other_team_, "billing");
  db::CreatedSdkClient client_ = add_keyed_client(team_, production_, "mobile");
  logic::UserFlagLogic service_{std::make_unique<db::ClientRepository>(pool_),
                                std::make_unique<db::UserFlagAssignmentRepository>(pool_)};
  UserAssignmentPush::Clock::time_point now_ = UserAssignmentPush::Clock::time_point{} + 1h;
};

TEST_F(PushUserAssignmentsTest, StoresTheStreamInBatchesOfFiveHundredOnTheFirstCredentials) {
  std::vector<cindral::UserFlagAssignment> messages;
  for (int i = 0; i < 1000; ++i) {
    auto m = message("user-" + std::to_string(i), checkout_);
    if (i > 0) {  // later messages' credentials are never read
      m.set_client_id(i % 2 ? "" : Uuid::v4().to_string());
      m.set_client_secret("wrong");
    }
    messages.push_back(m);
  }
  // The 1,001st message is refused by the store: the two full batches before it stay.
  auto bad = message("user-bad", checkout_);
  bad.set_feature_id("not-a-uuid");
  messages.push_back(bad);

  auto push = push_session();
  auto answer = stream(push, messages);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), (RpcStatus{RpcCode::InvalidArgument, "feature_id must be a UUID"}));
  EXPECT_EQ(stored(), 1000);

  // A stream of 501 stores everything, the last batch at its end; an empty variant is none,
  // an empty user is skipped, and the later of two equal keys in one batch wins.
  run("DELETE FROM user_flag_assignments");
  std::vector<cindral::UserFlagAssignment> full;
  for (int i = 0; i < 499; ++i) full.push_back(message("u" + std::to_string(i), checkout_));
  full.push_back(message("", checkout_));
  full.push_back(message("u0", checkout_, "blue"));
  auto second = push_session();
  auto ok = stream(second, full);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->ack_id().size(), 36u);
  EXPECT_EQ(stored(), 499);
  EXPECT_EQ(scalar("SELECT variant FROM user_flag_assignments WHERE user_id = 'u0'"), "blue");
  EXPECT_EQ(scalar("SELECT variant FROM user_flag_assignments WHERE user_id = 'u1'"), "NULL");
}

TEST_F(PushUserAssignmentsTest, RefusesTheStreamAsTheCallAnswers) {
  testing::LogCapture logs;
  auto first_with = [&](std::string id, std::string secret) {
    auto m = message("user", checkout_);
    m.set_client_id(std::move(id));
    m.set_client_secret(std::move(secret));
    return m;
  };
  const std::string id = client_.client.id.to_string();
  struct Case {
    const char* name;
    std::vector<cindral::UserFlagAssignment> messages;
    RpcStatus expected;
  };
  const Case cases[] = {
      {"empty stream", {}, {RpcCode::InvalidArgument, "empty stream"}},
      {"no secret",
       {first_with(id, "")},
       {RpcCode::InvalidArgument, "client_id and client_secret are required"}},
      {"id not a UUID",
       {first_with("x" + id, client_.api_key)},
       {RpcCode::InvalidArgument, "client_id must be a UUID"}},
      {"no such client",
       {first_with(Uuid::v4().to_string(), client_.api_key)},
       {RpcCode::NotFound, "client not found"}},
      {"wrong secret",
       {first_with(id, client_.api_key + "x")},
       {RpcCode::Unauthenticated, "invalid client_secret"}},
      {"flag of another team",
       {message("a", checkout_), message("b", foreign_feature_)},
       {RpcCode::PermissionDenied, "feature or environment does not belong to the client's team"}},
  };
  for (const auto& c : cases) {
    auto push = push_session();
    auto answer = stream(push, c.messages);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
  }
  EXPECT_EQ(stored(), 0);

  // Batch failures the store reports are answered without its text.
  const auto database_failure = ServiceError::database({.message = "relation is gone"});
  const auto failed = rpc::assignment_batch_status(logic::UserFlagError::service(database_failure));
  EXPECT_EQ(failed, (RpcStatus{RpcCode::Internal, "db error: " + database_failure.message()}));
  EXPECT_EQ(failed.message.find("relation is gone"), std::string::npos);
  EXPECT_EQ(rpc::assignment_stream_error("broken pipe"),
            (RpcStatus{RpcCode::Internal, "stream error: broken pipe"}));
}

TEST_F(PushUserAssignmentsTest, AuthenticatesAgainBeforeABatchAfterAMinute) {
  std::vector<cindral::UserFlagAssignment> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(message("u" + std::to_string(i), checkout_));

  auto push = push_session();
  for (const auto& m : batch) {
    if (push.take(m)) {
      ASSERT_EQ(push.run_due(), std::nullopt);
    }
  }
  EXPECT_EQ(stored(), 500);

  // Within the minute the client's state is not looked at again.
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", client_.client.id);
  now_ += 59s;
  for (const auto& m : batch) {
    if (push.take(m)) {
      ASSERT_EQ(push.run_due(), std::nullopt);
    }
  }
  // A minute after the authentication the next batch finds the client disabled; what was
  // stored stays.
  now_ += 1s;
  push.take(message("late", checkout_));
  auto answer = push.finish();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), (RpcStatus{RpcCode::PermissionDenied, "client is disabled"}));
  EXPECT_EQ(stored(), 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_flag_assignments WHERE user_id = 'late'"), 0);
}

}  // namespace
}  // namespace quorvel::push_user_assignments_test
