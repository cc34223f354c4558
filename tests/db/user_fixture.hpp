// A migrated database with helpers that add users, teams, memberships, system clients,
// identity providers and SCIM links, for the tests of the user store, service and view.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/uuid.hpp"
#include "database/identity/user.hpp"
#include "pool_fixture.hpp"

namespace quorvel::testing {

class UserDatabaseTest : public PoolDatabaseTest {
 protected:
  db::User add_user(const std::string& username, bool is_admin = false,
                    std::optional<std::string> first_name = std::nullopt,
                    std::optional<std::string> last_name = std::nullopt) {
    return users_
        .insert_user(db::NewUser{
            .username = username,
            .password_hash = "not-a-real-hash",
            .first_name = first_name.value_or("First " + username),
            .last_name = last_name.value_or("Last " + username),
            .email = username + "@example.com",
            .is_admin = is_admin,
        })
        .value();
  }

  Uuid add_team(const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, $3)", id, name, "About " + name);
    return id;
  }

  void add_membership(const Uuid& user_id, const Uuid& team_id, const std::string& source) {
    run("INSERT INTO user_teams (user_id, team_id, source) VALUES ($1, $2, $3)", user_id, team_id,
        source);
  }

  // A system client and its shadow user (same id), which holds the admin flag.
  Uuid add_system_client_shadow_admin(const std::string& name) {
    const Uuid id = Uuid::v4();
    const Uuid team = add_team("team of " + name);
    run("INSERT INTO system_clients (id, team_id, name, expires_at) VALUES ($1, $2, $3, "
        "now() + interval '1 day')",
        id, team, name);
    run("INSERT INTO users (id, username, first_name, last_name, email, is_admin, auth_source) "
        "VALUES ($1, $2, '', '', $3, TRUE, 'system')",
        id, name, name + "@clients.invalid");
    return id;
  }

  Uuid add_provider(const std::string& slug) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) VALUES "
        "($1, $2, $2, 'https://idp.example.com', 'client')",
        id, slug);
    return id;
  }

  db::UserRepository users_{pool_};
};

}  // namespace quorvel::testing
