// The context store on the pool: reads with entries by value, key filters that match literally,
// the two kinds of paging, and writes that each land whole or not at all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "database/targeting/context.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::context_store_test {
namespace {

using db::ContextRow;

// In the order listed.
std::vector<std::string> keys_of(const std::vector<ContextRow>& contexts) {
  // Order and repeats are kept as the store returned them, so a comparison with a literal list
  // checks the sorting as well as the membership.
  std::vector<std::string> keys;
  for (const auto& context : contexts) keys.push_back(context.key);
  return keys;
}

// Ignoring the order, which for these keys is the database's collation's.
std::multiset<std::string> key_set(const std::vector<ContextRow>& contexts) {
  // A multiset keeps repeats: a context listed twice, as a join with its entries could produce,
  // fails the comparison here, while a set would hide it.
  std::multiset<std::string> keys;
  for (const auto& context : contexts) keys.insert(context.key);
  return keys;
}

// The values stay in the order the store gave them. Tests compare the result with sorted literals,
// which is how the by-value order of entries is checked.
std::vector<std::string> values_of(const ContextRow& context) {
  std::vector<std::string> values;
  for (const auto& entry : context.entries) values.push_back(entry.value);
  return values;
}

class ContextStoreTest : public testing::FeatureDatabaseTest {
 protected:
  // key|value,value,... of every context of the team, by key; what a failed write must leave.
  std::string team_state(const Uuid& team) {
    // string_agg over no rows is NULL, so both levels need their COALESCE: without the inner one a
    // context with no entries would drop out of the text. Context "beta" with bob and alice plus
    // an empty "staff" reads "beta|alice,bob;staff|", and a team without contexts reads as the
    // empty text.
    return scalar(
        "SELECT COALESCE(string_agg(c.key || '|' || COALESCE((SELECT string_agg(value, ',' "
        "ORDER BY value) FROM context_entries WHERE context_id = c.id), ''), ';' ORDER BY c.key), "
        "'') FROM contexts c WHERE c.team_id = $1",
        team);
  }

  // These initialisers run in the order written, after the base class constructor and before
  // SetUp, so the database and pool_ have to be usable by then. The second team holds rows that
  // must not show up in the first team's results.
  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
  db::ContextRepository store_{pool_};
};

TEST_F(ContextStoreTest, AContextIsReadWithItsEntriesByValue) {
  // The values go in as bob, carol, alice, so neither insertion order nor its reverse could pass
  // for the sorted order expected below.
  const Uuid id = add_context(team_, "beta", {"bob", "carol", "alice"});
  auto context = store_.get_context_by_id(id);
  ASSERT_TRUE(context) << context.error().debug();
  EXPECT_EQ(context->id, id);
  EXPECT_EQ(context->team_id, team_);
  EXPECT_EQ(context->key, "beta");
  EXPECT_EQ(values_of(*context), (std::vector<std::string>{"alice", "bob", "carol"}));
  // Looking the entry up by its value checks that id and value belong to the same row. The query
  // needs no context filter because just one entry in this test is "alice".
  EXPECT_EQ(scalar("SELECT id FROM context_entries WHERE value = 'alice'"),
            context->entries[0].id.to_string());

  // A fresh random id that no row carries. The error has to name that same id, since the whole
  // error is compared and not just its kind.
  const Uuid missing = Uuid::v4();
  auto none = store_.get_context_by_id(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ServiceError::not_found(missing));
}

TEST_F(ContextStoreTest, ListingsFilterByKeyLiterallyAndIgnoringCase) {
  // Each key serves a case below: "xABy" holds the text in the middle and in capitals, "abc" is
  // what "a_c" would match if the underscore were a wildcard, and the other team's "ab-elsewhere"
  // must stay out although it contains "ab".
  add_context(team_, "xABy", {"2", "1"});
  add_context(team_, "ab", {"z"});
  add_context(team_, "abc");
  add_context(team_, "a_c", {"x", "y"});
  add_context(team_, "50%off");
  add_context(team_, "500");
  add_context(other_team_, "ab-elsewhere", {"q"});

  struct Case {
    std::optional<std::string> filter;
    std::multiset<std::string> keys;
  };
  // No filter and an empty filter both mean the whole team. A "%" read as a wildcard would also
  // give these six keys, whereas the case below expects only "50%off".
  const std::multiset<std::string> every = {"500", "50%off", "a_c", "ab", "abc", "xABy"};
  const std::vector<Case> cases = {
      {std::nullopt, every},
      {"", every},
      {"ab", {"ab", "abc", "xABy"}},
      {"AB", {"ab", "abc", "xABy"}},
      {"a_c", {"a_c"}},  // not "abc": the underscore is itself
      {"%", {"50%off"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    // The placeholder lets a failure message tell an absent filter from an empty one.
    SCOPED_TRACE(c.filter.value_or("<none>"));
    auto all = store_.get_contexts(team_, c.filter);
    ASSERT_TRUE(all) << all.error().debug();
    EXPECT_EQ(key_set(*all), c.keys);
    // Offset 0 and a limit of 200 take in the six contexts at once, so the page must equal the
    // plain listing. That ties the two queries to one order without this test having to know the
    // collation.
    auto page = store_.get_contexts_with_offset(team_, c.filter, 0, 200);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(keys_of(page->contexts), keys_of(*all));  // the same order
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.keys.size()));
  }

  // Every listed context carries its own entries.
  const std::map<std::string, std::vector<std::string>> entries = {
      {"ab", {"z"}}, {"abc", {}}, {"xABy", {"1", "2"}}};
  // The three contexts have one, no and two entries, so entries attached to the wrong context
  // would show. The lookup with at() throws on a key outside the map, which fails the test if an
  // unexpected context is listed.
  auto listed = store_.get_contexts(team_, "ab");
  ASSERT_TRUE(listed);
  for (const auto& context : *listed) {
    EXPECT_EQ(values_of(context), entries.at(context.key)) << context.key;
  }

  // Reading for an unknown team is no error and gives an empty list, unlike creation, which
  // answers not_found for a missing team.
  auto unknown_team = store_.get_contexts(Uuid::v4(), std::nullopt);
  ASSERT_TRUE(unknown_team);
  EXPECT_TRUE(unknown_team->empty());
}

TEST_F(ContextStoreTest, PagesByNumberAndByOffset) {
  // The two-digit padding makes text order equal to number order. Without it "key-10" would sort
  // before "key-2", and the expected first and last keys would be wrong.
  for (int i = 1; i <= 25; ++i) add_context(team_, fmt::format("key-{:02}", i), {"v"});

  struct Case {
    std::int32_t page;
    std::int32_t size;
    std::vector<std::string> first_and_last;  // empty: an empty page
  };
  // A page skips (page - 1) * size contexts. Page 3 of size 10 skips 20 and finds the remaining
  // five, page 2 of size 24 skips 24 and finds just key-25, and page 4 of size 10 skips 30, more
  // than there are.
  const std::vector<Case> by_number = {
      {1, 10, {"key-01", "key-10"}},
      {3, 10, {"key-21", "key-25"}},
      {4, 10, {}},  // beyond the last
      {1, 0, {}},   // the total only
      {2, 24, {"key-25", "key-25"}},
  };
  for (const auto& c : by_number) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.size));
    auto page = store_.get_contexts_paginated(team_, std::nullopt, c.page, c.size);
    ASSERT_TRUE(page) << page.error().debug();
    // The total stays 25 even where the page is empty, so it cannot be taken from the rows of the
    // page itself.
    EXPECT_EQ(page->total, 25);
    // The empty case must leave the loop body here, because front() and back() on an empty vector
    // are undefined.
    if (c.first_and_last.empty()) {
      EXPECT_TRUE(page->contexts.empty());
      continue;
    }
    ASSERT_FALSE(page->contexts.empty());
    EXPECT_EQ(page->contexts.front().key, c.first_and_last[0]);
    EXPECT_EQ(page->contexts.back().key, c.first_and_last[1]);
    EXPECT_EQ(values_of(page->contexts.back()), std::vector<std::string>{"v"});
  }
  // A page before the first, or a negative size, never reaches the database as an offset.
  for (const auto& [page, size, message] :
       std::vector<std::tuple<std::int32_t, std::int32_t, std::string>>{
           {0, 10, "Page number must be at least 1"},
           {-2147483647 - 1, 10, "Page number must be at least 1"},
           {1, -1, "Page size must not be negative"}}) {
    // Page 0 of size 10 would otherwise give the offset -10. For the smallest 32-bit number even
    // the step page - 1 would overflow, so the check has to come before the arithmetic.
    auto refused = store_.get_contexts_paginated(team_, std::nullopt, page, size);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ServiceError::invalid_input(message));
  }
  // The last page of the 32-bit range is computed without overflow.
  auto far = store_.get_contexts_paginated(team_, std::nullopt, 2147483647, 2147483647);
  // The offset is 2147483646 * 2147483647, about 4.6e18. That is far outside 32 bits but below the
  // signed 64-bit limit of about 9.2e18, so the query runs and simply finds nothing there.
  ASSERT_TRUE(far) << far.error().debug();
  EXPECT_TRUE(far->contexts.empty());

  // Paging by offset corrects its input where paging by number refuses it: offset -5 becomes 0 and
  // limit 0 becomes 1, which leaves just the first key.
  auto clamped = store_.get_contexts_with_offset(team_, std::nullopt, -5, 0);
  ASSERT_TRUE(clamped) << clamped.error().debug();
  EXPECT_EQ(keys_of(clamped->contexts), std::vector<std::string>{"key-01"});
  // The filter matches key-20 to key-25. Offset 3 skips 20, 21 and 22, and the total still counts
  // the six matches, not the three returned.
  auto tail = store_.get_contexts_with_offset(team_, "key-2", 3, 50);
  ASSERT_TRUE(tail);
  EXPECT_EQ(keys_of(tail->contexts), (std::vector<std::string>{"key-23", "key-24", "key-25"}));
  EXPECT_EQ(tail->total, 6);
}

TEST_F(ContextStoreTest, CreationStoresTheKeyAsGivenAndEveryValueWithANewId) {
  // A flag whose condition names the new key reads its values from now on.
  const Uuid stage = add_stage(add_feature(team_, "checkout"), add_environment(team_, "prod"), 0);
  // The condition's value is JSON text, so the quotes are part of it. It names the key with its
  // blanks: if the store trimmed the key, this flag would no longer count as affected.
  add_condition(add_rule_group(add_criterion(stage, 0)), "user", "IN", R"(" k ")", 0);

  auto creation = store_.create_context(team_, " k ", std::vector<std::string>{"b", "a"});
  ASSERT_TRUE(creation) << creation.error().debug();
  const ContextRow& created = creation->created;
  EXPECT_EQ(created.key, " k ");
  EXPECT_EQ(created.team_id, team_);
  EXPECT_EQ(values_of(created), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(created.entries[0].id, created.entries[1].id);
  // The answer of the creation is compared with a fresh read, entry ids included, so it must
  // describe the rows as they were stored.
  EXPECT_EQ(*store_.get_context_by_id(created.id), created);
  EXPECT_EQ(creation->affected_features.size(), 1u);

  // A context may have no entries. No condition names the key "none", so no flag is affected, in
  // contrast to the creation above.
  auto empty = store_.create_context(team_, "none", std::vector<std::string>{});
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->created.entries.empty());
  EXPECT_TRUE(empty->affected_features.empty());

  // The key is the team's own: another team, or another letter case, is free.
  EXPECT_TRUE(store_.create_context(other_team_, " k ", std::vector<std::string>{}));
  EXPECT_TRUE(store_.create_context(team_, " K ", std::vector<std::string>{}));
}

TEST_F(ContextStoreTest, ARefusedCreationWritesNothing) {
  add_context(team_, "beta", {"alice"});
  // The snapshot is taken before the first refusal and compared once at the end, so a trace left
  // by any of the attempts below would show.
  const std::string before = team_state(team_);
  const Uuid no_team = Uuid::v4();

  auto taken = store_.create_context(team_, "beta", std::vector<std::string>{"x"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), ServiceError::already_exists("Context key already exists for team"));

  // The missing team is answered with its id as not_found, not as a plain database error, so a
  // caller can tell it from the failures further down.
  auto missing_team = store_.create_context(no_team, "beta", std::vector<std::string>{"x"});
  ASSERT_FALSE(missing_team);
  EXPECT_EQ(missing_team.error(), ServiceError::not_found(no_team));

  // What the service refuses earlier, the tables refuse here, after the context row was
  // written: the row goes with the rest.
  auto repeated = store_.create_context(team_, "gamma", std::vector<std::string>{"x", "x"});
  // A repeated value gives the general "record" message, not the one about the key. This shows
  // that the key was accepted and the failure came from the entries.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), ServiceError::already_exists("record"));
  auto blank = store_.create_context(team_, "gamma", std::vector<std::string>{"x", ""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), ErrorKind::DatabaseError);
  // The parentheses matter: they make 101 letters k, while braces would make a string of the two
  // characters 101 and 'k'.
  auto long_key = store_.create_context(team_, std::string(101, 'k'), std::vector<std::string>{});
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().kind(), ErrorKind::DatabaseError);

  EXPECT_EQ(team_state(team_), before);
  // team_state looks at one team only. Counting the whole table also catches a context written
  // under the team that does not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM contexts"), 1);
}

TEST_F(ContextStoreTest, UpdatesChangeKeyAndEntriesTogetherOrNotAtAll) {
  const Uuid id = add_context(team_, "beta", {"alice", "bob"});
  // "staff" is there to be the taken key of the refused rename. The link below gives the context a
  // flag that each answer about affected flags can report.
  add_context(team_, "staff");
  Uuid stage = add_stage(add_feature(team_, "checkout"), add_environment(team_, "prod"), 0);
  link_context(stage, id);
  // A copy of the context with its entry ids, taken before any update. Later steps compare against
  // it to tell kept entry rows from replaced ones.
  const ContextRow stored = *store_.get_context_by_id(id);

  // Nothing asked: the same context, the same entry rows, no key check.
  auto same = store_.update_context(id, std::nullopt, std::nullopt);
  ASSERT_TRUE(same) << same.error().debug();
  EXPECT_EQ(same->before, stored);
  EXPECT_EQ(same->after, stored);
  EXPECT_EQ(same->affected_features.size(), 1u);
  // Sending the context's present key must succeed, so the uniqueness check may not count the
  // context as a clash with itself.
  EXPECT_TRUE(store_.update_context(id, "beta", std::nullopt));

  // Refusals leave everything as it was.
  const std::string before = team_state(team_);
  auto taken = store_.update_context(id, "staff", std::vector<std::string>{"zed"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), ServiceError::already_exists("Context key already exists for team"));
  // The new key is free and "carol" is valid, and only the blank value fails. The rename and any
  // entry already written have to be undone with it.
  auto blank = store_.update_context(id, "renamed", std::vector<std::string>{"carol", ""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), ErrorKind::DatabaseError);
  const Uuid missing = Uuid::v4();
  auto none = store_.update_context(missing, "x", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ServiceError::not_found(missing));
  EXPECT_EQ(team_state(team_), before);

  // The same values again: every entry is a new row.
  auto again = store_.update_context(id, std::nullopt, std::vector<std::string>{"bob", "alice"});
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(values_of(again->after), (std::vector<std::string>{"alice", "bob"}));
  // Entries are sorted by value on both sides, so index 0 is alice and index 1 is bob in each. The
  // ids compared therefore belong to the same value.
  EXPECT_NE(again->after.entries[0].id, stored.entries[0].id);
  EXPECT_NE(again->after.entries[1].id, stored.entries[1].id);

  // An empty list asks for the entries to be removed, while nullopt leaves them alone. Code that
  // treats the two alike would either lose entries on a plain rename or never clear them.
  auto cleared = store_.update_context(id, "beta-users", std::vector<std::string>{});
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_EQ(cleared->before.key, "beta");
  EXPECT_EQ(cleared->after.key, "beta-users");
  EXPECT_TRUE(cleared->after.entries.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_entries WHERE context_id = $1", id), 0);
}

TEST_F(ContextStoreTest, DeletionRemovesEntriesAndLinksAndNamesTheFlagsThatUsedIt) {
  const Uuid id = add_context(team_, "beta", {"alice", "bob"});
  const Uuid kept = add_context(team_, "staff", {"carol"});
  const Uuid flag = add_feature(team_, "checkout");
  const Uuid stage = add_stage(flag, add_environment(team_, "prod"), 0);
  link_context(stage, id);
  // Both contexts hang on the same stage. Deleting one must remove its own link and leave the
  // other, hence the single link row expected below.
  link_context(stage, kept);

  auto removed = store_.delete_context(id);
  ASSERT_TRUE(removed) << removed.error().debug();
  EXPECT_EQ(removed->removed.key, "beta");
  // The link is this flag's only tie to the context, so the flag must be looked up before the link
  // rows are gone.
  EXPECT_EQ(removed->affected_features, std::vector<Uuid>{flag});
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_entries WHERE context_id = $1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_contexts"), 1);
  EXPECT_EQ(team_state(team_), "staff|carol");

  // Deleting twice is not silently accepted: the second call reports the id as not found and
  // changes nothing.
  auto again = store_.delete_context(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ServiceError::not_found(id));
  EXPECT_EQ(team_state(team_), "staff|carol");
}

}  // namespace
}  // namespace quorvel::context_store_test
