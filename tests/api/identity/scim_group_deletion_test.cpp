// An identity provider's SCIM client deleting its groups over HTTP: the refusals that delete
// nothing, the answer and its activity, and under role sync mode "scim" the grants of the former
// members brought in line with the groups they keep, assignments by hand never touched; other
// modes change no grant, and a failing resync leaves everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/identity/scim_groups_fixture.hpp"

namespace quorvel::testing::scim_group_deletion_test {
namespace {

using scim_groups_fixture::kGroups;
using nlohmann::json;

// Helpers that prepare state as administrator over HTTP and read results straight from the
// database. A typical test creates users and groups, sets the sync mode, stores the mappings,
// takes a snapshot with grants(), counts() or syncs(), deletes a group and compares.
class ScimGroupDeletionTest : public scim_groups_fixture::ScimGroupsFixture {
 protected:
  // One string to compare before and after: groups, memberships, users and group activities. Three
  // groups, two memberships, two users and no activity would read 3/2/2/0. Users marked as deleted
  // are counted too, as the query does not filter on deleted_at.
  std::string counts() {
    return value("SELECT (SELECT count(*) FROM scim_groups) || '/' || (SELECT count(*) FROM "
                 "scim_group_members) || '/' || (SELECT count(*) FROM scim_users) || '/' || "
                 "(SELECT count(*) FROM activity_log WHERE activity_type LIKE 'scim_group%')");
  }

  // The id is not checked or escaped, which lets tests send malformed ones.
  std::string group_path(const std::string& id) { return std::string(kGroups) + "/" + id; }

  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. If the answer
  // has no id, the result is an empty string and the test goes on.
  std::string add_role(const std::string& name) {
    auto reply = app_.request("POST", "/api/v1/roles", admin_,
                              json{{"name", name}, {"description", "mapped"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", std::string());
  }

  std::string add_team(const std::string& name) {
    auto reply = app_.request("POST", "/api/v1/teams", admin_, json{{"name", name}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", std::string());
  }

  // A failed ASSERT in here leaves just this helper, not the calling test, which then continues
  // with the old mode.
  void set_mode(const std::string& provider, const std::string& mode) {
    auto reply = app_.request("PATCH", "/api/v1/sso/providers/" + provider, admin_,
                              json{{"roleSyncMode", mode}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Sends the whole list in one request. Under mode "scim" the grants are in place once this
  // returns: the tests read them directly afterwards.
  void put_mappings(const std::string& provider, const json& mappings) {
    auto reply =
        app_.request("PUT", "/api/v1/sso/providers/" + provider + "/mappings", admin_, mappings);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // targetId is always sent, as null when there is no target, which is how the administrator
  // mapping is written. Both branches of the conditional are wrapped in json because a string and
  // nullptr share no common type.
  static json mapping(const std::string& group, const std::string& type,
                      std::optional<std::string> target = std::nullopt) {
    json item = {{"groupValue", group}, {"targetType", type}};
    item["targetId"] = target ? json(*target) : json(nullptr);
    return item;
  }

  // The user's grants: roles and teams by source, and the administrator flag.
  std::string grants(const std::string& user) {
    // Three parts joined by " | ", names sorted so the text is stable. concat_ws skips nulls, so
    // without the COALESCE around each aggregate a user without roles would lose that part and the
    // rest would shift. Someone with no grants reads " |  | false/none".
    return value("SELECT concat_ws(' | ', "
                 "(SELECT COALESCE(string_agg(r.name || ':' || ur.source, ',' ORDER BY r.name), '') "
                 " FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = '" + user +
                 "'), (SELECT COALESCE(string_agg(t.name || ':' || ut.source, ',' ORDER BY t.name), "
                 "'') FROM user_teams ut JOIN teams t ON t.id = ut.team_id WHERE ut.user_id = '" +
                 user + "'), (SELECT is_admin || '/' || COALESCE(admin_source, 'none') FROM users "
                 "WHERE id = '" + user + "'))");
  }

  // Activities accumulate, so tests compare this number with an earlier reading instead of a fixed
  // value.
  long syncs(const std::string& user) {
    return std::stol(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                           "'sso_role_sync' AND entity_id = '" + user + "'"));
  }
};

TEST_F(ScimGroupDeletionTest, ADeletionAnswers204AndIsRecorded) {
  const std::string alice = scim_user("alice");
  const std::string bob = scim_user("bob");
  const std::string ops = add_group("Ops", "ext-ops");
  join(ops, alice);
  join(ops, bob);
  const std::string empty = add_group("empty");
  // Shares its name with the group under test, so only the provider sets them apart.
  const std::string foreign = add_group("Ops", std::nullopt, add_provider("other"));

  // Nothing of another provider's, no unknown id and no text that is no id is deleted.
  const std::string before = counts();
  // A real group of another provider, an unused UUID, a word and a number all get the same 404, so
  // the answer does not reveal that the first one exists.
  for (const auto& id : {foreign, Uuid::v4().to_string(), std::string("alice"), std::string("12")}) {
    SCOPED_TRACE(id);
    expect_scim_error(scim("DELETE", group_path(id)), 404, std::nullopt, "Resource not found");
    EXPECT_EQ(last_error(), "404: Resource not found");
    // The snapshot includes group activities, so a refused deletion must not be logged as one
    // either.
    EXPECT_EQ(counts(), before);
  }
  expect_scim_error(scim("DELETE", group_path(ops), ""), 401, std::nullopt, "Unauthorized");

  // Any form of the id names the group.
  std::string upper = ops;
  // The cast matters in general because toupper is undefined for negative char values. Digits and
  // hyphens pass through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Combines two variations, the urn:uuid: prefix and upper-case digits. The 204 also shows that
  // the refused request without a token had left the group in place.
  auto reply = scim("DELETE", group_path("urn:uuid:" + upper));
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  // The other provider's group still exists but is not in this provider's list.
  EXPECT_EQ(ids_of(list("")), std::vector<std::string>{empty});
  // The users stay; only the memberships go with the group.
  EXPECT_EQ(value("SELECT count(*) FROM scim_group_members WHERE group_id = '" + ops + "'"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM scim_users WHERE deleted_at IS NULL"), "2");
  // Checks the one activity in a single row. concat_ws prints booleans as t, here for the missing
  // actor id and the matching token. The subquery on scim_tokens must yield one row, so issuing a
  // second token in this test would make the statement fail.
  EXPECT_EQ(value("SELECT concat_ws(' | ', entity_type, entity_id, actor_id IS NULL, actor_name, "
                  "description, (SELECT string_agg(k, ',' ORDER BY k) FROM "
                  "jsonb_object_keys(metadata) k), metadata->>'provider_id', metadata->>'group_id', "
                  "metadata->>'removed_members', metadata->>'token_id' = (SELECT id::text FROM "
                  "scim_tokens)) FROM activity_log WHERE activity_type = 'scim_group_deleted'"),
            "scim_group | " + ops + " | t | scim:corp | SCIM provider 'corp' deleted group " + ops +
                " | group_id,provider_id,removed_members,token_id | " + provider_ + " | " + ops +
                " | 2 | t");
  // Deleting again is refused like an unknown id, not answered with another 204.
  expect_scim_error(scim("DELETE", group_path(ops)), 404, std::nullopt, "Resource not found");

  // A group without members still records its count, as 0 and not as a missing key.
  ASSERT_EQ(scim("DELETE", group_path(empty)).status, 204);
  EXPECT_EQ(value("SELECT metadata->>'removed_members' FROM activity_log WHERE entity_id = '" +
                  empty + "'"),
            "0");
}

// Alice stays in Eng and has assignments by hand, while Bob has nothing but Ops. The same deletion
// therefore shows both what must survive and what must go.
TEST_F(ScimGroupDeletionTest, UnderScimSyncFormerMembersLoseWhatOnlyTheGroupGave) {
  const std::string alice = scim_user("alice");
  const std::string bob = scim_user("bob");
  const std::string ops = add_group("Ops", "ext-ops");
  const std::string eng = add_group("Eng");
  join(ops, alice);
  join(ops, bob);
  join(eng, alice);
  const std::string by_name = add_role("by-name");
  const std::string by_external_id = add_role("by-external-id");
  const std::string kept = add_role("kept");
  // Mapped to "ops" in lower case while the group is "Ops". Its absence from the grants below
  // shows that group values match by exact case.
  const std::string other_case = add_role("other-case");
  const std::string hand_role = add_role("by-hand");
  const std::string team = add_team("ops-team");
  const std::string hand_team = add_team("hand-team");
  // Assignments by hand that the group's mappings also name.
  ASSERT_EQ(app_.request("POST", "/api/v1/users/" + alice + "/roles", admin_,
                         json{{"roleIds", {hand_role}}})
                .status,
            200);
  ASSERT_EQ(app_.request("POST", "/api/v1/users/" + alice + "/teams", admin_,
                         json{{"teamIds", {hand_team}}})
                .status,
            200);
  set_mode(provider_, "scim");
  // Ops is named both by its display name and by its external id "ext-ops", and each must match.
  // Two mappings point at the role and team Alice already holds by hand.
  put_mappings(provider_, json::array({mapping("Ops", "role", by_name),
                                       mapping("ext-ops", "role", by_external_id),
                                       mapping("Eng", "role", kept),
                                       mapping("ops", "role", other_case),
                                       mapping("Ops", "role", hand_role),
                                       mapping("Ops", "team", team),
                                       mapping("Ops", "team", hand_team),
                                       mapping("Ops", "admin")}));
  // Confirms the starting point, without which the later losses would prove nothing. The mappings
  // have not turned Alice's manual role and team into sso ones.
  ASSERT_EQ(grants(alice),
            "by-external-id:sso,by-hand:manual,by-name:sso,kept:sso | hand-team:manual,"
            "ops-team:sso | true/sso");
  // Bob holds by SSO what Alice holds by hand.
  ASSERT_EQ(grants(bob),
            "by-external-id:sso,by-hand:sso,by-name:sso | hand-team:sso,ops-team:sso | true/sso");
  // Read after the setup, since storing the mappings may have logged syncs of its own.
  const long alice_syncs = syncs(alice);

  ASSERT_EQ(scim("DELETE", group_path(ops)).status, 204);
  // Two roles, one team and the administrator flag go; "kept" stays because Eng still gives it.
  EXPECT_EQ(grants(alice), "by-hand:manual,kept:sso | hand-team:manual | false/none");
  // Same role and team as Alice's by hand, but held through SSO, so Bob loses them with the rest.
  EXPECT_EQ(grants(bob), " |  | false/none");
  // One activity for the whole resync, although four grants were taken away.
  EXPECT_EQ(syncs(alice), alice_syncs + 1);
  EXPECT_EQ(value("SELECT concat_ws(' ', actor_name, metadata->>'source') FROM activity_log "
                  "WHERE activity_type = 'sso_role_sync' AND entity_id = '" + bob +
                  "' ORDER BY created_at DESC LIMIT 1"),
            "scim:corp scim");
}

TEST_F(ScimGroupDeletionTest, OtherSyncModesDeleteTheGroupAndChangeNoGrant) {
  // Each mode gets a provider, token, user and group of its own, so no round sees what another
  // left behind.
  for (const std::string mode : {"authoritative", "additive", "off"}) {
    SCOPED_TRACE(mode);
    const std::string provider = add_provider(mode);
    // The group must be deleted with its own provider's token; with another's it would be answered
    // with 404.
    const std::string token = issue_token(provider);
    const std::string user = scim_user(mode + "-user", token);
    const std::string group = add_group("Ops", std::nullopt, provider);
    join(group, user);
    // Mode "scim" comes first so that the mappings actually give grants; the mode under test is
    // set afterwards and must leave them in place.
    set_mode(provider, "scim");
    put_mappings(provider, json::array({mapping("Ops", "role", add_role(mode + "-role")),
                                        mapping("Ops", "admin")}));
    set_mode(provider, mode);
    const std::string granted = grants(user);
    // Makes sure there is something to lose, as otherwise an unchanged result would prove nothing.
    ASSERT_EQ(granted, mode + "-role:sso |  | true/sso");
    const long before = syncs(user);

    ASSERT_EQ(scim("DELETE", group_path(group), token).status, 204);
    EXPECT_EQ(grants(user), granted);
    EXPECT_EQ(syncs(user), before);
    EXPECT_EQ(value("SELECT count(*) FROM scim_groups WHERE id = '" + group + "'"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'scim_group_deleted' "
                    "AND entity_id = '" + group + "'"),
              "1");
  }
}

TEST_F(ScimGroupDeletionTest, AFailingSyncLeavesTheGroupAndEveryGrant) {
  std::vector<std::string> users;
  for (const char* name : {"u1", "u2", "u3", "u4", "u5"}) users.push_back(scim_user(name));
  // Puts two ids before users[2] and two after it. If members are resynced in id order, some have
  // already lost their role when the third one fails, and that has to be undone.
  std::sort(users.begin(), users.end());
  const std::string ops = add_group("Ops");
  for (const auto& user : users) join(ops, user);
  set_mode(provider_, "scim");
  put_mappings(provider_, json::array({mapping("Ops", "role", add_role("ops-role"))}));
  std::vector<std::string> before;
  for (const auto& user : users) before.push_back(grants(user));
  ASSERT_EQ(before[0], "ops-role:sso |  | false/none");
  // Taken before the trigger exists, with the group and its memberships in place.
  const std::string state = counts();
  // The third user's grants cannot be taken back.
  app_.execute("CREATE FUNCTION refuse_third() RETURNS trigger AS $$ BEGIN IF OLD.user_id = '" +
               users[2] + "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN OLD; END $$ "
               "LANGUAGE plpgsql");
  // Runs before each row is deleted. Returning OLD lets the other users' rows go, while the
  // exception aborts the statement for the third user; returning NULL instead would skip the row
  // silently and cause no failure.
  app_.execute("CREATE TRIGGER refuse_third BEFORE DELETE ON user_roles FOR EACH ROW EXECUTE "
               "FUNCTION refuse_third()");

  // The client gets the general text, not the database's "refused".
  expect_scim_error(scim("DELETE", group_path(ops)), 500, std::nullopt, "Internal server error");
  EXPECT_EQ(last_error(), "500: Internal server error");
  // Group and memberships are back, and no deletion is logged for a request that failed.
  EXPECT_EQ(counts(), state);
  // Covers every user, including those whose role may have been removed before the failure.
  for (std::size_t i = 0; i < users.size(); ++i) EXPECT_EQ(grants(users[i]), before[i]) << i;
}

}  // namespace
}  // namespace quorvel::testing::scim_group_deletion_test
