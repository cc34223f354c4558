// The pipeline service against PostgreSQL: what it answers for one pipeline and for lists,
// how it reads ids and parent links, the activity record of each change, and that a change
// whose activity record or environment read-back fails leaves nothing stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/governance/pipeline.hpp"
#include "db/feature_fixture.hpp"
#include "logic/governance/pipeline.hpp"

namespace quorvel::pipeline_logic_test {
namespace {

using logic::CreateRelationshipRequest;
using logic::CreateStageRequest;

// Holds one team with three environments and the service under test. The helpers build requests,
// while the tests check the outcome through the service and in the tables.
class PipelineLogicTest : public testing::FeatureDatabaseTest {
 protected:
  // The position text is derived from the order index, so a test can tell whether the two stayed
  // together after storing.
  CreateStageRequest stage(const Uuid& environment, std::int32_t order_index) {
    return CreateStageRequest{.environment_id = environment.to_string(),
                              .order_index = order_index,
                              .position = "step " + std::to_string(order_index)};
  }

  // dev (0) -> staging (1) -> prod (2).
  logic::CreatePipelineRequest chain(const std::string& name) {
    // Links name stages by number, as the stages have no stored id before they are written. The
    // number is both the order index and the place in the list here.
    return logic::CreatePipelineRequest{
        .name = name,
        .stages = {stage(dev_, 0), stage(staging_, 1), stage(prod_, 2)},
        .relationships = {{.source_id = 0, .target_id = 1}, {.source_id = 1, .target_id = 2}}};
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns an empty id, and the calls that follow with it fail too.
  std::string create(const std::string& name) {
    auto id = logic_.create_pipeline(team_.to_string(), chain(name), actor_);
    EXPECT_TRUE(id) << name << ": " << id.error().debug();
    return id.value_or("");
  }

  long activities(const std::string& type) {
    return count("SELECT COUNT(*) FROM activity_log WHERE activity_type = $1", type);
  }

  // The trigger stays for the rest of the test and refuses all activity records, so whatever a
  // test needs stored has to be created before this is called.
  void refuse_activity_writes() {
    run(R"(
      CREATE FUNCTION refuse_activity() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'activity refused'; END $$;
      CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_log
        FOR EACH ROW EXECUTE FUNCTION refuse_activity();)");
  }

  // Members are initialised in the order they are declared: the environments need the team, and
  // the actor needs the user.
  Uuid team_ = add_team("pipeliners");
  Uuid dev_ = add_environment(team_, "dev");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid prod_ = add_environment(team_, "prod");
  Uuid user_ = add_user("lead");
  std::optional<logic::ActingUser> actor_ = logic::ActingUser{.id = user_, .username = "lead"};
  // The service takes over the pipeline repository, and both repositories work on the same pool as
  // the fixture's own queries.
  logic::PipelineLogic logic_{std::make_unique<db::PipelineRepository>(pool_),
                              db::ActivityLogRepository(pool_)};
};

// Checks the answer for a complete chain first, then breaks one parent link in the table to see
// how the answer copes.
TEST_F(PipelineLogicTest, AnswersStagesWithEnvironmentsAndParentLinks) {
  const std::string id = create("Main line");
  auto pipeline = logic_.get_pipeline(id);
  ASSERT_TRUE(pipeline) << pipeline.error().debug();
  EXPECT_EQ(pipeline->id, id);
  EXPECT_EQ(pipeline->team_id, team_.to_string());
  EXPECT_TRUE(pipeline->active);
  ASSERT_EQ(pipeline->stages.size(), 3u);
  // Checks each stage against its own order index, so the test does not depend on the order in
  // which the stages come back.
  for (const auto& stage : pipeline->stages) {
    EXPECT_EQ(stage.position, "step " + std::to_string(stage.order_index));
    EXPECT_EQ(stage.environment.team_id, team_.to_string());
  }
  auto relationships = pipeline->relationships;
  // The order of the links is not relied upon. A stage has at most one parent, so sorting by
  // target gives a unique order.
  std::ranges::sort(relationships, {}, &logic::PipelineRelationshipResponse::target_id);
  EXPECT_EQ(relationships, (std::vector<logic::PipelineRelationshipResponse>{{0, 1}, {1, 2}}));

  // A parent outside the pipeline's stages gives no link.
  ASSERT_TRUE(logic_.create_pipeline(
      team_.to_string(), {.name = "Side line", .stages = {stage(dev_, 0)}, .relationships = {}},
      actor_));
  // Moves the parent of the last stage to a stage of the other pipeline, which the service itself
  // is not asked to do. The link 1 to 2 is lost and 0 to 1 remains.
  run("UPDATE pipeline_stages SET parent_stage_id = (SELECT s.id FROM pipeline_stages s JOIN "
      "pipelines p ON p.id = s.pipeline_id WHERE p.name = 'Side line') "
      "WHERE pipeline_id = $1 AND order_index = 2",
      Uuid::parse(id).value());
  auto unlinked = logic_.get_pipeline(id);
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->relationships.size(), 1u);

  auto bad = logic_.get_pipeline("not-a-uuid");
  ASSERT_FALSE(bad);
  // Text that is no UUID is bad input, not a pipeline that was not found.
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
}

// Asks two list calls the same question, since both have to treat the includes alike.
TEST_F(PipelineLogicTest, ListsCarryStagesOnlyWhenAsked) {
  create("Main line");
  create("Other line");
  struct Case {
    std::vector<std::string> includes;
    bool stages;
  };
  // The word must match exactly: "Stages" with a capital does not count, and an unknown word
  // beside "stages" is ignored.
  for (const auto& c :
       std::vector<Case>{{{}, false}, {{"Stages"}, false}, {{"x", "stages"}, true}}) {
    auto listed = logic_.list_team_pipelines(team_.to_string(), {}, c.includes);
    ASSERT_TRUE(listed) << listed.error().debug();
    ASSERT_EQ(listed->size(), 2u);
    // The numbers are an offset and a limit: skipping 1 of 2 pipelines leaves one item, while the
    // total still counts both.
    auto page = logic_.list_pipelines_filtered(team_.to_string(), {}, c.includes, 1, 5);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(page->total, 2);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].name, "Other line");
    for (const auto& pipeline : *listed) {
      // Stages and links come or go together: three and two for the chain, or none of either.
      EXPECT_EQ(pipeline.stages.size(), c.stages ? 3u : 0u);
      EXPECT_EQ(pipeline.relationships.size(), c.stages ? 2u : 0u);
    }
    EXPECT_EQ(page->items[0].stages.size(), c.stages ? 3u : 0u);
  }
  // This call takes a page number, not an offset, and page 0 is refused.
  auto refused = logic_.list_pipelines_paged(team_.to_string(), {}, {"stages"}, 0, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
}

// Each request has one fault in an otherwise valid chain. The empty table at the end shows that
// nothing was written before the fault was found.
TEST_F(PipelineLogicTest, ReadsIdsAndLinksBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::string team;
    logic::CreatePipelineRequest request;
    std::string message;
  };
  auto bad_environment = chain("Bad env");
  // A name where an id is expected, and on the second stage, so checking the first one alone would
  // not find it.
  bad_environment.stages[1].environment_id = "staging";
  auto circle = chain("Circle");
  // Stages 1 and 2 are each other's parent. Each has only one parent, so counting parents would
  // not reveal the circle.
  circle.relationships = {{.source_id = 1, .target_id = 2}, {.source_id = 2, .target_id = 1}};
  auto self = chain("Self");
  // Stage 1 is its own parent, the shortest possible circle, next to a link that is fine.
  self.relationships = {{.source_id = 1, .target_id = 1}, {.source_id = 0, .target_id = 2}};
  // Links naming no stage, or a second parent for one stage, would store another pipeline
  // than the one sent.
  auto loose = chain("Loose links");
  // There is no stage 7; the second link is valid.
  loose.relationships = {{.source_id = 7, .target_id = 1}, {.source_id = 0, .target_id = 2}};
  auto two_parents = chain("Two parents");
  // Stage 2 is given both 0 and 1 as parent. A stage row has room for one, so one of the links
  // would be lost.
  two_parents.relationships = {{.source_id = 0, .target_id = 2}, {.source_id = 1, .target_id = 2}};
  for (const auto& c : std::vector<Case>{
           {"environment", team_.to_string(), bad_environment, "Invalid UUID format"},
           {"circle", team_.to_string(), circle, "Stage relationships must form a tree"},
           {"own parent", team_.to_string(), self, "Stage relationships must form a tree"},
           {"loose links", team_.to_string(), loose, "Stage relationships must form a tree"},
           {"two parents", team_.to_string(), two_parents,
            "Stage relationships must form a tree"}}) {
    auto created = logic_.create_pipeline(c.team, c.request, actor_);
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error(), ServiceError::invalid_input(c.message)) << c.what;
  }
  // The team id is read from text as well, so it is refused in the same way as an environment id.
  EXPECT_EQ(logic_.create_pipeline("team", chain("No team"), actor_).error().kind(),
            ErrorKind::InvalidInput);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipelines"), 0);
}

// Takes one pipeline through creation, update and deletion, and checks the activity record after
// each step.
TEST_F(PipelineLogicTest, EachChangeRecordsItsActivity) {
  const std::string id = create("Main line");
  EXPECT_EQ(scalar("SELECT metadata->>'pipeline_name' || ' ' || actor_name || ' ' || description "
                   "FROM activity_log WHERE activity_type = 'pipeline_created' AND entity_id = $1",
                   id),
            "Main line lead Created pipeline 'Main line'");

  // Collected before the update, since the old stages are gone afterwards.
  const auto old_stages = scalar("SELECT string_agg(id::text, ',') FROM pipeline_stages");
  // The missing name means it is kept, while the stages are replaced as a whole: three become two.
  logic::UpdatePipelineRequest change{.name = std::nullopt,
                                      .active = false,
                                      .stages = {stage(prod_, 0), stage(dev_, 1)},
                                      .relationships = {{.source_id = 0, .target_id = 1}}};
  auto updated = logic_.update_pipeline(id, change, actor_);
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(updated->name, "Main line");
  EXPECT_FALSE(updated->active);
  EXPECT_EQ(updated->relationships, (std::vector<logic::PipelineRelationshipResponse>{{0, 1}}));
  // Every stage is new, also the one on an environment the pipeline had before.
  for (const auto& stage : updated->stages) {
    EXPECT_EQ(old_stages.find(stage.id), std::string::npos) << stage.id;
  }
  EXPECT_EQ(scalar("SELECT metadata->>'active' FROM activity_log "
                   "WHERE activity_type = 'pipeline_updated' AND entity_id = $1",
                   id),
            "false");

  // Deleting without an actor is allowed, and the record then has no actor id.
  ASSERT_TRUE(logic_.delete_pipeline(id, std::nullopt));
  // In SQL, || gives NULL as soon as one part is NULL, so the comparison also proves that both
  // team ids are present.
  EXPECT_EQ(scalar("SELECT (actor_id IS NULL)::text || ' ' || (metadata->>'team_id') || ' ' || "
                   "team_id::text FROM activity_log WHERE activity_type = 'pipeline_deleted'"),
            "true " + team_.to_string() + " " + team_.to_string());
  auto again = logic_.delete_pipeline(id, actor_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
  // The second, failed deletion leaves no record.
  EXPECT_EQ(activities("pipeline_deleted"), 1);
}

// A change and its activity record are stored together or not at all, tried for each of the three
// kinds of change.
TEST_F(PipelineLogicTest, AFailedActivityRecordKeepsNothing) {
  const std::string id = create("Main line");
  // Must come after the first pipeline is created, because that creation needs its own record to
  // succeed.
  refuse_activity_writes();
  auto created = logic_.create_pipeline(team_.to_string(), chain("Second line"), actor_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::DatabaseError);
  // Changes the name, the active flag and the stages at once, so a partial undo would show in one
  // of the checks below.
  auto updated = logic_.update_pipeline(
      id,
      {.name = "Renamed line", .active = false, .stages = {stage(dev_, 0)}, .relationships = {}},
      actor_);
  ASSERT_FALSE(updated);
  auto deleted = logic_.delete_pipeline(id, actor_);
  ASSERT_FALSE(deleted);

  EXPECT_EQ(count("SELECT COUNT(*) FROM pipelines"), 1);
  // The pipeline is read back through the service, which shows that its old stages are still there
  // and usable.
  auto kept = logic_.get_pipeline(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Main line");
  EXPECT_TRUE(kept->active);
  EXPECT_EQ(kept->stages.size(), 3u);
}

// The environments are read back before the change is final, so an error there has to undo rows
// that were already written.
TEST_F(PipelineLogicTest, AFailedEnvironmentReadBackKeepsNothing) {
  const std::string id = create("Main line");
  // An environment the reader cannot decode stands in for any failure of the read-back.
  run("ALTER TABLE environments ALTER COLUMN environment_type DROP NOT NULL");
  // The chain uses this environment, so the fault hits the new pipeline, the update and later
  // reads of the stored one.
  run("UPDATE environments SET environment_type = NULL WHERE id = $1", prod_);

  auto created = logic_.create_pipeline(team_.to_string(), chain("Second line"), actor_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::DatabaseError);
  auto updated = logic_.update_pipeline(id,
                                        {.name = "Renamed line",
                                         .active = std::nullopt,
                                         .stages = {stage(prod_, 0)},
                                         .relationships = {}},
                                        actor_);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), ErrorKind::DatabaseError);

  EXPECT_EQ(count("SELECT COUNT(*) FROM pipelines"), 1);
  EXPECT_EQ(scalar("SELECT name FROM pipelines"), "Main line");
  // The update asked for a single stage. Three rows mean that the replacement of the old stages
  // was undone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipeline_stages"), 3);
  // The one record belongs to the first pipeline; the record of the failed creation is gone with
  // the rest.
  EXPECT_EQ(activities("pipeline_created"), 1);
  EXPECT_EQ(activities("pipeline_updated"), 0);
  // The reads fail the same way, for one pipeline and for a list.
  EXPECT_FALSE(logic_.get_pipeline(id));
  // The list fails although no stages were asked for, so leaving them out of the answer does not
  // avoid reading their environments.
  EXPECT_FALSE(logic_.list_pipelines_filtered(team_.to_string(), {}, {}, 0, 10));
}

}  // namespace
}  // namespace quorvel::pipeline_logic_test
