// The access checks that handlers run themselves, against the real schema: who may act in a
// team, how the owning team of a resource is found, and how each kind of refusal is answered
// and logged.
#include "rest/access/access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/feature_fixture.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::access_test {
namespace {

using logic::ResourceKind;
using rest::ApiError;
using rest::PolicyRefusal;

// What follows this prefix is the cause, which differs from failure to failure, so the count below
// matches only the start of a message.
constexpr std::string_view kUnavailableLog = "Policy authorization failed: ";

// Passed, or the refusal's status, code and message.
struct Answer {
  unsigned status = 0;
  std::optional<std::string> code;
  std::string message;

  // All three members are compared, so an expected Answer that leaves out `.code` also asserts
  // that the refusal carries no code.
  bool operator==(const Answer&) const = default;
};

// Success leaves code and message empty, so it equals kPass; a refusal is copied member by member.
Answer answer_of(const std::expected<void, ApiError>& result) {
  if (result) return Answer{.status = 200};
  return Answer{.status = result.error().status_code(),
                .code = result.error().code(),
                .message = result.error().message()};
}

// GoogleTest finds this by argument-dependent lookup and prints, say, "403 policy_denied
// team_membership_required" when a comparison fails; a missing code shows as "-".
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << answer.status << " " << answer.code.value_or("-") << " " << answer.message;
}

const Answer kPass{.status = 200};

// The policy's reason travels as the message, while the code is the same for all denials.
Answer denied(std::string reason) {
  return Answer{.status = 403, .code = "policy_denied", .message = std::move(reason)};
}

// Level, target and prefix must all match, so a change to any of the three shows up as a wrong
// count.
std::size_t unavailable_logs(const testing::LogCapture& logs) {
  std::size_t found = 0;
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::err &&
        record.target == "cindral_backend::rest::operational_safety" &&
        record.message.starts_with(kUnavailableLog)) {
      ++found;
    }
  }
  return found;
}

class AccessTest : public testing::FeatureDatabaseTest {
 protected:
  // The base class is constructed first, so its pool can be handed over here; the checks reach the
  // database through app_.
  AccessTest() { app_.pool = pool_; }

  // Membership goes only into user_teams and the admin flag only into the returned caller. The
  // caller does not say which team it belongs to, so a check has to ask the table.
  logic::AuthenticatedUser user(const std::string& name, bool admin = false,
                                std::optional<Uuid> team = std::nullopt) {
    const Uuid id = add_user(name);
    if (team) run("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", id, *team);
    return logic::AuthenticatedUser{.user_id = id, .username = name, .is_admin = admin};
  }

  // A system client and its shadow user, which shares its id.
  logic::AuthenticatedUser system_client(const std::string& name, const Uuid& team) {
    const Uuid id = Uuid::v4();
    // The expiry lies a day ahead, so the client is still valid while the test runs.
    run("INSERT INTO system_clients (id, team_id, name, expires_at) VALUES ($1, $2, $3, "
        "now() + interval '1 day')",
        id, team, name);
    run("INSERT INTO users (id, username, first_name, last_name, email, auth_source) "
        "VALUES ($1, $2, '', '', $3, 'system')",
        id, name, name + "@clients.invalid");
    return logic::AuthenticatedUser{
        .user_id = id, .username = name, .system_client_team_id = team};
  }

  // Runs `check` on a request whose caller is `caller` (none: not authenticated).
  template <class Check>
  Answer as(const std::optional<logic::AuthenticatedUser>& caller, Check check) {
    // Method and path are the same for all checks; what is judged comes from the caller and from
    // the arguments captured in `check`.
    http::Request request;
    request.method = "GET";
    request.path = "/api/v1/anything";
    http::RequestContext context(request, app_);
    // The caller reaches the check as an extension of the context. Leaving it unset is how these
    // tests make an unauthenticated request.
    if (caller) context.set_extension(*caller);
    return answer_of(check(context));
  }

  // The team is given outright, so no owner lookup takes place; an empty `team` stands for a
  // request whose team is unknown.
  Answer in_team(const std::optional<logic::AuthenticatedUser>& caller,
                 std::optional<Uuid> team) {
    return as(caller, [&](const http::RequestContext& context) {
      return rest::require_authenticated_user(context, ResourceKind::Environment, team);
    });
  }

  // Just the resource id and its kind are passed, so the check has to find the owning team itself
  // before it can judge the caller.
  Answer owning(const std::optional<logic::AuthenticatedUser>& caller, const Uuid& resource,
                ResourceKind kind) {
    return as(caller, [&](const http::RequestContext& context) {
      return rest::authorize_team_scoped_request(resource, context, kind);
    });
  }

  app::AppState app_;
  // These initialisers run before the constructor's body, when app_.pool is not set yet, so they
  // must not depend on app_.
  Uuid team_ = add_team("Payments");
  Uuid other_team_ = add_team("Search");
};

TEST_F(AccessTest, ActingInATeamFollowsTheTeamScopePolicy) {
  const auto admin = user("root", true);
  const auto member = user("mia", false, team_);
  const auto outsider = user("otto", false, other_team_);
  const auto client = system_client("ci", team_);
  // An admin would pass in any team. This caller has the admin flag and no client team of its own,
  // so a mismatch in other_team_ shows that the system_clients row outranks the flag and supplies
  // the team.
  auto client_marked_admin = system_client("deploy-bot", team_);
  client_marked_admin.is_admin = true;
  client_marked_admin.system_client_team_id.reset();  // only the table may tell

  struct Case {
    std::string name;
    std::optional<logic::AuthenticatedUser> caller;
    std::optional<Uuid> team;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"admin in a team", admin, team_, kPass},
      {"admin without a team", admin, std::nullopt, kPass},
      {"member", member, team_, kPass},
      {"non-member", outsider, team_, denied("team_membership_required")},
      {"user without a team", member, std::nullopt, denied("team_scope_not_resolved")},
      {"system client in its team", client, team_, kPass},
      {"system client elsewhere", client, other_team_, denied("system_client_team_mismatch")},
      {"system client without a team", client, std::nullopt, denied("team_scope_not_resolved")},
      {"system client marked admin", client_marked_admin, other_team_,
       denied("system_client_team_mismatch")},
  };
  // Four of the nine cases pass and five are denied. The five differ in their pair of caller and
  // team, so five rows are due even where repeated denials are recorded once.
  for (const auto& c : cases) {
    EXPECT_EQ(in_team(c.caller, c.team), c.expected) << c.name;
  }
  // Denials leave the policy's record; the check itself writes nothing else.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'policy_deny'"), 5);
  // The four passes leave no row, so an allowed request costs no write to the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type <> 'policy_deny'"), 0);
}

TEST_F(AccessTest, MissingCallerIsRefusedBeforeAnyQuery) {
  // Every query would fail now; an unauthenticated request must not get that far.
  run("DROP TABLE system_clients CASCADE");
  // A check that queried first would answer 500, as the missing system_clients table does in the
  // next test; 401 proves that the caller is tested before that.
  EXPECT_EQ(in_team(std::nullopt, team_),
            (Answer{.status = 401, .message = "User authentication not found"}));
}

TEST_F(AccessTest, FailuresOfTheLookupsAreServerErrors) {
  const auto member = user("mia", false, team_);
  {
    testing::LogCapture logs;
    // Renaming, unlike dropping, lets the table come back for the second half of the test.
    run("ALTER TABLE user_teams RENAME TO user_teams_gone");
    EXPECT_EQ(in_team(member, team_),
              (Answer{.status = 500, .message = "Authorization service is temporarily unavailable"}));
    EXPECT_EQ(unavailable_logs(logs), 1u);
    // With membership readable again, the next failure can come only from system_clients.
    run("ALTER TABLE user_teams_gone RENAME TO user_teams");
  }
  run("ALTER TABLE system_clients RENAME TO system_clients_gone");
  // A failed system client lookup gets the generic 500, not the policy's message that the failed
  // membership query got above.
  EXPECT_EQ(in_team(member, team_), (Answer{.status = 500, .message = "Internal server error"}));
}

TEST_F(AccessTest, TeamScopedRequestsAreJudgedInTheTeamThatOwnsTheResource) {
  const auto admin = user("root", true);
  const auto member = user("mia", false, team_);
  const auto outsider = user("otto", false, other_team_);
  const auto client = system_client("ci", team_);
  const auto foreign_client = system_client("other-ci", other_team_);
  const Uuid flag = add_feature(team_, "checkout");
  const Uuid stage = add_stage(flag, add_environment(team_, "prod"), 0);
  const Uuid missing = Uuid::v4();

  struct Case {
    std::string name;
    logic::AuthenticatedUser caller;
    Uuid resource;
    ResourceKind kind;
    Answer expected;
  };
  // A missing row is not a 404 here. It leaves the team unresolved, which an admin passes and a
  // member does not, so the check does not reveal whether the id exists.
  const std::vector<Case> cases = {
      {"admin, missing flag", admin, missing, ResourceKind::Feature, kPass},
      {"member, missing flag", member, missing, ResourceKind::Feature,
       denied("team_scope_not_resolved")},
      {"member, own flag", member, flag, ResourceKind::Feature, kPass},
      {"outsider, flag", outsider, flag, ResourceKind::Feature, denied("team_membership_required")},
      {"system client, own flag", client, flag, ResourceKind::Feature, kPass},
      {"system client, other team's flag", foreign_client, flag, ResourceKind::Feature,
       denied("system_client_team_mismatch")},
      {"member, stage through its flag", member, stage, ResourceKind::Stage, kPass},
      {"outsider, stage through its flag", outsider, stage, ResourceKind::Stage,
       denied("team_membership_required")},
      // A flag id is no stage id: the stage has no team, so only the policy decides.
      {"member, flag id as stage", member, flag, ResourceKind::Stage,
       denied("team_scope_not_resolved")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owning(c.caller, c.resource, c.kind), c.expected) << c.name;
  }
}

TEST_F(AccessTest, FailedOwnerLookupIsAnsweredBeforeTheMissingCaller) {
  testing::LogCapture logs;
  run("ALTER TABLE features RENAME TO features_gone");
  // No caller is set, so a 401 here would mean that the caller was tested before the owner lookup.
  // In require_authenticated_user, which has no owner to look up, the 401 comes first.
  EXPECT_EQ(owning(std::nullopt, Uuid::v4(), ResourceKind::Feature),
            (Answer{.status = 500, .message = "Authorization service is temporarily unavailable"}));
  EXPECT_EQ(unavailable_logs(logs), 1u);
}

// The refusals are built by hand, so this test needs no database and no fixture.
TEST(AccessRefusalTest, EachRefusalHasItsAnswer) {
  testing::LogCapture logs;
  const Uuid id = Uuid::v4();
  struct Case {
    std::string name;
    PolicyRefusal refusal;
    Answer expected;
    // Compared on its own, because Answer does not hold the error name.
    std::string_view error;
  };
  // The database case carries "connection refused", which must not appear in the answer. The
  // service case keeps its own status and message instead of turning into a 500.
  const std::vector<Case> cases = {
      {"unauthenticated", PolicyRefusal(PolicyRefusal::Unauthenticated{}),
       {.status = 401, .message = "User authentication not found"}, "unauthorized"},
      {"denied", PolicyRefusal(PolicyRefusal::Denied{"team_membership_required"}),
       denied("team_membership_required"), "forbidden"},
      {"unavailable",
       PolicyRefusal(PolicyRefusal::Unavailable{
           ServiceError::database(DatabaseFailure{.message = "connection refused"})}),
       {.status = 500, .message = "Authorization service is temporarily unavailable"}, "internal"},
      {"service", PolicyRefusal(PolicyRefusal::Service{ServiceError::not_found(id)}),
       {.status = 404, .message = "Record not found for id " + id.to_string()}, "not_found"},
  };
  for (const auto& c : cases) {
    const ApiError error = rest::require_user_with_policy(c.refusal);
    // Wrapping the error as an unexpected value lets answer_of serve here as well.
    EXPECT_EQ(answer_of(std::unexpected(error)), c.expected) << c.name;
    EXPECT_EQ(error.error_name(), c.error) << c.name;
  }
  // Only the unavailable policy is logged, and its cause stays in the log.
  EXPECT_EQ(unavailable_logs(logs), 1u);

  // An outcome becomes a result directly: allowed is success, and any reason, even an invented one
  // like "nope", is passed on unchanged.
  EXPECT_EQ(answer_of(rest::answer_policy_outcome(logic::PolicyOutcome::allowed())), kPass);
  EXPECT_EQ(answer_of(rest::answer_policy_outcome(logic::PolicyOutcome::denied("nope"))),
            denied("nope"));
}

}  // namespace
}  // namespace quorvel::access_test
