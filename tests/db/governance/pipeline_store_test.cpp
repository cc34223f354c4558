// The pipeline store against PostgreSQL: reads with and without stages, the order of lists and
// of stages, the paging bounds, literal name filters, the name rule of an insert (also between
// two inserts at once), changes under a row lock, deletion, and the schema's refusal of a stage
// on another team's environment leaving nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "database/governance/pipeline.hpp"
#include "db/feature_fixture.hpp"

namespace quorvel::pipeline_store_test {
namespace {

using namespace std::chrono_literals;

// Each test starts with one team that owns three environments, plus a store on the base fixture's
// pool. Several tests count whole tables, such as all rows of pipelines, so they hold only if a
// test begins without pipelines left over from another.
class PipelineStoreTest : public testing::FeatureDatabaseTest {
 protected:
  // The id is made here rather than by the database, so a test can name a stage as another's
  // parent, or look for it later, before anything is stored. No pipeline id is set; the first test
  // checks that a stage reads back with the id of the pipeline it was inserted with.
  static db::PipelineStageRow stage_row(const Uuid& environment, std::int32_t order_index,
                                        std::optional<Uuid> parent = std::nullopt) {
    return db::PipelineStageRow{.id = Uuid::v4(),
                                .environment_id = environment,
                                .order_index = order_index,
                                .position = "pos-" + std::to_string(order_index),
                                .parent_stage_id = parent};
  }

  // For setup that has to succeed. It returns a value, so it cannot use ASSERT, which returns
  // void; a failure is recorded and the test runs on with a default Uuid. The error is read only
  // when the expectation fails, because gtest evaluates the streamed message in that branch alone.
  Uuid insert(const std::string& name, std::vector<db::PipelineStageRow> stages = {},
              std::optional<Uuid> team = std::nullopt) {
    auto id = store_.insert_pipeline(db::NewPipeline{
        .name = name, .team_id = team.value_or(team_), .stages = std::move(stages)});
    EXPECT_TRUE(id.has_value()) << name << ": " << id.error().debug();
    return id.value_or(Uuid());
  }

  // Keeps the order of the result, so comparing with a literal list checks the sorting as well as
  // the contents.
  static std::vector<std::string> names(const std::vector<db::Pipeline>& pipelines) {
    std::vector<std::string> out;
    for (const auto& pipeline : pipelines) out.push_back(pipeline.name);
    return out;
  }

  static std::vector<std::int32_t> order_indexes(const db::Pipeline& pipeline) {
    std::vector<std::int32_t> out;
    for (const auto& stage : pipeline.stages) out.push_back(stage.order_index);
    return out;
  }

  // Members are initialised in the order they are declared: the team has to stay above the
  // environments, which are created with its id.
  Uuid team_ = add_team("pipeliners");
  Uuid dev_ = add_environment(team_, "dev");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid prod_ = add_environment(team_, "prod");
  db::PipelineRepository store_{pool_};
};

TEST_F(PipelineStoreTest, ReadsAPipelineWithItsStagesOrWithNone) {
  const auto root = stage_row(dev_, 0);
  const auto child = stage_row(staging_, 1, root.id);
  // The child comes first: one statement writes both, so the parent need not precede it.
  const Uuid id = insert("Release train", {child, root});
  const Uuid bare = insert("No stages yet");

  auto pipeline = store_.get_pipeline(id);
  ASSERT_TRUE(pipeline) << pipeline.error().debug();
  EXPECT_EQ(pipeline->name, "Release train");
  EXPECT_TRUE(pipeline->active);
  EXPECT_EQ(pipeline->team_id, team_);
  ASSERT_EQ(pipeline->stages.size(), 2u);
  // Stages are told apart by id and not by index, so this test demands no particular order of them
  // from get_pipeline.
  for (const auto& stage : pipeline->stages) {
    EXPECT_EQ(stage.pipeline_id, id);
    if (stage.id == child.id) {
      EXPECT_EQ(stage.parent_stage_id, root.id);
      EXPECT_EQ(stage.environment_id, staging_);
      EXPECT_EQ(stage.position, "pos-1");
    } else {
      EXPECT_EQ(stage.id, root.id);
      EXPECT_EQ(stage.parent_stage_id, std::nullopt);
    }
  }

  // A pipeline without stages has to come back as a found row with an empty list. A read that
  // depended on matching stage rows would report it as missing.
  auto empty = store_.get_pipeline(bare);
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->stages.empty());

  const Uuid unknown = Uuid::v4();
  auto missing = store_.get_pipeline(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ServiceError::not_found(unknown));
}

TEST_F(PipelineStoreTest, ListsAndPagesFollowTheBytesOfTheNames) {
  // Whatever order the column's collation would give (here letters before case).
  run(R"(ALTER TABLE pipelines ALTER COLUMN name TYPE VARCHAR(100) COLLATE "en-US-x-icu")");
  // The stages go in as 2, 0, 1, so the 0, 1, 2 expected at the end can't come from insertion
  // order.
  insert("alpha stage", {stage_row(prod_, 2), stage_row(dev_, 0), stage_row(staging_, 1)});
  insert("Zeta stage");
  insert("alpha");
  insert("Beta rollout");
  // In bytes the capitals come first: B is 0x42, Z is 0x5A and a is 0x61. "alpha" precedes "alpha
  // stage" because it is a prefix of it. The collation set above would put both alpha names ahead
  // of "Beta rollout".
  const std::vector<std::string> byte_order = {"Beta rollout", "Zeta stage", "alpha",
                                               "alpha stage"};

  auto listed = store_.list_team_pipelines(team_, {});
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_EQ(names(*listed), byte_order);

  // Each page is cut in the order it is shown in: no page repeats or skips a pipeline.
  std::vector<std::string> paged;
  // Four names at two a page: page 1 should hold "Beta rollout" and "Zeta stage", page 2 the two
  // alpha names. The total stays 4 on both, since it counts matches and not the rows of the page.
  for (std::int32_t page = 1; page <= 2; ++page) {
    auto slice = store_.list_pipelines_paged(team_, {}, page, 2);
    ASSERT_TRUE(slice) << slice.error().debug();
    EXPECT_EQ(slice->total, 4);
    for (const auto& name : names(slice->pipelines)) paged.push_back(name);
  }
  EXPECT_EQ(paged, byte_order);

  // Pages give the stages by order index.
  auto last = store_.list_pipelines_filtered(team_, {}, 3, 1);
  ASSERT_TRUE(last) << last.error().debug();
  ASSERT_EQ(last->pipelines.size(), 1u);
  EXPECT_EQ(order_indexes(last->pipelines[0]), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(PipelineStoreTest, PagingBoundsAreCheckedAndComputedInSixtyFourBits) {
  for (const auto* name : {"pipeline one", "pipeline two", "pipeline three"}) insert(name);
  // With page and size both at this maximum, the offset (page - 1) * size is about 4.6e18. That
  // fits a signed 64-bit integer but is far beyond 32 bits.
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    std::int32_t page;
    std::int32_t per_page;
    std::size_t listed;
    std::int64_t total;
  };
  // Page 2 of size 2 starts at offset 2 and so lists one of the three. A size of zero or less
  // lists nothing yet still reports the total of 3, whereas a page past the end reports 0.
  for (const auto& c : std::vector<Case>{{"first page", 1, 20, 3, 3},
                                         {"second page of two", 2, 2, 1, 3},
                                         {"page size 0 only counts", 1, 0, 0, 3},
                                         {"negative page size only counts", 3, -4, 0, 3},
                                         // A page past the end has no row to carry the count.
                                         {"far page, no overflow", kMax, kMax, 0, 0},
                                         {"past the end", 5, 2, 0, 0}}) {
    auto page = store_.list_pipelines_paged(team_, {}, c.page, c.per_page);
    ASSERT_TRUE(page) << c.what << ": " << page.error().debug();
    EXPECT_EQ(page->pipelines.size(), c.listed) << c.what;
    EXPECT_EQ(page->total, c.total) << c.what;
  }
  // Zero and negative page numbers are refused with an error, unlike page sizes below 1, which are
  // accepted. The smallest value is included because subtracting 1 from it would overflow in 32
  // bits.
  for (const std::int32_t page : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    auto refused = store_.list_pipelines_paged(team_, {}, page, 10);
    ASSERT_FALSE(refused) << page;
    EXPECT_EQ(refused.error(), ServiceError::invalid_input("Page number must be at least 1"));
  }

  struct Window {
    std::int64_t offset;
    std::int64_t limit;
    std::size_t listed;
  };
  // This call adjusts its bounds instead of refusing them. Limits of 0 and -1 still list one row,
  // and an offset of -5 still fills a limit of 2. Offset 1 with limit 100 lists the two rows that
  // remain of three.
  for (const auto& w : std::vector<Window>{{0, 0, 1}, {-5, 2, 2}, {2, -1, 1}, {1, 100, 2}}) {
    auto page = store_.list_pipelines_filtered(team_, {}, w.offset, w.limit);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(page->pipelines.size(), w.listed) << w.offset << "/" << w.limit;
    EXPECT_EQ(page->total, 3);
  }
}

TEST_F(PipelineStoreTest, FiltersMatchNamesLiterallyInAnyCase) {
  insert("100% rollout");
  insert("1000 rollout");
  insert("blue_green");
  insert("blueXgreen");
  // One of the two blue names is made inactive, so that the name filter and the active filter can
  // be seen to narrow the result together.
  run("UPDATE pipelines SET active = false WHERE name = 'blueXgreen'");
  struct Case {
    std::optional<std::string> name;
    std::optional<bool> active;
    std::vector<std::string> expected;
  };
  // Read as LIKE wildcards, "%" and "_" would match all four names, and "0% R" would also find
  // "1000 rollout"; taken literally each finds one. A lone backslash, LIKE's escape character, has
  // to match nothing without causing an error. "blueXgreen" is listed before "blue_green" because
  // X is 0x58 and the underscore 0x5F.
  for (const auto& c : std::vector<Case>{
           {"%", std::nullopt, {"100% rollout"}},
           {"_", std::nullopt, {"blue_green"}},
           {"0% R", std::nullopt, {"100% rollout"}},
           {"BLUE", std::nullopt, {"blueXgreen", "blue_green"}},
           {"blue", false, {"blueXgreen"}},
           {"", true, {"100% rollout", "1000 rollout", "blue_green"}},
           {"\\", std::nullopt, {}},
       }) {
    const db::PipelineFilter filter{.name = c.name, .active = c.active};
    auto listed = store_.list_team_pipelines(team_, filter);
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_EQ(names(*listed), c.expected) << c.name.value_or("<none>");
    // The same filter goes through the paged read, which must agree with the plain list. The limit
    // of 10 exceeds every expected result, so the total equals the number of rows listed.
    auto page = store_.list_pipelines_filtered(team_, filter, 0, 10);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(names(page->pipelines), c.expected) << c.name.value_or("<none>");
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.expected.size()));
  }
}

TEST_F(PipelineStoreTest, AnInsertRefusesANameTheTeamHasInAnyCase) {
  insert("release");
  // An inactive pipeline still holds its name: the clash below is with a row that has been
  // switched off.
  run("UPDATE pipelines SET active = false WHERE name = 'release'");
  auto clash =
      store_.insert_pipeline(db::NewPipeline{.name = "Release", .team_id = team_, .stages = {}});
  ASSERT_FALSE(clash);
  // The message quotes the name as it was requested, "Release", and not the stored "release".
  EXPECT_EQ(clash.error(),
            ServiceError::already_exists("Pipeline with name 'Release' already exists"));

  // A name that merely contains another is free; so is the same name in another team.
  insert("release train");
  const Uuid other = add_team("others");
  insert("Release", {}, other);

  // A new pipeline is active and owns only what it was given.
  const Uuid id = insert("Without stages");
  EXPECT_EQ(scalar("SELECT active FROM pipelines WHERE id = $1", id), "t");
  // Counting the whole table works because no pipeline in this test was given a stage.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipeline_stages"), 0);

  // A team that does not exist is reported as not found under the team's id, rather than as a
  // plain database failure.
  const Uuid no_team = Uuid::v4();
  auto orphan = store_.insert_pipeline(
      db::NewPipeline{.name = "Nobody's own", .team_id = no_team, .stages = {}});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), ServiceError::not_found(no_team));
}

TEST_F(PipelineStoreTest, TwoInsertsOfOneNameAtOnceStoreOne) {
  // This transaction stays open while the second insert runs, so the first name is written but not
  // yet visible to others.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto first = db::insert_pipeline_in(
      *tx, db::NewPipeline{.name = "Checkout", .team_id = team_, .stages = {}});
  ASSERT_TRUE(first) << first.error().debug();
  // The second insert, in another letter case, waits for the first transaction's names.
  auto second = std::async(std::launch::async, [&] {
    return store_.insert_pipeline(
        db::NewPipeline{.name = "CHECKOUT", .team_id = team_, .stages = {}});
  });
  // Still unfinished after 300 ms means that the second insert is blocked. This has to be checked
  // before the commit, which releases it.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tx->commit());
  // Once released, the second insert must see the committed "Checkout" and refuse its own name.
  // Had it checked the names before waiting, it could have stored a duplicate.
  auto outcome = second.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            ServiceError::already_exists("Pipeline with name 'CHECKOUT' already exists"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipelines"), 1);
}

TEST_F(PipelineStoreTest, UpdatesKeepOrReplaceStagesAndMergeUnderALock) {
  const auto root = stage_row(dev_, 0);
  const Uuid id = insert("Main line", {root, stage_row(staging_, 1, root.id)});
  auto before = store_.get_pipeline(id);
  ASSERT_TRUE(before);

  // Nothing given: the stored values, stages and their ids included, stay.
  auto same = store_.update_pipeline(
      db::PipelineUpdate{.id = id, .name = std::nullopt, .active = std::nullopt, .stages = {}});
  ASSERT_TRUE(same) << same.error().debug();
  EXPECT_EQ(*same, *before);

  // Stages given: all of them are replaced, with new ids.
  const auto fresh = stage_row(prod_, 0);
  auto replaced = store_.update_pipeline(db::PipelineUpdate{
      .id = id, .name = "Main line 2", .active = std::nullopt, .stages = {fresh}});
  ASSERT_TRUE(replaced) << replaced.error().debug();
  EXPECT_EQ(replaced->name, "Main line 2");
  ASSERT_EQ(replaced->stages.size(), 1u);
  EXPECT_EQ(replaced->stages[0].id, fresh.id);
  // The old stage rows must be gone from the table, not merely missing from the pipeline that was
  // returned.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipeline_stages WHERE id = $1", root.id), 0);

  // A change that waits for another one's lock merges into what that one wrote.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // Switches the pipeline off but does not commit yet, which keeps the row locked against the
  // rename below.
  ASSERT_TRUE(db::update_pipeline_in(
      *tx, db::PipelineUpdate{.id = id, .name = std::nullopt, .active = false, .stages = {}}));
  auto rename = std::async(std::launch::async, [&] {
    return store_.update_pipeline(
        db::PipelineUpdate{.id = id, .name = "Renamed line", .active = std::nullopt, .stages = {}});
  });
  EXPECT_EQ(rename.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tx->commit());
  auto merged = rename.get();
  ASSERT_TRUE(merged) << merged.error().debug();
  // Both changes survive. If the rename had read the row before it got the lock, it would have
  // written the old active value, true, back over the committed false.
  EXPECT_EQ(merged->name, "Renamed line");
  EXPECT_FALSE(merged->active);

  const Uuid unknown = Uuid::v4();
  auto missing = store_.update_pipeline(db::PipelineUpdate{
      .id = unknown, .name = "Ghost line", .active = std::nullopt, .stages = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ServiceError::not_found(unknown));
}

TEST_F(PipelineStoreTest, DeletionTakesTheStagesAndRefusesAnUnknownId) {
  // Both pipelines have a stage on the same environment, so the deletion has to pick stages by
  // pipeline; the kept line must still have its one stage afterwards.
  const Uuid kept = insert("Kept line", {stage_row(dev_, 0)});
  const Uuid id = insert("Doomed line", {stage_row(dev_, 0), stage_row(prod_, 1)});
  const Uuid unknown = Uuid::v4();
  auto missing = store_.delete_pipeline(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ServiceError::not_found(unknown));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipelines"), 2);

  ASSERT_TRUE(store_.delete_pipeline(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipeline_stages WHERE pipeline_id = $1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipeline_stages WHERE pipeline_id = $1", kept), 1);
  // Deleting twice is an error and not a silent success: the id is now as unknown as one that
  // never existed.
  auto again = store_.delete_pipeline(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ServiceError::not_found(id));
}

TEST_F(PipelineStoreTest, AStageOnAnotherTeamsEnvironmentLeavesNothingBehind) {
  const Uuid foreign = add_environment(add_team("strangers"), "their prod");
  const auto refusal = ServiceError::invalid_input(
      "Stage environments must belong to the same team as the pipeline");
  // An environment of another team and one that does not exist get the same refusal. In both cases
  // the first stage is valid, so one good stage does not let the pipeline through.
  for (const Uuid& environment : {foreign, Uuid::v4()}) {
    auto created = store_.insert_pipeline(
        db::NewPipeline{.name = "Crossing line",
                        .team_id = team_,
                        .stages = {stage_row(dev_, 0), stage_row(environment, 1)}});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), refusal);
  }
  // Neither attempt may leave its pipeline row behind, even though only a stage was at fault.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipelines"), 0);

  const Uuid id = insert("Own line", {stage_row(dev_, 0)});
  auto before = store_.get_pipeline(id);
  ASSERT_TRUE(before);
  // The new name and active flag would be acceptable by themselves; the foreign stage has to sink
  // the whole update.
  auto updated = store_.update_pipeline(db::PipelineUpdate{
      .id = id, .name = "Moved line", .active = false, .stages = {stage_row(foreign, 0)}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), refusal);
  // Comparing the whole pipeline shows that the name, the flag and the original stage with its id
  // are all unchanged, so a refused replacement does not cost the old stages.
  EXPECT_EQ(store_.get_pipeline(id).value(), *before);
}

}  // namespace
}  // namespace quorvel::pipeline_store_test
