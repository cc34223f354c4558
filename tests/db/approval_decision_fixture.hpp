// The approval service over the approval fixture's database, with a stage that waits for a
// decision and helpers that put stage-change requests on it the way creation stores them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval_fixture.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/role.hpp"
#include "database/targeting/environment.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/governance/approval.hpp"
#include "logic/targeting/environment.hpp"
#include "notification_recorder.hpp"

namespace quorvel::testing {

// The next item a receiver holds, none when it holds nothing new.
template <class Receiver>
auto next_item(Receiver& receiver) {
  auto received = receiver.try_recv();
  using Item = std::remove_cvref_t<decltype(std::get<0>(received))>;
  if (auto* item = std::get_if<0>(&received)) return std::optional<Item>(std::move(*item));
  return std::optional<Item>();
}

class ApprovalDecisionTest : public ApprovalDatabaseTest {
 protected:
  void SetUp() override {
    ApprovalDatabaseTest::SetUp();
    stage_ = add_stage(feature_, environment_, 0, "DEPLOYMENT_REQUESTED");
  }

  // Approvals are handed to `notifications_` unless another sender (or none) is given.
  std::unique_ptr<logic::ApprovalLogic> make_service(
      std::optional<logic::NotificationSender> notify = std::nullopt) {
    return logic::new_approval_logic(pool_, features_, environments_, events_.sender(),
                                     updates_.sender(),
                                     notify ? std::move(*notify) : notifications_.sender());
  }

  // A stage of the fixture's flag in an environment of its own (a flag has one stage per
  // environment).
  Uuid fresh_stage(std::string_view status = "DEPLOYMENT_REQUESTED", bool enabled = false) {
    ++stages_added_;
    const Uuid environment = add_environment(team_, "env-" + std::to_string(stages_added_));
    return add_stage(feature_, environment, stages_added_, status, enabled);
  }

  // The payload of a deployment (or, with `rollback`, a rollback) request for `stage`.
  static nlohmann::json stage_payload(const Uuid& stage, bool rollback = false,
                                      std::string_view previous = "NOT_DEPLOYED") {
    const std::string kind = rollback ? "ROLLBACK" : "DEPLOYMENT";
    return nlohmann::json{
        {"stage_id", stage.to_string()},
        {"next_status", kind + "_REQUESTED"},
        {"approval_target_status", kind + "_APPROVED"},
        {"rejection_target_status", kind + "_REJECTED"},
        {"previous_status", std::string(previous)},
    };
  }

  // A pending request of the fixture's flag carrying `payload`, as created by `requester`.
  db::ApprovalRequest add_stage_request(const db::ApprovalPolicy& policy, nlohmann::json payload,
                                        const std::vector<Uuid>& eligible = {},
                                        std::optional<Uuid> requester = std::nullopt,
                                        bool admin_override = false) {
    auto request = store_.insert_request(db::NewApprovalRequest{
        .policy_id = policy.id,
        .feature_id = feature_,
        .environment_id = environment_,
        .change_type = "stage_change",
        .change_payload = std::move(payload),
        .requested_by = requester.value_or(requester_),
        .eligible_approver_ids = eligible,
        .admin_override_enabled = admin_override,
        .external_ref = std::nullopt,
        .request_reason = std::nullopt,
    });
    EXPECT_TRUE(request.has_value()) << request.error().debug();
    return *request;
  }

  db::ApprovalRequest stored_request(const Uuid& id) {
    return store_.get_request(id).value().value();
  }

  std::string stage_status(const Uuid& stage) {
    return scalar("SELECT status FROM features_pipeline_stages WHERE id = $1", stage);
  }

  long activities(std::string_view type) {
    return count("SELECT COUNT(*) FROM activity_log WHERE activity_type = $1", type);
  }

  // The reasons of the deny records written for `request`, oldest first, joined by blanks.
  std::string deny_reasons(const Uuid& request) {
    return scalar(
        "SELECT COALESCE(string_agg(metadata->>'action' || ':' || (metadata->>'reason'), ' ' "
        "ORDER BY created_at), '') FROM activity_log WHERE activity_type = 'policy_deny' AND "
        "entity_id = $1",
        request.to_string());
  }

  logic::EnvironmentLogic environments_{std::make_unique<db::EnvironmentRepository>(pool_),
                                        db::ActivityLogRepository(pool_)};
  logic::ApprovalEvents events_{logic::kApprovalEventsCapacity};
  logic::FeatureUpdates updates_{logic::kFeatureUpdatesCapacity};
  NotificationRecorder notifications_;
  Uuid stage_;
  int stages_added_ = 0;
};

}  // namespace quorvel::testing
