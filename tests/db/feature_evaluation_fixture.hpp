// A migrated database with the evaluation record store over it, SDK clients written straight
// into their table, and a builder of reported evaluations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/uuid.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "feature_fixture.hpp"

namespace quorvel::testing {

// A successful evaluation with no context, value or variant.
inline db::NewFeatureEvaluation reported_evaluation(
    std::string key, std::string environment, const Uuid& client, Timestamp at,
    std::optional<std::string> user = std::nullopt) {
  return db::NewFeatureEvaluation{
      .feature_key = std::move(key),
      .environment_id = std::move(environment),
      .client_id = client,
      .evaluated_at = at,
      .evaluation_result = true,
      .user_context = std::move(user),
      .evaluation_success = true,
  };
}

class FeatureEvaluationDatabaseTest : public FeatureDatabaseTest {
 protected:
  // An SDK client of `team` bound to `environment`.
  Uuid add_sdk_client(const Uuid& team, const Uuid& environment, const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
        "VALUES ($1, $2, $3, 'Backend', $4, $5)",
        id, team, name, "hash-" + id.to_string(), environment);
    return id;
  }

  long stored_evaluations() { return count("SELECT COUNT(*) FROM feature_evaluations"); }

  db::FeatureEvaluationRepository store_{pool_};
};

}  // namespace quorvel::testing
