// A migrated database with the feature store over it, and helpers that write teams,
// environments, flags, stages, variants, dependencies, contexts, criteria and users straight
// into the tables, so that a test of one store operation does not lean on the others.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "database/delivery/client.hpp"
#include "database/flags/feature_repository.hpp"
#include "pool_fixture.hpp"

namespace quorvel::testing {

// Seeds feature tables for database tests. Each helper that returns an id makes it with Uuid::v4
// before its INSERT and hands it back, so a test chains calls from parent to child: team, then
// environment and flag, then stage, then criterion, then allocations or rule groups with their
// conditions. The helpers write through run with numbered parameters, so argument order must
// follow the column list and not the helper's signature. Client creation is the exception and goes
// through the repository, because its caller needs the key that comes with the new client.
class FeatureDatabaseTest : public PoolDatabaseTest {
 protected:
  Uuid add_team(const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", id, name);
    return id;
  }

  Uuid add_environment(const Uuid& team, const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO environments (id, name, active, team_id) VALUES ($1, $2, TRUE, $3)", id,
        name, team);
    return id;
  }

  Uuid add_user(const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
        "VALUES ($1, $2, 'x', 'A', 'B', $3)",
        id, name, name + "@example.com");
    return id;
  }

  // A flag row with the columns' defaults; lifecycle and type as given.
  Uuid add_feature(const Uuid& team, const std::string& key,
                   std::string_view lifecycle = "active", std::string_view type = "Simple") {
    const Uuid id = Uuid::v4();
    // The type is bound before the team and the lifecycle, the reverse of the signature's order.
    // Both are string views, so swapping them would still compile.
    run("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ($1, $2, $3, $4, $5)",
        id, key, type, team, lifecycle);
    return id;
  }

  // The position text comes from the order index: 2 is stored as "pos-2". Leaving out the parent
  // stores NULL in parent_stage_id.
  Uuid add_stage(const Uuid& feature, const Uuid& environment, int order_index,
                 std::string_view status = "NOT_DEPLOYED", bool enabled = false,
                 std::optional<Uuid> parent = std::nullopt) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, parent_stage_id, "
        "order_index, position, status, enabled) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        id, feature, environment, parent, order_index, "pos-" + std::to_string(order_index),
        status, enabled);
    return id;
  }

  // The first argument is the flag that depends, the second the one it depends on; both are Uuids,
  // so the compiler won't notice a swap.
  void add_dependency(const Uuid& feature, const Uuid& depends_on) {
    run("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ($1, $2)", feature,
        depends_on);
  }

  // `value` is JSON text.
  Uuid add_variant(const Uuid& feature, const std::string& control,
                   std::string_view value = "true", std::string_view value_type = "boolean") {
    const Uuid id = Uuid::v4();
    // The jsonb cast makes PostgreSQL parse the value, so a string needs its own quotes:
    // "\"blue\"" is accepted, a bare blue is an error.
    run("INSERT INTO feature_variants (id, feature_id, control, value, value_type) "
        "VALUES ($1, $2, $3, $4::jsonb, $5::variant_value_type)",
        id, feature, control, value, value_type);
    return id;
  }

  Uuid add_context(const Uuid& team, const std::string& key,
                   const std::vector<std::string>& entries = {}) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO contexts (id, team_id, key) VALUES ($1, $2, $3)", id, team, key);
    // One row per entry, each with its own id; an empty list leaves a context without entries.
    for (const auto& value : entries) {
      run("INSERT INTO context_entries (id, context_id, value) VALUES ($1, $2, $3)", Uuid::v4(),
          id, value);
    }
    return id;
  }

  void link_context(const Uuid& stage, const Uuid& context) {
    run("INSERT INTO feature_stage_contexts (stage_id, context_id) VALUES ($1, $2)", stage,
        context);
  }

  // Without a selected control the column is NULL, which goes with the default weighted mode; the
  // weights are added separately with add_allocation.
  Uuid add_criterion(const Uuid& stage, int priority,
                     std::optional<std::string> selected_control = std::nullopt,
                     std::string_view mode = "WEIGHTED_SPLIT") {
    const Uuid id = Uuid::v4();
    run("INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode, "
        "selected_variant_control) VALUES ($1, $2, $3, $4::variant_selection_mode, $5)",
        id, stage, priority, mode, selected_control);
    return id;
  }

  // The variant is named by its control text, not by the id add_variant returns, so the two
  // strings must be spelled alike.
  Uuid add_allocation(const Uuid& criterion, const std::string& control, int weight) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO variant_allocations (id, criteria_id, variant_control, weight) "
        "VALUES ($1, $2, $3, $4)",
        id, criterion, control, weight);
    return id;
  }

  Uuid add_rule_group(const Uuid& criterion, std::string_view logic = "AND") {
    const Uuid id = Uuid::v4();
    run("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ($1, $2, $3)", id,
        criterion, logic);
    return id;
  }

  // `value` is JSON text.
  Uuid add_condition(const Uuid& group, const std::string& context_key,
                     std::string_view op, std::string_view value, int order_index) {
    const Uuid id = Uuid::v4();
    // The order index is the caller's to choose; nothing here numbers the conditions of a group.
    run("INSERT INTO rule_conditions (id, group_id, context_key, operator, value, order_index) "
        "VALUES ($1, $2, $3, $4, $5::jsonb, $6)",
        id, group, context_key, op, value, order_index);
    return id;
  }

  // A backend SDK client of the team, created as the client endpoints do, with its clear key.
  db::CreatedSdkClient add_keyed_client(const Uuid& team, const Uuid& environment,
                                        const std::string& name, bool enabled = true) {
    auto created = db::ClientRepository(pool_).create_client(
        team, {.name = name,
               .description = std::nullopt,
               .web_origins = std::nullopt,
               .environment_id = environment,
               .enabled = enabled,
               .client_type = db::ClientType::Backend});
    // EXPECT_TRUE records a failure but lets the function go on, which a function returning a
    // value needs, as ASSERT_TRUE would not compile here. The error is read only when creation
    // failed.
    EXPECT_TRUE(created) << created.error().debug();
    // After a failure the test continues with a default-constructed client.
    return created.value_or(db::CreatedSdkClient{});
  }

  // Built from the inherited pool, which exists by then because base classes are constructed
  // before members.
  db::FeatureRepository features_{pool_};
};

}  // namespace quorvel::testing
