// The reads behind Group resources on a real database: one provider's groups only, by creation
// time then id, filters as conditions of the statement, and a page's members read in one
// statement, or not at all, whatever the page's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/identity/scim/scim_group_query.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"
#include "support/counting_executor.hpp"

namespace quorvel::testing::scim_group_query_test {
namespace {

using db::GroupFilterAttribute;
using db::GroupFilterCondition;

class ScimGroupQueryTest : public SsoDatabaseTest {
 protected:
  void SetUp() override { corp_ = provider("corp"); }

  Uuid scim_user(const std::string& name) {
    const auto user = add_user(name);
    link_scim(user.id, corp_);
    return user.id;
  }

  db::SsoProvider corp_;
};

TEST_F(ScimGroupQueryTest, APageCostsTheSameStatementsWhateverItsSize) {
  const Uuid alice = scim_user("alice");
  const Uuid bob = scim_user("bob");
  std::vector<Uuid> groups;
  for (int i = 0; i < 12; ++i) {
    groups.push_back(add_scim_group(corp_, "g" + std::to_string(i)));
    run("UPDATE scim_groups SET created_at = now() - $2 * interval '1 minute' WHERE id = $1",
        groups.back(), 100 - i);
    join_scim_group(groups.back(), alice);
    if (i % 2 == 0) join_scim_group(groups.back(), bob);
  }
  add_scim_group(provider("other"), "elsewhere");
  auto connection = pool_->acquire().value();
  for (const std::int64_t size : {0, 1, 5, 12, 200}) {
    for (const bool with_members : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (with_members ? " with members" : " without"));
      CountingExecutor counting(connection);
      auto listing =
          logic::list_scim_groups(counting, corp_.id, {}, 0, size, with_members).value();
      EXPECT_EQ(listing.total, 12);
      const auto expected_rows = static_cast<std::size_t>(std::min<std::int64_t>(size, 12));
      ASSERT_EQ(listing.groups.size(), expected_rows);
      // Two statements for the page, the second its count, left out when the end of the list
      // cut the page short and so told the total; the members of all its groups in one more,
      // when asked for and when there is a group to ask about.
      const int page_statements = size > 12 ? 1 : 2;
      EXPECT_EQ(counting.statements,
                page_statements + (with_members && expected_rows > 0 ? 1 : 0));
      for (std::size_t i = 0; i < listing.groups.size(); ++i) {
        const auto& group = listing.groups[i];
        EXPECT_EQ(group.id, groups[i]);
        std::vector<Uuid> members;
        for (const auto& member : group.members) members.push_back(member.user_id);
        std::vector<Uuid> expected;
        if (with_members) expected = i % 2 == 0 ? std::vector<Uuid>{alice, bob} : std::vector<Uuid>{alice};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(members, expected);
      }
    }
  }
}

TEST_F(ScimGroupQueryTest, APageWithMembersEndsBeforeTheGroupThatTakesItPastTheBudget) {
  std::vector<Uuid> users;
  for (int i = 0; i < 4; ++i) users.push_back(scim_user("u" + std::to_string(i)));
  // Members 3, 0, 2, 4, 1, by creation time.
  std::vector<Uuid> groups;
  for (const int members : {3, 0, 2, 4, 1}) {
    groups.push_back(add_scim_group(corp_, "g" + std::to_string(groups.size())));
    run("UPDATE scim_groups SET created_at = now() - $2 * interval '1 minute' WHERE id = $1",
        groups.back(), 100 - static_cast<int>(groups.size()));
    for (int i = 0; i < members; ++i) join_scim_group(groups.back(), users[static_cast<std::size_t>(i)]);
  }
  auto connection = pool_->acquire().value();
  struct Case {
    std::int64_t offset;
    std::int64_t budget;
    bool with_members;
    std::size_t groups;  // of the page, from `offset`
  };
  for (const auto& c : std::vector<Case>{
           {0, 5, true, 3},     // 3 + 0 + 2; the next 4 would pass 5
           {0, 4, true, 2},     // 3 + 0
           {0, 1, true, 1},     // the first group alone, past the budget as it is
           {3, 1, true, 1},     // 4 members, the first of its page
           {0, 10, true, 5},    // all 10
           {0, 1, false, 5},    // without members nothing is held
           {1, 6, true, 3},     // 0 + 2 + 4
       }) {
    SCOPED_TRACE(::testing::Message() << c.offset << ", budget " << c.budget);
    auto listing = logic::list_scim_groups(connection, corp_.id, {}, c.offset, 20,
                                           c.with_members, c.budget)
                       .value();
    EXPECT_EQ(listing.total, 5);
    ASSERT_EQ(listing.groups.size(), c.groups);
    for (std::size_t i = 0; i < c.groups; ++i) {
      EXPECT_EQ(listing.groups[i].id, groups[static_cast<std::size_t>(c.offset) + i]);
    }
  }
}

TEST_F(ScimGroupQueryTest, ConditionsNarrowTheTotalAndThePage) {
  const Uuid alice = scim_user("alice");
  const Uuid ops = add_scim_group(corp_, "ops", "ext");
  const Uuid eng = add_scim_group(corp_, "eng");
  join_scim_group(ops, alice);
  auto connection = pool_->acquire().value();
  struct Case {
    std::string name;
    std::vector<GroupFilterCondition> conditions;
    std::vector<Uuid> ids;
  };
  const std::vector<Case> cases = {
      {"none", {}, {ops, eng}},
      {"name", {{GroupFilterAttribute::DisplayName, "eng"}}, {eng}},
      {"external id", {{GroupFilterAttribute::ExternalId, "ext"}}, {ops}},
      {"id in braces", {{GroupFilterAttribute::Id, "{" + eng.to_string() + "}"}}, {eng}},
      {"member", {{GroupFilterAttribute::Member, alice.to_string()}}, {ops}},
      {"an id that is none", {{GroupFilterAttribute::Id, "ops"}}, {}},
      {"a member that is none", {{GroupFilterAttribute::Member, "alice"}}, {}},
      {"both must hold",
       {{GroupFilterAttribute::DisplayName, "ops"}, {GroupFilterAttribute::Member, alice.to_string()}},
       {ops}},
  };
  run("UPDATE scim_groups SET created_at = now() - interval '1 hour' WHERE id = $1", ops);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = logic::list_scim_groups(connection, corp_.id, c.conditions, 0, 10, false).value();
    EXPECT_EQ(listing.total, static_cast<std::int64_t>(c.ids.size()));
    std::vector<Uuid> ids;
    for (const auto& group : listing.groups) ids.push_back(group.id);
    EXPECT_EQ(ids, c.ids);
  }
  // Each page row counts its own members, wherever the page starts.
  for (const std::int64_t offset : {0, 1}) {
    auto page = db::query_scim_groups(connection, corp_.id, {}, offset, 1).value();
    EXPECT_EQ(page.total, 2);
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].group.id, offset == 0 ? ops : eng);
    EXPECT_EQ(page.rows[0].member_count, offset == 0 ? 1 : 0);
  }
  EXPECT_TRUE(db::query_scim_groups(connection, corp_.id, {}, -5, -1).value().rows.empty());
  // A read of one group sees only the provider's.
  EXPECT_TRUE(logic::read_scim_group(connection, corp_.id, ops, true).value().has_value());
  EXPECT_FALSE(logic::read_scim_group(connection, provider("other").id, ops, true).value());
}

}  // namespace
}  // namespace quorvel::testing::scim_group_query_test
