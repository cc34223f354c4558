// One flag read and deleted by id over HTTP: the whole flag answered (stages in order, their
// relationships, variants) to callers of its team only; a deletion refused with every blocker
// named while anything blocks it, leaving the flag, its activity log and the update stream
// untouched; a deletion that goes through recorded once and announced as a removal of the key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_read_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Reads and deletes single flags over HTTP and checks three effects side by side: the reply, the
// rows left in the database and the messages on the feature update channel. The app, two teams and
// three tokens are shared by the suite, so keys, environments and log lookups are kept apart by
// name or flag id. Each test subscribes to the channel as its fixture is constructed, before it
// sends anything, and drains it with updates at the end.
class FeatureReadTest : public ::testing::Test {
 protected:
  // The order matters: users are put into teams, and both are made through the app, so the app
  // comes first and the tokens last. The outsider is Team Admin of the other team, which shows
  // that this role does not reach across teams.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    const Uuid other = team_member_fixture::add_team(*app_, "Search");
    admin_ = new std::string(app_->admin_token());
    member_ = new std::string(team_member_fixture::member_token(*app_, "dev", *team_, false));
    outsider_ = new std::string(team_member_fixture::member_token(*app_, "stranger", other, true));
  }
  static void TearDownTestSuite() {
    delete outsider_;
    delete member_;
    delete admin_;
    delete team_;
    delete app_;
  }

  Uuid add_flag(std::string_view key, std::string_view lifecycle) {
    const Uuid flag = Uuid::v4();
    app_->execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, '{}')",
                    quoted(flag), key, quoted(*team_), lifecycle));
    return flag;
  }

  Uuid add_environment(std::string_view name) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(id), name, quoted(*team_)));
    return id;
  }

  // A stage without a parent gets a bare NULL in the SQL. A parent has to be added first, since
  // its id is passed in.
  Uuid add_stage(const Uuid& flag, const Uuid& environment, int order, std::string_view status,
                 std::optional<Uuid> parent = std::nullopt) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, parent_stage_id, "
        "order_index, position, status) VALUES ({}, {}, {}, {}, {}, 'p{}', '{}')",
        quoted(id), quoted(flag), quoted(environment), parent ? quoted(*parent) : "NULL", order,
        order, status));
    return id;
  }

  HttpReply get(std::string_view id, const std::string& token) {
    return app_->request("GET", "/api/v1/features/" + std::string(id), token);
  }
  // Deletes as the administrator, so the refusals below come from the state of the flag and not
  // from missing rights.
  HttpReply remove(const Uuid& id) {
    return app_->request("DELETE", "/api/v1/features/" + id.to_string(), *admin_);
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }

  // Looks the entry up by flag id in the log, which is still possible once the flag's own row is
  // gone.
  std::string deletions(const Uuid& flag) {
    return value(
        fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = 'feature_deleted' AND "
                    "entity_id = '{}'",
                    flag.to_string()));
  }

  // Takes what is waiting without blocking and stops at the first item that is not an update. It
  // therefore expects the announcement to be in the channel by the time the reply has come back,
  // and a second call returns only what arrived since.
  std::vector<cindral::FeatureUpdate> updates() {
    std::vector<cindral::FeatureUpdate> seen;
    for (;;) {
      auto item = updates_.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&item);
      if (update == nullptr) break;
      seen.push_back(*update);
    }
    return seen;
  }

  static TestApp* app_;
  static Uuid* team_;
  static std::string* admin_;
  static std::string* member_;
  static std::string* outsider_;
  // Initialised with each test's fixture, after SetUpTestSuite has set app_, so a test does not
  // see updates sent before it began.
  logic::FeatureUpdates::Receiver updates_ = app_->state().channels.feature_updates.subscribe();
};

TestApp* FeatureReadTest::app_ = nullptr;
Uuid* FeatureReadTest::team_ = nullptr;
std::string* FeatureReadTest::admin_ = nullptr;
std::string* FeatureReadTest::member_ = nullptr;
std::string* FeatureReadTest::outsider_ = nullptr;

TEST_F(FeatureReadTest, ReadAnswersTheWholeFlagToItsTeamOnly) {
  const Uuid flag = add_flag("checkout", "active");
  const Uuid dev = add_environment("read-dev");
  const Uuid staging = add_environment("read-staging");
  const Uuid prod = add_environment("read-prod");
  // Inserted out of order: answered by order index; the chain gives two relationships.
  const Uuid first = add_stage(flag, dev, 0, "DEPLOYED");
  // Each stage names the one before it as its parent; three stages in a chain make two links.
  const Uuid second = add_stage(flag, staging, 1, "NOT_DEPLOYED", first);
  add_stage(flag, prod, 2, "NOT_DEPLOYED", second);
  app_->execute(fmt::format(
      "INSERT INTO feature_variants (feature_id, control, value) VALUES ({}, 'on', 'true')",
      quoted(flag)));

  // Braced form of the id, by a member of the team.
  auto reply = get("{" + flag.to_string() + "}", *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  EXPECT_EQ(body["key"], "checkout");
  EXPECT_EQ(body["teamId"], team_->to_string());
  ASSERT_EQ(body["stages"].size(), 3u);
  EXPECT_EQ(body["stages"][0]["orderIndex"], 0);
  EXPECT_EQ(body["stages"][0]["environment"]["name"], "read-dev");
  EXPECT_EQ(body["stages"][2]["orderIndex"], 2);
  EXPECT_EQ(body["relationships"].size(), 2u);
  ASSERT_EQ(body["variants"].size(), 1u);
  EXPECT_EQ(body["variants"][0]["control"], "on");

  expect_error(get("123", *member_), 400, "invalid_input", "invalid feature id");
  // A well-formed id that belongs to no flag gives 404, while the malformed one above gives 400.
  const Uuid unknown = Uuid::v4();
  expect_error(get(unknown.to_string(), *member_), 404, "not_found",
               "Record not found for id " + unknown.to_string());
  reply = get(flag.to_string(), *outsider_);
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_EQ(reply.json()["code"], "policy_denied");
  // Reading, whether answered or refused, announces nothing.
  EXPECT_TRUE(updates().empty());
}

TEST_F(FeatureReadTest, DeletionIsRefusedWithEveryBlockerAndChangesNothing) {
  const Uuid flag = add_flag("blocked", "active");
  // The first stage by order is in del-prod, yet the refusal lists del-dev first: the environments
  // are sorted by name. The stage in del-qa is ROLLBACKED, which counts as idle, so it is not
  // named, while an open rollback request still counts as active.
  add_stage(flag, add_environment("del-prod"), 0, "DEPLOYED");
  add_stage(flag, add_environment("del-dev"), 1, "ROLLBACK_REQUESTED");
  add_stage(flag, add_environment("del-qa"), 2, "ROLLBACKED");

  auto reply = remove(flag);
  expect_error(reply, 409, "conflict",
               "The flag cannot be deleted: it is not archived; it is active in del-dev, del-prod");
  EXPECT_EQ(reply.json()["code"], "feature_delete_blocked");
  // Every blocker is reported in one answer, each with a kind and its own details, so the caller
  // need not retry to find the next one.
  EXPECT_EQ(reply.json()["details"],
            (json{{"blockers", json::array({{{"kind", "not_archived"}},
                                            {{"kind", "active_stages"},
                                             {"environments", {"del-dev", "del-prod"}}}})}}));

  // Archived, every stage idle, but evaluated, depended upon and awaiting an approval.
  const Uuid archived = add_flag("archived-blocked", "archived");
  const Uuid dependent = add_flag("basket", "active");
  app_->execute(
      fmt::format("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
                  quoted(dependent), quoted(archived)));
  // Bulk evaluations are subtracted and only recent days count: today gives 5 - 2 = 3, and the 50
  // from nine days ago fall outside the seven-day window.
  app_->execute(
      fmt::format("INSERT INTO feature_evaluation_daily (feature_id, day, count, bulk_count, "
                  "last_evaluated_at) VALUES ({0}, current_date, 5, 2, now()), "
                  "({0}, current_date - 9, 50, 0, now())",
                  quoted(archived)));
  const Uuid policy = Uuid::v4();
  app_->execute(fmt::format(
      "INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids) "
      "VALUES ({}, {}, 'all changes', 'all', '{{}}')",
      quoted(policy), quoted(*team_)));
  // The member created for the suite, looked up by name because only the token was kept.
  const std::string requester = value("SELECT id::text FROM users WHERE username = 'dev'");
  // One pending and one rejected request, so the expected count of 1 shows that settled requests
  // do not block.
  app_->execute(fmt::format(
      "INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
      "requested_by, status) VALUES ({0}, {1}, 'stage', '{{}}', '{2}', 'pending'), "
      "({0}, {1}, 'stage', '{{}}', '{2}', 'rejected')",
      quoted(policy), quoted(archived), requester));

  reply = remove(archived);
  EXPECT_EQ(reply.status, 409) << reply.body;
  // Neither not_archived nor active_stages appears this time, since the flag is archived and has
  // no stages.
  EXPECT_EQ(reply.json()["details"]["blockers"],
            json::array({{{"kind", "recent_evaluations"}, {"count", 3}, {"days", 7}},
                         {{"kind", "dependents"}, {"keys", {"basket"}}},
                         {{"kind", "pending_approvals"}, {"count", 1}}}));
  EXPECT_EQ(reply.json()["message"],
            "The flag cannot be deleted: 3 evaluations in the last 7 days; used by basket; 1 "
            "pending approval request");

  // Checked for both flags at once: a refused deletion leaves the row in place and writes no log
  // entry.
  for (const auto& id : {flag, archived}) {
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM features WHERE id = {}", quoted(id))), "1");
    EXPECT_EQ(deletions(id), "0");
  }
  EXPECT_TRUE(updates().empty());
}

TEST_F(FeatureReadTest, UnblockedDeletionIsRecordedAndAnnouncedAsARemovalOnce) {
  // Idle stages and bulk polls block nothing.
  const Uuid flag = add_flag("retired", "archived");
  add_stage(flag, add_environment("gone-dev"), 0, "NOT_DEPLOYED");
  add_stage(flag, add_environment("gone-prod"), 1, "ROLLBACKED");
  // All four evaluations were bulk ones, so 4 - 4 leaves nothing that would block.
  app_->execute(
      fmt::format("INSERT INTO feature_evaluation_daily (feature_id, day, count, bulk_count, "
                  "last_evaluated_at) VALUES ({}, current_date, 4, 4, now())",
                  quoted(flag)));

  // Two deletions at once: one goes through, the other waits for it and finds nothing.
  auto one = std::async(std::launch::async, [&] { return remove(flag); });
  // std::launch::async gives each request its own thread; with the default policy they could run
  // one after the other inside get().
  auto other = std::async(std::launch::async, [&] { return remove(flag); });
  std::vector<unsigned> statuses = {one.get().status, other.get().status};
  // Either request may win, so the statuses are sorted before they are compared with 204 and 404.
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<unsigned>{204, 404}));

  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM features WHERE id = {}", quoted(flag))), "0");
  EXPECT_EQ(deletions(flag), "1");
  // Built as a JSON object in SQL and parsed again, so the description, metadata and actor are
  // compared by content, whatever the order of the keys.
  EXPECT_EQ(json::parse(value(fmt::format(
                "SELECT json_build_object('d', description, 'm', metadata, 'a', actor_name)::text "
                "FROM activity_log WHERE activity_type = 'feature_deleted' AND entity_id = '{}'",
                flag.to_string()))),
            json({{"d", "Deleted feature 'retired'"},
                  {"m",
                   {{"feature_id", flag.to_string()},
                    {"feature_key", "retired"},
                    {"team_id", team_->to_string()}}},
                  {"a", "admin"}}));

  const auto sent = updates();
  // Two requests were sent, but the one that found nothing must not announce a second removal.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action(), 1);  // DELETE
  EXPECT_EQ(sent[0].feature_key(), "retired");
  EXPECT_EQ(sent[0].feature().key(), "retired");
  EXPECT_EQ(sent[0].feature().team_id(), team_->to_string());
  // The removal identifies the flag by key and team; the id stays empty.
  EXPECT_TRUE(sent[0].feature().id().empty());
}

}  // namespace
}  // namespace quorvel::testing::feature_read_test
