// A migrated database with teams, SDK clients and flags, and helpers that write evaluation
// events, daily usage rows and cursors straight into the tables, so that the usage store and
// refresher are tested without leaning on the evaluation record store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "feature_fixture.hpp"

namespace quorvel::testing {

class FeatureUsageDatabaseTest : public FeatureDatabaseTest {
 protected:
  Uuid add_client(const Uuid& team, const Uuid& environment, const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
        "VALUES ($1, $2, $3, 'Backend', $4, $5)",
        id, team, name, "hash-" + id.to_string(), environment);
    return id;
  }

  // One stored event as an SDK reported it; `evaluated_at` defaults to `created_at`.
  Uuid add_event(const Uuid& client, const std::string& key, Timestamp created_at,
                 std::optional<Timestamp> evaluated_at = std::nullopt,
                 std::optional<std::string> source = std::nullopt,
                 std::optional<Uuid> id = std::nullopt) {
    const Uuid event = id.value_or(Uuid::v4());
    run("INSERT INTO feature_evaluations (id, feature_key, environment_id, client_id, "
        "evaluated_at, evaluation_result, evaluation_success, created_at, source) "
        "VALUES ($1, $2, 'production', $3, $4, TRUE, TRUE, $5, $6)",
        event, key, client, evaluated_at.value_or(created_at), created_at, source);
    return event;
  }

  // `count` events of one client and key, all stored at `created_at`.
  void add_events(const Uuid& client, const std::string& key, Timestamp created_at, long count) {
    run("INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at, "
        "evaluation_result, evaluation_success, created_at) "
        "SELECT $1, 'production', $2, $3, TRUE, TRUE, $3 FROM generate_series(1, $4::int)",
        key, client, created_at, count);
  }

  void add_daily(const Uuid& feature, std::chrono::sys_days day, long count, long bulk_count,
                 Timestamp last_evaluated_at) {
    run("INSERT INTO feature_evaluation_daily (feature_id, day, count, bulk_count, "
        "last_evaluated_at) VALUES ($1, ($2::timestamptz AT TIME ZONE 'UTC')::date, $3, $4, $5)",
        feature, Timestamp(day), count, bulk_count, last_evaluated_at);
  }

  // "count/bulk_count" of the flag's daily row of `day`, or "<no row>".
  std::string daily(const Uuid& feature, std::chrono::sys_days day) {
    return scalar(
        "SELECT count || '/' || bulk_count FROM feature_evaluation_daily "
        "WHERE feature_id = $1 AND day = ($2::timestamptz AT TIME ZONE 'UTC')::date",
        feature, Timestamp(day));
  }

  // "7d/30d/90d" of the flag.
  std::string windows(const Uuid& feature) {
    return scalar(
        "SELECT evaluation_count_7d || '/' || evaluation_count_30d || '/' || evaluation_count_90d "
        "FROM features WHERE id = $1",
        feature);
  }

  // Waits until `sessions` sessions of this database wait for a lock; fails the test when that
  // never happens.
  void wait_for_lock_waiters(int sessions) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 3000; ++i) {
      if (count("SELECT count(*) FROM pg_stat_activity "
                "WHERE datname = current_database() AND wait_event_type = 'Lock'") >= sessions) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << sessions << " sessions never waited for a lock";
  }

  static std::chrono::sys_days day_of(Timestamp at) {
    return std::chrono::floor<std::chrono::days>(at);
  }

  const Uuid team_ = add_team("Payments");
  const Uuid environment_ = add_environment(team_, "Production");
  const Uuid client_ = add_client(team_, environment_, "checkout-service");
};

}  // namespace quorvel::testing
