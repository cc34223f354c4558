// The canary service over a migrated database with one flag stage, its team's conversion metric
// "signup", and helpers that write hourly aggregates straight into the table, so that a test of
// an analysis does not lean on ingestion and aggregation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/audit/activity_log.hpp"
#include "database/delivery/client.hpp"
#include "database/governance/canary_gate.hpp"
#include "database/insight/metrics.hpp"
#include "feature_logic_fixture.hpp"
#include "logic/governance/canary.hpp"
#include "logic/insight/metrics.hpp"

namespace quorvel::testing {

// Baseline "control" against canary "treatment" on "signup": 5 % tolerated, 100 samples each,
// a window of an hour, no rollback of its own.
inline logic::CanaryGateConfig canary_config(std::string metric = "signup",
                                             std::string baseline = "control",
                                             std::string canary = "treatment") {
  return logic::CanaryGateConfig{.metric_key = std::move(metric),
                                 .baseline_variant = std::move(baseline),
                                 .canary_variant = std::move(canary),
                                 .direction = logic::CanaryDirection::HigherIsBetter,
                                 .threshold_pct = 5,
                                 .min_sample_size = 100,
                                 .window_minutes = 60,
                                 .auto_rollback_on_fail = false,
                                 .rollback_in_minutes = std::nullopt,
                                 .enabled = true};
}

class CanaryDatabaseTest : public FeatureLogicDatabaseTest {
 protected:
  std::unique_ptr<logic::CanaryLogic> make_canary() {
    return std::make_unique<logic::CanaryLogic>(
        std::make_unique<db::CanaryRepository>(pool_),
        std::make_unique<logic::MetricLogic>(std::make_unique<db::MetricsRepository>(pool_),
                                             std::make_unique<db::ClientRepository>(pool_)),
        std::make_unique<db::FeatureRepository>(pool_), make_feature_logic(),
        db::ActivityLogRepository(pool_));
  }

  Uuid add_metric(const Uuid& team, const std::string& key, std::string_view type) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO metrics (id, team_id, key, name, metric_type) VALUES ($1, $2, $3, $3, $4)", id,
        team, key, type);
    return id;
  }

  // One hourly aggregate of the flag `feature_key` in `environment` (the stage's when none),
  // `hours_ago` hours before the current hour.
  void add_aggregate(const Uuid& metric, std::string_view variant, long samples,
                     std::optional<long> conversions, int hours_ago = 0,
                     std::optional<Uuid> environment = std::nullopt,
                     std::string_view feature_key = "new-checkout") {
    run("INSERT INTO metric_aggregations (metric_id, feature_key, environment_id, variant, "
        "time_bucket, sample_size, conversion_count) VALUES ($1, $2, $3, $4, "
        "date_trunc('hour', now()) - make_interval(hours => $5), $6, $7)",
        metric, feature_key, environment.value_or(environment_), variant, hours_ago, samples,
        conversions);
  }

  logic::CanaryGate add_gate(logic::CanaryGateConfig gate) {
    auto stored = canary_->replace_stage_gates(stage_, std::nullopt, {std::move(gate)});
    EXPECT_TRUE(stored) << stored.error().display();
    return stored ? stored->front() : logic::CanaryGate{};
  }

  // A gate whose canary converts 9 % against the baseline's 10 %: a regression of 10 %.
  logic::CanaryGate regressing_gate(bool auto_rollback,
                                    std::optional<std::int32_t> rollback_in = std::nullopt) {
    add_aggregate(signup_, "control", 1000, 100);
    add_aggregate(signup_, "treatment", 1000, 90);
    auto gate = canary_config();
    gate.auto_rollback_on_fail = auto_rollback;
    gate.rollback_in_minutes = rollback_in;
    return add_gate(gate);
  }

  // kill_switch_enabled / active / whether a kill switch is scheduled, as "t" and "f".
  std::string flag_state() {
    return scalar(
        "SELECT concat_ws('/', kill_switch_enabled, active, rollback_scheduled_at IS NOT NULL) "
        "FROM features WHERE id = $1",
        feature_);
  }

  Uuid team_ = add_team("checkout");
  Uuid other_team_ = add_team("search");
  Uuid environment_ = add_environment(team_, "production");
  Uuid feature_ = add_feature(team_, "new-checkout");
  Uuid stage_ = add_stage(feature_, environment_, 0);
  Uuid signup_ = add_metric(team_, "signup", "conversion");
  std::unique_ptr<logic::CanaryLogic> canary_ = make_canary();
};

}  // namespace quorvel::testing
