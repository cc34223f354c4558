// What the Jira api suites share: one server, the team "Payments" with a Team Admin and a plain
// member, and a second team whose Team Admin is an outsider to the first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::jira_suite_fixture {

class JiraSuiteTest : public ::testing::Test {
 protected:
  struct Tokens {
    std::string admin, team_admin, member, outsider;
  };

  // The server, both teams and the callers; a suite adds its environments after it.
  static void open_suite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    tokens_ = new Tokens{
        .admin = app_->admin_token(),
        .team_admin = team_member_fixture::member_token(*app_, "lead", *team_, true),
        .member = team_member_fixture::member_token(*app_, "dev", *team_, false,
                                                    {team_member_fixture::kApproverRole}),
        .outsider = team_member_fixture::member_token(*app_, "stranger", *other_team_, true),
    };
  }
  static void TearDownTestSuite() {
    for (Uuid** id : {&foreign_, &staging_, &production_, &other_team_, &team_}) {
      delete *id;
      *id = nullptr;
    }
    delete tokens_;
    tokens_ = nullptr;
    delete app_;
    app_ = nullptr;
  }

  static inline TestApp* app_ = nullptr;
  static inline Uuid* team_ = nullptr;
  static inline Uuid* other_team_ = nullptr;
  // The suite's own environments: two of the team, one of the other team.
  static inline Uuid* production_ = nullptr;
  static inline Uuid* staging_ = nullptr;
  static inline Uuid* foreign_ = nullptr;
  static inline Tokens* tokens_ = nullptr;
};

}  // namespace quorvel::testing::jira_suite_fixture
