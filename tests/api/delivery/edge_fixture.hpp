// Helpers of the API tests of the edge endpoints: a signed-in administrator and non-administrator,
// teams, environments, SDK clients and flags written straight into their tables, the activity
// records of one type, and another transaction that holds a lock while requests queue behind it.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/edge_snapshot.hpp"
#include "rest/routes.hpp"
#include "support/api_server.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::edge_fixture {

using nlohmann::json;
using team_member_fixture::quoted;

inline constexpr std::string_view kKeysPath = "/api/v1/edge/snapshot-keys";
inline constexpr std::string_view kRelaysPath = "/api/v1/edge/relays";
inline constexpr std::string_view kFleetPath = "/api/v1/edge/fleet";

inline std::string snapshot_path(std::string_view team) {
  return fmt::format("/api/v1/teams/{}/edge-snapshot", team);
}

inline void expect_coded_error(const HttpReply& reply, unsigned status, std::string_view error,
                               std::string_view code, std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  if (code.empty()) {
    EXPECT_TRUE(body["code"].is_null()) << reply.body;
  } else {
    EXPECT_EQ(body["code"], code) << reply.body;
  }
  EXPECT_EQ(body["message"], message) << reply.body;
}

// The member names of a JSON object in the order the answer wrote them.
inline std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

inline Uuid add_environment(TestApp& app, const Uuid& team) {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'env-{}', TRUE, {})",
      quoted(id), id.to_string().substr(0, 8), quoted(team)));
  return id;
}

struct ClientRow {
  std::string name;
  bool enabled = true;
  std::string type = "Backend";
  std::string api_key_hash;  // empty: a fresh digest
  std::string description;   // empty: NULL
};

// An SDK client of `team` in `environment`.
inline Uuid add_client(TestApp& app, const Uuid& team, const Uuid& environment,
                       const ClientRow& row) {
  const Uuid id = Uuid::v4();
  const std::string digest = row.api_key_hash.empty()
                                 ? fmt::format("{:0>64}", id.to_string().substr(0, 8))
                                 : row.api_key_hash;
  app.execute(fmt::format(
      "INSERT INTO clients (id, team_id, environment_id, name, description, enabled, client_type, "
      "api_key_hash) VALUES ({}, {}, {}, '{}', {}, {}, '{}', '{}')",
      quoted(id), quoted(team), quoted(environment), row.name,
      row.description.empty() ? "NULL" : "'" + row.description + "'",
      row.enabled ? "TRUE" : "FALSE", row.type, digest));
  return id;
}

inline Uuid add_flag(TestApp& app, const Uuid& team, std::string_view key) {
  const Uuid id = Uuid::v4();
  app.execute(
      fmt::format("INSERT INTO features (id, key, feature_type, team_id) VALUES ({}, '{}', "
                  "'Simple', {})",
                  quoted(id), key, quoted(team)));
  return id;
}

inline std::int64_t count(TestApp& app, const std::string& sql) {
  return std::stoll(app.scalar(sql).value_or("0"));
}

inline std::int64_t activities(TestApp& app, std::string_view type) {
  return count(app,
               fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = '{}'", type));
}

// The newest activity record of a type as JSON (metadata, description, entity and actor).
inline json last_activity(TestApp& app, std::string_view type) {
  const auto text = app.scalar(fmt::format(
      "SELECT json_build_object('metadata', metadata, 'description', description, 'entity_type', "
      "entity_type, 'entity_id', entity_id, 'actor_id', actor_id, 'actor_name', actor_name)::text "
      "FROM activity_log WHERE activity_type = '{}' ORDER BY created_at DESC LIMIT 1",
      type));
  return text ? json::parse(*text) : json();
}

// The same application served a second time as a server without the encryption key would
// serve it: the snapshot sealer holds no cipher. (The whole process cannot run without the key:
// start-up needs it for the JWT signing secret.)
class KeylessServer {
 public:
  explicit KeylessServer(TestApp& app) : server_(settings_of(app), state_of(app)) {}

  HttpReply request(std::string_view method, std::string_view target, std::string_view token,
                    std::optional<json> body = std::nullopt) {
    Headers headers = bearer_header(token);
    std::string text;
    if (body) {
      headers.emplace_back("Content-Type", "application/json");
      text = body->dump();
    }
    return server_.client().request(method, target, headers, text);
  }

 private:
  static std::shared_ptr<const app::AppState> state_of(TestApp& app) {
    auto state = std::make_shared<app::AppState>(app.state());
    state->snapshot_sealer = std::make_shared<const logic::SnapshotSealer>(nullptr);
    return state;
  }
  static http::AppSettings settings_of(TestApp& app) {
    return rest::app_settings(app.state()).value();
  }

  ApiServer server_;
};

// Waits until `sessions` statements of the database wait for a lock.
inline void await_lock_waiters(TestApp& app, int sessions) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (count(app,
              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
              "wait_event_type = 'Lock'") >= sessions) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the requests never queued behind the lock";
}

}  // namespace quorvel::testing::edge_fixture
