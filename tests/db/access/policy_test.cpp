// The access policy engine against the real schema: the decision of every kind of caller for
// every rule, and the activity records the entry points leave behind.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/pool.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/system_roles.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::policy_test {
namespace {

using logic::ActorKind;
using logic::PolicyAction;
using logic::PolicyActor;
using logic::PolicyOutcome;
using logic::PolicyRequest;
using logic::ResourceKind;

// Roles as the tests name them: the predefined ones by their seeded names, any other name a
// custom role of an id of its own.
std::vector<Uuid> role_ids_of(const std::vector<std::string>& names) {
  // Names are compared exactly, so "TEAM ADMIN" and "Team Admins" fall through to the last branch
  // and count as custom roles.
  std::vector<Uuid> ids;
  for (const auto& name : names) {
    if (name == "Team Admin") {
      ids.push_back(logic::kTeamAdminRoleId);
    } else if (name == "Approver") {
      ids.push_back(logic::kApproverRoleId);
    } else if (name == "Requester") {
      ids.push_back(logic::kRequesterRoleId);
    } else {
      // A new id on each call: the same custom name used twice gives two different roles.
      ids.push_back(Uuid::v4());
    }
  }
  return ids;
}

class PolicyTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
  // pool_.
  void SetUp() override {
    auto pool = db::Pool::connect(db_.url());
    ASSERT_TRUE(pool) << pool.error().debug();
    pool_ = *pool;
  }

  // ASSERT needs a function returning void and leaves only this one. After a failed statement the
  // calling test goes on, already marked as failed, and the printed SQL tells which statement it
  // was.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    ASSERT_TRUE(outcome) << sql << ": " << outcome.error().debug();
  }

  Uuid add_team(const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, 'd')", id, name);
    return id;
  }

  // A user row; `team` makes it a member.
  PolicyActor add_user(const std::string& name, std::vector<std::string> roles,
                       std::optional<Uuid> team, bool admin = false, bool enabled = true) {
    // Roles go only into the returned actor and no user_roles row is written, whereas membership
    // goes only into user_teams. The engine must therefore take roles from the request and
    // membership from the database.
    const Uuid id = Uuid::v4();
    run("INSERT INTO users (id, username, password_hash, first_name, last_name, email, is_admin, "
        "enabled) VALUES ($1, $2, 'x', 'A', 'B', $3, $4, $5)",
        id, name, name + "@example.com", admin, enabled);
    if (team) {
      run("INSERT INTO user_teams (user_id, team_id, source) VALUES ($1, $2, 'manual')", id, *team);
    }
    // This has to come before the initialiser below, which moves `roles` away; computed after that
    // move, the ids could come out empty.
    auto ids = role_ids_of(roles);
    return PolicyActor{.role_names = std::move(roles),
                       .role_ids = std::move(ids),
                       .name = name,
                       .actor_id = id,
                       .admin = admin,
                       .kind = ActorKind::User};
  }

  // A system client with its admin shadow user; the engine must ignore both the flag and roles.
  PolicyActor add_system_client(const std::string& name, const Uuid& team) {
    // The client row and its shadow user get this same id, which is also the actor's id.
    const Uuid id = Uuid::v4();
    run("INSERT INTO system_clients (id, team_id, name, expires_at) "
        "VALUES ($1, $2, $3, now() + interval '1 day')",
        id, team, name);
    run("INSERT INTO users (id, username, first_name, last_name, email, is_admin, auth_source) "
        "VALUES ($1, $2, '', '', $3, TRUE, 'system')",
        id, name, name + "@clients.invalid");
    // An engine that heeded the flag would answer admin_access_granted, and one that heeded the
    // role could let the client manage system clients. The decision table expects neither.
    return PolicyActor{.role_names = {"Team Admin"},
                       .role_ids = {logic::kTeamAdminRoleId},
                       .name = name,
                       .actor_id = id,
                       .admin = true,
                       .kind = ActorKind::SystemClient};
  }

  Uuid add_feature(const Uuid& team) {
    const Uuid id = Uuid::v4();
    // The id is part of the key, so several flags can be added without their keys clashing.
    run("INSERT INTO features (id, key, feature_type, team_id) VALUES ($1, $2, 'Simple', $3)", id,
        "flag-" + id.to_string(), team);
    return id;
  }

  // A failed query turns into text starting with "error: ", which matches no expected reason, so
  // the comparison fails and shows the cause.
  std::string reason(const PolicyRequest& request) {
    auto decision = logic::decide_policy(*pool_, request);
    if (!decision) return "error: " + decision.error().debug();
    return std::string(logic::label(decision->reason));
  }

  // Both kinds of record are fetched, so a test that counts them also notices an allow that should
  // not have been written.
  std::vector<db::ActivityLog> policy_records() {
    auto found = db::ActivityLogRepository(pool_).search_activities(db::ActivitySearch{
        .activity_types = std::vector<std::string>{"policy_allow", "policy_deny"}});
    // ASSERT cannot be used in a function that returns a value. A failed search marks the test as
    // failed and then yields an empty list.
    EXPECT_TRUE(found) << found.error().debug();
    return found ? *found : std::vector<db::ActivityLog>{};
  }

  // An anonymous actor is not the same as no actor: with an administrator present, admin creation
  // answers user_session_required for the former and authentication_required for the latter.
  static PolicyActor anonymous() { return PolicyActor{.kind = ActorKind::Anonymous}; }

  // Declared before pool_, so it is constructed first and destroyed after the fixture has let go
  // of its pool.
  testing::MigratedDatabase db_;
  std::shared_ptr<db::Pool> pool_;
};

PolicyOutcome denied(std::string reason) { return PolicyOutcome::denied(std::move(reason)); }

// Every kind of caller against every rule, in a team that exists and with an enabled
// administrator present (so admin creation is no longer open).
TEST_F(PolicyTest, DecisionTableByCallerAndAction) {
  const Uuid team = add_team("team");
  const Uuid other = add_team("other");
  const auto admin = add_user("admin", {}, std::nullopt, true);

  // The order here fixes the columns of the rows below. After adding an action, extend all rows:
  // one left short is filled up with an empty text, which is then what the test expects for the
  // new action.
  constexpr std::array kActions = {
      PolicyAction::CreateAdmin,
      PolicyAction::ManageUsers,
      PolicyAction::ActInTeam,
      PolicyAction::WriteTeamResource,
      PolicyAction::UpdateTeamResource,
      PolicyAction::ManageSystemClients,
      PolicyAction::ManageJiraIntegrations,
      PolicyAction::ManageCodeReferences,
      PolicyAction::DeleteFeature,
  };
  using Row = std::array<std::string_view, kActions.size()>;
  constexpr std::string_view aar = "admin_access_required";
  constexpr std::string_view usr = "user_session_required";
  constexpr std::string_view tmv = "team_membership_verified";
  constexpr std::string_view tmr = "team_membership_required";
  constexpr std::string_view tar = "team_admin_role_required";
  constexpr std::string_view aag = "admin_access_granted";
  constexpr std::string_view aim = "actor_id_missing";
  // These belong to the last five actions in order, so kActions[i] goes with non_user[i - 4]:
  // UpdateTeamResource at index 4 gives the first, DeleteFeature at index 8 the last.
  constexpr std::string_view non_user[] = {
      "system_client_updates_not_permitted", "system_client_management_not_permitted",
      "jira_integration_management_not_permitted", "code_reference_management_not_permitted",
      "feature_delete_not_permitted"};

  // The user has the role and the membership; only the id is taken out of the actor. The seven
  // team actions must then report the missing id, while the two admin actions still fail on the
  // admin test first.
  PolicyActor without_id = add_user("noid", {"Team Admin"}, team);
  without_id.actor_id.reset();

  struct Case {
    std::string name;
    std::optional<PolicyActor> actor;
    Row expected;
  };
  // The rows show the order of the tests. A Team Admin of another team fails on membership for all
  // team actions, but an Approver of no team fails on the role wherever one is needed and on
  // membership only for ActInTeam. WriteTeamResource needs the role from a user, yet from a system
  // client just the matching team.
  const std::vector<Case> cases = {
      {"admin, member of no team", admin, {aag, aag, aag, aag, aag, aag, aag, aag, aag}},
      {"Team Admin member",
       add_user("ta", {"Approver", "Team Admin"}, team),
       {aar, aar, tmv, tmv, tmv, tmv, tmv, tmv, tmv}},
      {"member of a custom role named TEAM ADMIN",
       add_user("caps", {"TEAM ADMIN"}, team),
       {aar, aar, tmv, tar, tar, tar, tar, tar, tar}},
      {"Team Admins member",
       add_user("plural", {"Team Admins"}, team),
       {aar, aar, tmv, tar, tar, tar, tar, tar, tar}},
      {"Approver member",
       add_user("approver", {"Approver"}, team),
       {aar, aar, tmv, tar, tar, tar, tar, tar, tar}},
      {"Requester member",
       add_user("requester", {"Requester"}, team),
       {aar, aar, tmv, tar, tar, tar, tar, tar, tar}},
      {"member without roles",
       add_user("plain", {}, team),
       {aar, aar, tmv, tar, tar, tar, tar, tar, tar}},
      {"Team Admin of another team",
       add_user("outsider", {"Team Admin"}, other),
       {aar, aar, tmr, tmr, tmr, tmr, tmr, tmr, tmr}},
      {"Approver of no team",
       add_user("loner", {"Approver"}, std::nullopt),
       {aar, aar, tmr, tar, tar, tar, tar, tar, tar}},
      {"Team Admin without id", without_id, {aar, aar, aim, aim, aim, aim, aim, aim, aim}},
      {"system client of the team",
       add_system_client("sc", team),
       {usr, usr, "system_client_team_verified", "system_client_team_verified", non_user[0],
        non_user[1], non_user[2], non_user[3], non_user[4]}},
      {"system client of another team",
       add_system_client("sc-other", other),
       {usr, usr, "system_client_team_mismatch", "system_client_team_mismatch", non_user[0],
        non_user[1], non_user[2], non_user[3], non_user[4]}},
      {"anonymous actor",
       anonymous(),
       {usr, usr, usr, usr, non_user[0], non_user[1], non_user[2], non_user[3], non_user[4]}},
      {"no actor",
       std::nullopt,
       {"authentication_required", "authentication_required", "authentication_required",
        "authentication_required", "authentication_required", "authentication_required",
        "authentication_required", "authentication_required", "authentication_required"}},
  };

  // Fourteen callers by nine actions make 126 decisions, and the caller and action are printed
  // with a failed one.
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < kActions.size(); ++i) {
      // The request names the same team throughout; the callers from elsewhere differ by their own
      // rows, not by the request.
      const PolicyRequest request{.actor = c.actor,
                                  .team_id = team,
                                  .action = kActions[i],
                                  .resource_kind = ResourceKind::Feature};
      EXPECT_EQ(reason(request), c.expected[i]) << c.name << " / " << logic::label(kActions[i]);
    }
  }
}

TEST_F(PolicyTest, WithoutTeamOnlyAdminsPass) {
  const Uuid team = add_team("team");
  add_user("admin", {}, std::nullopt, true);
  const auto admin = add_user("admin2", {}, std::nullopt, true);
  const auto team_admin = add_user("ta", {"Team Admin"}, team);
  const auto approver = add_user("approver", {"Approver"}, team);
  const auto client = add_system_client("sc", team);

  // The team is left out of the request, which leaves it empty; nothing else about the callers
  // changes.
  const auto without_team = [](std::optional<PolicyActor> actor, PolicyAction action) {
    return PolicyRequest{.actor = std::move(actor), .action = action};
  };
  EXPECT_EQ(reason(without_team(admin, PolicyAction::ActInTeam)), "admin_access_granted");
  EXPECT_EQ(reason(without_team(admin, PolicyAction::DeleteFeature)), "admin_access_granted");
  // Being a member of a team does not help: the engine does not fall back to the caller's own team
  // when the request has none.
  EXPECT_EQ(reason(without_team(team_admin, PolicyAction::ActInTeam)), "team_scope_not_resolved");
  EXPECT_EQ(reason(without_team(team_admin, PolicyAction::UpdateTeamResource)),
            "team_scope_not_resolved");
  // The role test comes before the team test.
  EXPECT_EQ(reason(without_team(approver, PolicyAction::UpdateTeamResource)),
            "team_admin_role_required");
  // The same holds for a client, although its row names exactly one team.
  EXPECT_EQ(reason(without_team(client, PolicyAction::ActInTeam)), "team_scope_not_resolved");
  EXPECT_EQ(reason(without_team(client, PolicyAction::WriteTeamResource)),
            "team_scope_not_resolved");
}

// Admin creation is the one rule here whose answer depends on which users exist, not only on who
// asks.
TEST_F(PolicyTest, AdminCreationIsOpenUntilAnEnabledHumanAdminExists) {
  const Uuid team = add_team("team");
  // Neither a disabled admin nor a system client's admin shadow row closes it.
  add_user("disabled", {}, std::nullopt, true, false);
  add_system_client("sc", team);
  const PolicyRequest by_anonymous{.actor = anonymous(),
                                   .action = PolicyAction::CreateAdmin,
                                   .resource_kind = ResourceKind::Admin};
  const PolicyRequest by_nobody{.action = PolicyAction::CreateAdmin,
                                .resource_kind = ResourceKind::Admin};
  // While creation is open it does not even take an actor, so the first administrator can be made
  // with nobody signed in.
  EXPECT_EQ(reason(by_anonymous), "bootstrap_admin_creation_allowed");
  EXPECT_EQ(reason(by_nobody), "bootstrap_admin_creation_allowed");

  // The two requests below are the same objects as before. Only this row is new, so the changed
  // answers show that the users table is read for each decision.
  add_user("admin", {}, std::nullopt, true);
  EXPECT_EQ(reason(by_anonymous), "user_session_required");
  EXPECT_EQ(reason(by_nobody), "authentication_required");
}

TEST_F(PolicyTest, EvaluateRecordsDeniesOnlyAndOncePerKey) {
  const Uuid team = add_team("team");
  const Uuid other = add_team("other");
  const auto member = add_user("member", {"Approver"}, team);

  // The role does not matter for ActInTeam: an Approver who is a member is allowed.
  EXPECT_EQ(
      logic::evaluate_policy(pool_, member, team, PolicyAction::ActInTeam, ResourceKind::Feature),
      PolicyOutcome::allowed());
  EXPECT_TRUE(policy_records().empty());

  // All three calls must be denied although just the first leaves a record. Holding back a
  // repeated record must not change the answer.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logic::evaluate_policy(pool_, member, other, PolicyAction::ActInTeam,
                                     ResourceKind::Feature),
              denied("team_membership_required"));
  }
  auto records = policy_records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.activity_type, "policy_deny");
  EXPECT_EQ(record.entity_type, "feature");
  // evaluate_policy is given no resource id, so the record says "n/a" in its place.
  EXPECT_EQ(record.entity_id, "n/a");
  EXPECT_EQ(record.actor_id, member.actor_id);
  EXPECT_EQ(record.actor_name, std::optional<std::string>("member"));
  EXPECT_EQ(record.description,
            "Policy deny for action 'act_in_team' on resource 'feature' (n/a): "
            "team_membership_required");
  // The whole object is compared, so an added member would fail here too. The team is the one
  // asked for, not the one the member belongs to.
  EXPECT_EQ(*record.metadata, (nlohmann::json{{"actor_kind", "user"},
                                              {"action", "act_in_team"},
                                              {"resource", "feature"},
                                              {"resource_id", "n/a"},
                                              {"team_id", other.to_string()},
                                              {"decision", "deny"},
                                              {"reason", "team_membership_required"}}));

  // Another resource kind or another team is another key.
  logic::evaluate_policy(pool_, member, other, PolicyAction::ActInTeam, ResourceKind::Pipeline);
  // This one has no team at all, so an empty team must work as part of the key as well.
  logic::evaluate_policy(pool_, member, std::nullopt, PolicyAction::ReadAudit, ResourceKind::Audit);
  // One record from the loop, one for the pipeline and one for the audit read.
  EXPECT_EQ(policy_records().size(), 3u);
}

// Of the reasons in the decision table, actor_id_missing and authentication_required come back as
// unauthenticated, while user_session_required stays a denial with its reason.
TEST_F(PolicyTest, EvaluateTellsAuthenticationDeniesApart) {
  const Uuid team = add_team("team");
  // The row and the membership exist, so the missing id is the only thing wrong with this caller.
  PolicyActor without_id = add_user("member", {}, team);
  without_id.actor_id.reset();
  EXPECT_EQ(logic::evaluate_policy(pool_, without_id, team, PolicyAction::ActInTeam,
                                   ResourceKind::Environment),
            PolicyOutcome::unauthenticated());
  EXPECT_EQ(logic::evaluate_policy(pool_, std::nullopt, team, PolicyAction::ActInTeam,
                                   ResourceKind::Environment),
            PolicyOutcome::unauthenticated());
  // An anonymous actor is present but is no user, so it is denied, unlike the missing actor above.
  EXPECT_EQ(logic::evaluate_policy(pool_, anonymous(), team, PolicyAction::ActInTeam,
                                   ResourceKind::Environment),
            denied("user_session_required"));
}

TEST_F(PolicyTest, AuthorizeTeamActionRecordsEveryDecision) {
  const Uuid team = add_team("team");
  const Uuid feature = add_feature(team);
  const auto team_admin = add_user("ta", {"Team Admin"}, team);
  const auto approver = add_user("approver", {"Approver"}, team);

  // Asking twice shows the difference from evaluate_policy: repeated decisions are not folded into
  // one, so two callers in two rounds leave four records.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(logic::authorize_team_action(pool_, team_admin, feature, team),
              PolicyOutcome::allowed());
    EXPECT_EQ(logic::authorize_team_action(pool_, approver, feature, team),
              denied("team_admin_role_required"));
  }
  auto records = policy_records();
  ASSERT_EQ(records.size(), 4u);
  std::size_t allows = 0;
  for (const auto& record : records) {
    EXPECT_EQ(record.entity_type, "feature");
    EXPECT_EQ(record.entity_id, feature.to_string());
    EXPECT_EQ(record.metadata->at("team_id"), team.to_string());
    // The caller of authorize_team_action names no action; the record shows that updating a team
    // resource is what was judged, which is why the Approver is denied for the missing role.
    EXPECT_EQ(record.metadata->at("action"), "update_team_resource");
    if (record.activity_type == "policy_allow") {
      ++allows;
      // An allow carries its reason as well, so the record tells a verified membership from admin
      // access.
      EXPECT_EQ(record.description,
                "Policy allow for action 'update_team_resource' on resource 'feature' (" +
                    feature.to_string() + "): team_membership_verified");
      EXPECT_EQ(record.metadata->at("decision"), "allow");
    }
  }
  // The two other records are the Approver's denials.
  EXPECT_EQ(allows, 2u);
}

TEST_F(PolicyTest, AuthorizeResourceActionUsesTheOwningTeam) {
  const Uuid team = add_team("team");
  const Uuid other = add_team("other");
  const Uuid feature = add_feature(team);
  // No row has this id, so the lookup succeeds but finds no owner. That is a different case from a
  // lookup that fails, which gives Failed.
  const Uuid missing = Uuid::v4();
  const auto member = add_user("member", {"Team Admin"}, team);
  const auto admin = add_user("admin", {}, std::nullopt, true);
  const auto client = add_system_client("sc", other);

  // The call passes no team; it is allowed because the flag's row leads to the team the member
  // belongs to.
  EXPECT_EQ(logic::authorize_resource_action(pool_, member, feature, PolicyAction::ActInTeam,
                                             ResourceKind::Feature),
            PolicyOutcome::allowed());
  // The client's team is compared with the flag's owner. Had its own team been used instead, this
  // write would have passed.
  EXPECT_EQ(logic::authorize_resource_action(
                pool_, client, feature, PolicyAction::WriteTeamResource, ResourceKind::Feature),
            denied("system_client_team_mismatch"));
  // A row that does not exist gives no team: only an admin gets through.
  EXPECT_EQ(logic::authorize_resource_action(pool_, member, missing, PolicyAction::ActInTeam,
                                             ResourceKind::Feature),
            denied("team_scope_not_resolved"));
  EXPECT_EQ(logic::authorize_resource_action(pool_, admin, missing, PolicyAction::ActInTeam,
                                             ResourceKind::Feature),
            PolicyOutcome::allowed());

  // Four calls, two allowed and two denied, with one record for each.
  auto records = policy_records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    // The two records for the missing id have a null team, even where the admin was allowed.
    if (record.entity_id == missing.to_string()) {
      EXPECT_TRUE(record.metadata->at("team_id").is_null());
    } else {
      // This covers the client from the other team too: the record names the owner of the flag,
      // not the team of the caller.
      EXPECT_EQ(record.metadata->at("team_id"), team.to_string());
    }
  }
}

TEST_F(PolicyTest, EnforceRequestPolicy) {
  const Uuid team = add_team("team");
  const Uuid feature = add_feature(team);
  // Needed for the anonymous case below: without an enabled administrator, POST /api/v1/admins
  // would be allowed and the expected denial would not come.
  add_user("admin", {}, std::nullopt, true);
  const auto team_admin = add_user("ta", {"Team Admin"}, team);
  const auto client = add_system_client("sc", team);
  const std::string feature_path = "/api/v1/features/" + feature.to_string();
  const std::string clients_path = "/api/v1/teams/" + team.to_string() + "/system-clients";

  // Unclassified: no query, no record.
  EXPECT_EQ(logic::enforce_request_policy(pool_, team_admin, "GET", "/api/v1/features"),
            PolicyOutcome::allowed());
  EXPECT_TRUE(policy_records().empty());

  struct Case {
    std::string name;
    PolicyActor actor;
    std::string method;
    std::string path;
    PolicyOutcome expected;
  };
  // The rule and the resource are derived from method and path alone. An id that is no UUID leaves
  // the team unresolved, so it ends in a denial and not in a failure.
  const std::vector<Case> cases = {
      {"team admin updates a flag of the team", team_admin, "PATCH", feature_path,
       PolicyOutcome::allowed()},
      {"system client updates a flag", client, "PATCH", feature_path,
       denied("system_client_updates_not_permitted")},
      {"team admin manages the team's system clients", team_admin, "POST", clients_path,
       PolicyOutcome::allowed()},
      {"system client id that is no UUID", team_admin, "GET", "/api/v1/system-clients/nope",
       denied("team_scope_not_resolved")},
      {"anonymous admin creation", anonymous(), "POST", "/api/v1/admins",
       denied("user_session_required")},
      {"system client creates a team", client, "POST", "/api/v1/teams",
       denied("user_session_required")},
  };
  // The cases run one after another on the same database; the count below relies on each of them
  // leaving one record.
  for (const auto& c : cases) {
    EXPECT_EQ(logic::enforce_request_policy(pool_, c.actor, c.method, c.path), c.expected)
        << c.name;
  }

  auto records = policy_records();
  ASSERT_EQ(records.size(), cases.size());
  std::size_t allows = 0;
  for (const auto& record : records) {
    if (record.activity_type == "policy_allow") ++allows;
    // The anonymous caller must be recorded as such, with no actor id made up for it.
    if (record.entity_type == "admin") {
      EXPECT_EQ(record.metadata->at("actor_kind"), "anonymous");
      EXPECT_EQ(record.actor_id, std::nullopt);
    }
  }
  // The flag update and the client creation by the Team Admin; the other four cases are denials.
  EXPECT_EQ(allows, 2u);
}

TEST_F(PolicyTest, FailedTeamResolutionFailsAndRecordsNothing) {
  const Uuid team = add_team("team");
  const auto team_admin = add_user("ta", {"Team Admin"}, team);
  const Uuid feature = add_feature(team);
  // The id of the actor is also the id of its system_clients row, so it can go into the path
  // below.
  const Uuid client = add_system_client("sc", team).actor_id.value();
  // Renaming comes after all inserts, because add_feature and add_system_client write to these two
  // tables.
  run("ALTER TABLE features RENAME TO features_elsewhere");
  run("ALTER TABLE system_clients RENAME TO system_clients_elsewhere");

  // A failure carries an error whose text depends on the database, so only the alternative held by
  // the outcome is tested.
  const auto is_failed = [](const PolicyOutcome& outcome) {
    return std::holds_alternative<PolicyOutcome::Failed>(outcome.value());
  };
  // The Team Admin would be allowed here if the owner could be read. A failed lookup must be
  // neither an allow nor a denial.
  EXPECT_TRUE(is_failed(logic::enforce_request_policy(pool_, team_admin, "PATCH",
                                                      "/api/v1/features/" + feature.to_string())));
  // The same through system_clients, which resolves the team for this path.
  EXPECT_TRUE(is_failed(logic::enforce_request_policy(
      pool_, team_admin, "DELETE", "/api/v1/system-clients/" + client.to_string())));
  // The entry point that handlers can call directly must fail in the same way as the one working
  // from the path.
  EXPECT_TRUE(is_failed(logic::authorize_resource_action(
      pool_, team_admin, feature, PolicyAction::ActInTeam, ResourceKind::Feature)));
  // activity_log is still in place, so an empty result means that no record was written, not that
  // writing one failed.
  EXPECT_TRUE(policy_records().empty());
}

TEST_F(PolicyTest, FailedDecisionQueryFailsAndRecordsNothing) {
  const Uuid team = add_team("team");
  const auto member = add_user("member", {}, team);
  // The team is passed in below and needs no lookup, so the failure can come only from the
  // membership query of the decision itself.
  run("ALTER TABLE user_teams RENAME TO user_teams_elsewhere");
  const auto outcome =
      logic::evaluate_policy(pool_, member, team, PolicyAction::ActInTeam, ResourceKind::Feature);
  // This must be fatal: std::get below would throw if the outcome held something else.
  ASSERT_TRUE(std::holds_alternative<PolicyOutcome::Failed>(outcome.value()));
  EXPECT_EQ(std::get<PolicyOutcome::Failed>(outcome.value()).error.kind(),
            ErrorKind::DatabaseError);
  EXPECT_TRUE(policy_records().empty());
}

TEST_F(PolicyTest, FailedRecordKeepsTheDecision) {
  const Uuid team = add_team("team");
  const Uuid feature = add_feature(team);
  const auto team_admin = add_user("ta", {"Team Admin"}, team);
  // Reading who may act still works; just the writing of the record fails from here on.
  run("ALTER TABLE activity_log RENAME TO activity_log_elsewhere");
  testing::LogCapture logs;

  // The decision was made before the record was tried, so the lost record must not turn an allow
  // into a failure.
  EXPECT_EQ(logic::authorize_team_action(pool_, team_admin, feature, team),
            PolicyOutcome::allowed());
  // No decision is made here, as the handler has already refused; the failed write shows in the
  // log alone.
  logic::record_handler_deny(pool_, "cancel_scheduled_change", "not_allowed", team_admin,
                             ResourceKind::ScheduledChange, Uuid::v4(), team);

  std::size_t decision_failures = 0;
  std::size_t handler_failures = 0;
  for (const auto& record : logs.records()) {
    // Errors logged by other parts under another target are left out, so they cannot disturb the
    // counts.
    if (record.target != logic::kPolicyLogTarget || record.level != spdlog::level::err) continue;
    if (record.message.starts_with("Failed to record policy decision audit log: ")) {
      ++decision_failures;
    }
    if (record.message.starts_with("Failed to record handler deny audit log: ")) {
      ++handler_failures;
    }
  }
  // The two entry points word their message differently, so one of each shows that both reported
  // their own failure and neither reported twice.
  EXPECT_EQ(decision_failures, 1u);
  EXPECT_EQ(handler_failures, 1u);
}

TEST_F(PolicyTest, HandlerDeniesAreRecordedOncePerActorActionAndResource) {
  const Uuid team = add_team("team");
  const auto member = add_user("member", {}, team);
  const Uuid change = Uuid::v4();

  // Action and reason are the handler's own texts, not labels of the engine. The three identical
  // calls must leave one record.
  for (int i = 0; i < 3; ++i) {
    logic::record_handler_deny(pool_, "cancel_scheduled_change", "change_already_executed", member,
                               ResourceKind::ScheduledChange, change, team);
  }
  auto records = policy_records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.activity_type, "policy_deny");
  EXPECT_EQ(record.entity_type, "scheduled_change");
  EXPECT_EQ(record.entity_id, change.to_string());
  EXPECT_EQ(record.actor_id, member.actor_id);
  EXPECT_EQ(record.description,
            "Policy deny for action 'cancel_scheduled_change' on resource "
            "'scheduled_change' (" +
                change.to_string() + "): change_already_executed");
  // The "source" member tells a handler's refusal from a denial by the engine, whose metadata,
  // compared in full further up, has no such member.
  EXPECT_EQ(*record.metadata, (nlohmann::json{{"actor_kind", "user"},
                                              {"action", "cancel_scheduled_change"},
                                              {"resource", "scheduled_change"},
                                              {"resource_id", change.to_string()},
                                              {"team_id", team.to_string()},
                                              {"decision", "deny"},
                                              {"reason", "change_already_executed"},
                                              {"source", "handler"}}));

  // Without a resource or an actor: "n/a" in the record, null team, anonymous caller.
  logic::record_handler_deny(pool_, "approve_request", "self_approval", std::nullopt,
                             ResourceKind::ApprovalRequest, std::nullopt, std::nullopt);
  // The list is read again because the first one was a copy; the new result holds the earlier
  // record as well.
  records = policy_records();
  ASSERT_EQ(records.size(), 2u);
  // The order of the search is not relied on: the new record is picked out by its entity type, and
  // the count above makes sure that there is a second one.
  for (const auto& r : records) {
    if (r.entity_type != "approval_request") continue;
    EXPECT_EQ(r.entity_id, "n/a");
    EXPECT_EQ(r.actor_id, std::nullopt);
    EXPECT_EQ(r.metadata->at("actor_kind"), "anonymous");
    EXPECT_EQ(r.metadata->at("resource_id"), "n/a");
    EXPECT_TRUE(r.metadata->at("team_id").is_null());
    EXPECT_EQ(r.description,
              "Policy deny for action 'approve_request' on resource 'approval_request' (n/a): "
              "self_approval");
  }
}

}  // namespace
}  // namespace quorvel::policy_test
