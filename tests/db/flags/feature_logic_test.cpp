// The feature service's reads: how each refuses identifier texts before reading, what reaches
// the store, the conversion of what comes back, copies made by rebind, actor display names and
// the announcement of a changed flag.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "db/feature_logic_fixture.hpp"
#include "logic/delivery/feature_updates.hpp"
#include "logic/flags/feature.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_logic_test {
namespace {

using logic::FeatureLogic;
using logic::FeatureResponse;

// Keeps the order of the answer, so the comparisons below check the sort order too.
std::vector<std::string> response_keys(const std::vector<FeatureResponse>& features) {
  std::vector<std::string> keys;
  for (const auto& feature : features) keys.push_back(feature.key);
  return keys;
}

// The base fixture supplies `service_`, the store `features_` it can be compared with, and the
// `updates_` channel. Rows are written straight to the database, so the tests exercise the
// service's reads alone.
class FeatureLogicTest : public testing::FeatureLogicDatabaseTest {
 protected:
  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
};

TEST_F(FeatureLogicTest, GetFeatureConvertsTheStoredFlag) {
  // Stage and type differ from what `add_feature` gives by default, so a conversion that dropped
  // either one would show.
  const Uuid flag = add_feature(team_, "checkout", "deprecated", "Contextual");
  const Uuid parent = add_feature(team_, "payments-v2");
  add_dependency(flag, parent);

  auto feature = service_->get_feature(flag.to_string());
  ASSERT_TRUE(feature) << feature.error().debug();
  EXPECT_EQ(feature->id, flag.to_string());
  EXPECT_EQ(feature->key, "checkout");
  EXPECT_EQ(feature->feature_type, db::FeatureType::Contextual);
  // The service answers with an enum value, where the store's own record keeps the stage as text.
  EXPECT_EQ(feature->lifecycle_stage, db::LifecycleStage::Deprecated);
  EXPECT_EQ(feature->team_id, team_.to_string());
  // Each edge is reduced to the id of the flag it points at, written as text.
  EXPECT_EQ(feature->dependencies, std::vector<std::string>{parent.to_string()});
  // Any UUID form the parser reads names the flag.
  auto upper = service_->get_feature(text::to_upper_ascii(flag.to_string()));
  ASSERT_TRUE(upper);
  // The id is written anew from the parsed value, so the answer has the usual lower-case form and
  // does not echo the caller's spelling.
  EXPECT_EQ(upper->id, flag.to_string());
}

TEST_F(FeatureLogicTest, IdTextsAreRefusedBeforeAnythingIsRead) {
  auto bad_flag = service_->get_feature("abc");
  ASSERT_FALSE(bad_flag);
  EXPECT_EQ(bad_flag.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(bad_flag.error().text(), "Invalid ID");

  // Well formed but unknown: this has to reach the store and answer NotFound, which callers can
  // tell apart from the InvalidInput of a malformed text.
  const Uuid missing = Uuid::v4();
  auto absent = service_->get_feature(missing.to_string());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::NotFound);

  // The team listings answer with the parser's own sentence, the dashboard reads with one text.
  auto listing = service_->list_team_features_filtered("abc", {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), ErrorKind::InvalidInput);
  // The sentence comes from the UUID parser, and its final 3 is the length of "abc". A change in
  // the parser's wording breaks this line.
  EXPECT_EQ(listing.error().text(), "invalid length: expected length 32 for simple format, found 3");
  auto by_key = service_->find_features_by_key("zz", "checkout");
  ASSERT_FALSE(by_key);
  // Checks only that the dashboard's fixed text is not used here, without pinning the parser's
  // sentence for "zz".
  EXPECT_NE(by_key.error().text(), "Invalid UUID format");

  auto counted = service_->count_features("abc");
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().text(), "Invalid UUID format");
  // Both calls run before the first pass of the loop, and they must return the same type for the
  // braced list to compile.
  for (auto outcome : {service_->list_pending_approval_features("abc", 1, 10),
                       service_->list_active_kill_switches_paged("abc", 0, 10)}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "Invalid UUID format");
  }
  auto metrics = service_->rollout_metrics("abc");
  ASSERT_FALSE(metrics);
  EXPECT_EQ(metrics.error().text(), "Invalid UUID format");
}

TEST_F(FeatureLogicTest, ListingsPassTheirFiltersAndIncludeArchivedWhereTheySay) {
  add_feature(team_, "b-live");
  add_feature(team_, "a-archived", "archived");
  add_feature(team_, "c-old", "deprecated");
  // Same key as a flag of `team_`: any listing that lost its team condition would show "b-live"
  // twice.
  add_feature(other_team_, "b-live");

  // With neither search nor type, the plain listing returns every stage, archived included,
  // ordered by key.
  auto all = service_->list_team_features(team_.to_string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error().debug();
  EXPECT_EQ(response_keys(*all), (std::vector<std::string>{"a-archived", "b-live", "c-old"}));

  auto deprecated = service_->list_team_features_filtered(
      team_.to_string(), {.lifecycle_stage = db::LifecycleStage::Deprecated});
  ASSERT_TRUE(deprecated);
  EXPECT_EQ(response_keys(*deprecated), std::vector<std::string>{"c-old"});

  // Default filters drop the archived flag but keep the deprecated one.
  auto without_archived = service_->list_team_features_filtered(team_.to_string(), {});
  ASSERT_TRUE(without_archived);
  EXPECT_EQ(response_keys(*without_archived), (std::vector<std::string>{"b-live", "c-old"}));

  // The lookup ignores letter case but stays in the team, so one "b-live" comes back and not two.
  auto by_key = service_->find_features_by_key(team_.to_string(), "B-LIVE");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(response_keys(*by_key), std::vector<std::string>{"b-live"});
}

TEST_F(FeatureLogicTest, PagesCarryTheTotalAndRefuseValuesBeyondTheStoresRange) {
  for (const auto* key : {"a", "b", "c", "d", "e"}) add_feature(team_, key);

  // The last two arguments are page number and page size: page 2 of size 2 skips "a" and "b".
  auto second = service_->list_team_features_by_page(team_.to_string(), std::nullopt,
                                                    std::nullopt, 2, 2);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(response_keys(second->features), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(second->total, 5);

  // Here they are offset and limit. Offset 4 leaves one of the five flags, and the total still
  // counts all of them.
  auto offset = service_->list_team_features_with_offset(team_.to_string(), std::nullopt,
                                                        std::nullopt, 4, 10);
  ASSERT_TRUE(offset);
  EXPECT_EQ(response_keys(offset->features), std::vector<std::string>{"e"});
  EXPECT_EQ(offset->total, 5);

  // Page numbers start at 1. The parameter is unsigned, so 0 is the one value below the range that
  // a caller can pass.
  auto page_zero = service_->list_team_features_by_page(team_.to_string(), std::nullopt,
                                                       std::nullopt, 0, 10);
  ASSERT_FALSE(page_zero);
  EXPECT_EQ(page_zero.error().kind(), ErrorKind::InvalidInput);

  // The service takes an unsigned 64-bit offset, while a signed one ends at 2^63 - 1. Converted
  // without a check, this value would turn into -1, so it has to be refused while it is still
  // unsigned.
  const auto huge_offset = std::numeric_limits<std::uint64_t>::max();
  auto beyond = service_->list_team_features_with_offset(team_.to_string(), std::nullopt,
                                                        std::nullopt, huge_offset, 10);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "Offset is too large");
  // The same limit for page numbers: 4294967295 does not fit a signed 32-bit number, whose largest
  // value is 2147483647.
  auto beyond_page = service_->list_pending_approval_features(
      std::nullopt, std::numeric_limits<std::uint32_t>::max(), 10);
  ASSERT_FALSE(beyond_page);
  EXPECT_EQ(beyond_page.error().text(), "Page number is too large");
}

TEST_F(FeatureLogicTest, CountsOneTeamOrAll) {
  add_feature(team_, "a");
  add_feature(team_, "b", "archived");
  add_feature(other_team_, "c");
  // Archived flags are counted: "a" and the archived "b" make 2. Without a team the count runs
  // over all teams and adds "c".
  EXPECT_EQ(service_->count_features(team_.to_string()).value(), 2);
  EXPECT_EQ(service_->count_features(std::nullopt).value(), 3);
}

TEST_F(FeatureLogicTest, DashboardListsAndSearch) {
  const Uuid environment = add_environment(team_, "prod");
  const Uuid waiting = add_feature(team_, "waiting");
  // The requested deployment on this stage is what puts the flag on the pending list and into the
  // metrics below.
  add_stage(waiting, environment, 0, "DEPLOYMENT_REQUESTED");
  const Uuid killed = add_feature(team_, "killed");
  // The column reads the other way round from its name: false means the kill switch has been
  // thrown.
  run("UPDATE features SET kill_switch_enabled = false, active = false WHERE id = $1", killed);
  add_feature(team_, "quiet");

  // No page number is given, and the answer starts with the first page.
  auto pending = service_->list_pending_approval_features(team_.to_string(), std::nullopt, 5);
  ASSERT_TRUE(pending) << pending.error().debug();
  EXPECT_EQ(response_keys(pending->features), std::vector<std::string>{"waiting"});
  EXPECT_EQ(pending->total, 1);

  // No team is given, so the list covers every team.
  auto kill_switches = service_->list_active_kill_switches_paged(std::nullopt, 0, 10);
  ASSERT_TRUE(kill_switches);
  EXPECT_EQ(response_keys(kill_switches->features), std::vector<std::string>{"killed"});
  EXPECT_FALSE(kill_switches->features[0].kill_switch_enabled);

  auto search = service_->search_team_features_page(team_.to_string(), {}, 2);
  ASSERT_TRUE(search);
  // The limit of 2 cuts the page, while the total still reports all three flags of the team.
  EXPECT_EQ(search->features.size(), 2u);
  EXPECT_EQ(search->total, 3);

  auto metrics = service_->rollout_metrics(team_.to_string());
  ASSERT_TRUE(metrics) << metrics.error().debug();
  EXPECT_EQ(metrics->total_pending_approvals, 1);
}

TEST_F(FeatureLogicTest, RebindReadsTheSameStoreAndOutlivesItsSource) {
  const Uuid flag = add_feature(team_, "checkout");
  // Declared outside the block so that it lives on after `source` is destroyed at the closing
  // brace.
  std::unique_ptr<FeatureLogic> copy;
  {
    auto source = make_feature_logic();
    copy = source->rebind();
  }
  // Reads through the copy once its source is gone. A copy that merely pointed back into the
  // source would use a destroyed object here.
  auto feature = copy->get_feature(flag.to_string());
  ASSERT_TRUE(feature) << feature.error().debug();
  EXPECT_EQ(feature->key, "checkout");
}

TEST_F(FeatureLogicTest, ActorDisplayNames) {
  const Uuid named = add_user("ada");  // first name A, last name B
  // The surrounding spaces are stored on purpose, to show that this name is trimmed when it is
  // used as a fallback.
  const Uuid blank = add_user("  grace  ");
  run("UPDATE users SET first_name = ' ', last_name = '' WHERE id = $1", blank);
  const Uuid first_only = add_user("linus");
  run("UPDATE users SET first_name = 'Linus', last_name = '' WHERE id = $1", first_only);

  using logic::resolve_actor_display_name;
  // A name handed in by the caller wins over the stored "A B", and is trimmed first.
  EXPECT_EQ(resolve_actor_display_name("  Ada L ", named, *service_), "Ada L");
  // A blank name counts as none given, so the stored first and last names are joined.
  EXPECT_EQ(resolve_actor_display_name("  ", named, *service_), "A B");
  // First and last names are blank as well, so the name given to `add_user` is used, trimmed to
  // "grace".
  EXPECT_EQ(resolve_actor_display_name(std::nullopt, blank, *service_), "grace");
  // An empty last name leaves no trailing space behind.
  EXPECT_EQ(resolve_actor_display_name(std::nullopt, first_only, *service_), "Linus");
  // An unknown user gives no name instead of an error, the same answer as having no user id at
  // all.
  EXPECT_EQ(resolve_actor_display_name(std::nullopt, Uuid::v4(), *service_), std::nullopt);
  EXPECT_EQ(resolve_actor_display_name(std::nullopt, std::nullopt, *service_), std::nullopt);
}

TEST_F(FeatureLogicTest, SendFeatureUpdateAnnouncesTheFlag) {
  // Subscribes before anything is sent, so that the announcement finds a receiver.
  auto receiver = updates_.subscribe();
  const Uuid flag = add_feature(team_, "checkout");
  logic::send_feature_update(features_, updates_.sender(), features_.get_feature(flag).value());
  // Read directly after the send, with no waiting: the update must already have arrived when
  // `send_feature_update` returns.
  auto received = receiver.try_recv();
  // ASSERT, because `std::get` below throws when the variant holds something other than an update.
  ASSERT_TRUE(std::holds_alternative<cindral::FeatureUpdate>(received));
  const auto& update = std::get<cindral::FeatureUpdate>(received);
  EXPECT_EQ(update.action(), 0);
  EXPECT_EQ(update.feature().id(), flag.to_string());
  EXPECT_EQ(update.feature().key(), "checkout");
  // The message id is not known in advance, so only its form as a UUID is checked.
  EXPECT_TRUE(Uuid::parse(update.message_id()));
  // The key travels inside the feature; the update's own `feature_key` stays empty in this
  // announcement.
  EXPECT_TRUE(update.feature_key().empty());
}

}  // namespace
}  // namespace quorvel::feature_logic_test
