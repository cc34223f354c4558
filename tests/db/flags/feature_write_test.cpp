// Flag create, update and delete through the feature service: what reaches the tables, the
// normalised texts and tags, the stage tree, the activity records, the creation notification,
// what is announced after the change, and refusals that leave everything as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "db/feature_logic_fixture.hpp"
#include "logic/flags/feature.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_write_test {
namespace {

using logic::CreateFeatureRequest;
using logic::FeatureActor;
using logic::UpdateFeatureInput;

// Creates, updates and deletes flags through service_ and reads back what reached the tables, the
// activity log, the notifications and the update channel. checkout_request() builds a full
// request, create_checkout() stores it and empties the channel, and update_of() turns the stored
// flag back into an input that a test then alters. The receiver subscribes while the fixture is
// built, so announcements wait in it until published() takes them out. The refusal tests note
// counts or rows beforehand and compare them afterwards to show that nothing was written.
class FeatureWriteTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // Everything announced since the last call, in sending order.
  std::vector<cindral::FeatureUpdate> published() {
    // Takes what is waiting without blocking; any result other than an update, such as an empty
    // channel, ends the loop. An update sent after the service call returned could be missed, so
    // the tests rely on the service announcing before it returns.
    std::vector<cindral::FeatureUpdate> updates;
    while (true) {
      auto received = updates_received_.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&received);
      if (update == nullptr) break;
      updates.push_back(std::move(*update));
    }
    return updates;
  }

  std::vector<db::ActivityLog> activities_of(const std::string& feature_id) {
    return db::ActivityLogRepository(pool_).search_activities({.entity_id = feature_id}).value();
  }

  // The newest record about the flag: written by Ada, about a "feature".
  void expect_latest_activity(const std::string& feature_id, std::string_view type,
                              std::string_view description, const nlohmann::json& metadata) {
    // Index 0 is taken as the newest record, which relies on the search returning the newest
    // first.
    const auto activities = activities_of(feature_id);
    // A failed ASSERT leaves only this helper, not the calling test. It keeps activities[0] from
    // being read out of an empty list.
    ASSERT_FALSE(activities.empty());
    EXPECT_EQ(activities[0].activity_type, type);
    EXPECT_EQ(activities[0].entity_type, "feature");
    EXPECT_EQ(activities[0].actor_id, ada_);
    EXPECT_EQ(activities[0].actor_name, "Ada");
    EXPECT_EQ(activities[0].description, description);
    EXPECT_EQ(activities[0].metadata, metadata);
    EXPECT_EQ(activities[0].team_id, team_);
  }

  // Counts the whole table. The fixture's parent_ is already in it, so tests compare with a count
  // taken earlier, not with zero.
  long flag_count() { return count("SELECT count(*) FROM features"); }
  long activity_count() { return count("SELECT count(*) FROM activity_log"); }

  // Two stages (staging parent of production), two variants, tags and texts to normalise.
  CreateFeatureRequest checkout_request() {
    // Relationships name stages by order_index, source being the parent: 0 to 1 puts production
    // under staging. Only the first stage brings its own id, so both the given and the generated
    // case are covered. The dependency id is sent in upper case to show that the spelling of an id
    // does not matter. The texts and tags carry stray blanks, an all-blank purpose, a duplicate,
    // an empty tag and a non-ASCII capital for the normalising to deal with.
    return CreateFeatureRequest{
        .key = "checkout",
        .description = "  Pay in one step  ",
        .feature_type = db::FeatureType::Contextual,
        .enabled = true,
        .flag_kind = db::FlagKind::Release,
        .owner = "  Ada  ",
        .purpose = "   ",
        .cleanup_reason = "\tafter launch ",
        .expires_at = Timestamp(std::chrono::sys_days(std::chrono::year(2031) / 5 / 1)),
        .tags = std::vector<std::string>{"  Beta", "beta", "", "ÄRGER "},
        .stages = {{.id = staging_stage_.to_string(),
                    .environment_id = staging_.to_string(),
                    .position = "first",
                    .order_index = 0},
                   {.environment_id = production_.to_string(),
                    .position = "second",
                    .order_index = 1,
                    .bucketing_key = "user_id"}},
        .variants = std::vector<db::NewFeatureVariant>{{.control = "on", .value = true},
                                                       {.control = "off", .value = false}},
        .dependencies = {text::to_upper_ascii(parent_.to_string())},
        .relationships = {{.source_id = 0, .target_id = 1}},
    };
  }

  // The stored flag as an update that keeps everything would describe it.
  UpdateFeatureInput update_of(const std::string& id) {
    // Only the key, the type and the stages are filled in. Optional texts stay absent, which an
    // update reads as keep. Relationships, dependencies and bucketing keys are not copied, so a
    // test that cares about them has to set them itself.
    const auto stored = features_.get_feature(Uuid::parse(id).value()).value();
    UpdateFeatureInput input{.key = stored.key, .feature_type = stored.feature_type};
    const auto stages = features_.list_feature_stages(stored.id).value();
    for (const auto& stage : stages) {
      input.stages.push_back({.id = stage.id.to_string(),
                              .environment_id = stage.environment_id.to_string(),
                              .position = stage.position,
                              .order_index = stage.order_index});
    }
    return input;
  }

  // Empties the channel after creating, so a later published() returns only what the test itself
  // caused. A failed creation is reported here and gives an empty string in place of the id.
  std::string create_checkout() {
    auto id = service_->create_feature(team_.to_string(), checkout_request(), actor_);
    EXPECT_TRUE(id) << id.error().debug();
    published();
    return id.value_or("");
  }

  // Members are initialised in the order they are declared: the environments and the parent flag
  // need team_, and actor_ copies ada_. Moving one above what it uses would read an uninitialised
  // id.
  Uuid team_ = add_team("payments");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid production_ = add_environment(team_, "production");
  Uuid parent_ = add_feature(team_, "payments-v2");
  // Only an id made up in advance; no stage has it until a flag is created with
  // checkout_request().
  Uuid staging_stage_ = Uuid::v4();
  Uuid ada_ = add_user("ada");
  std::optional<FeatureActor> actor_ = FeatureActor{.name = "Ada", .id = ada_};
  // Subscribes before any test body runs, so the first announcement a test causes is already
  // caught.
  logic::FeatureUpdates::Receiver updates_received_ = updates_.subscribe();
};

TEST_F(FeatureWriteTest, CreateStoresTheNormalisedFlagWithItsTree) {
  auto id = service_->create_feature(team_.to_string(), checkout_request(), actor_);
  ASSERT_TRUE(id) << id.error().debug();
  const Uuid flag = Uuid::parse(*id).value();
  // Parsing the id and printing it again gives the same text, so the service returns ids in their
  // canonical form.
  EXPECT_EQ(*id, flag.to_string());

  const auto stored = features_.get_feature(flag).value();
  EXPECT_EQ(stored.key, "checkout");
  EXPECT_EQ(stored.team_id, team_);
  // Only the optional texts are trimmed; a blank one is not stored.
  EXPECT_EQ(stored.description, "  Pay in one step  ");
  EXPECT_EQ(stored.owner, "Ada");
  EXPECT_EQ(stored.purpose, std::nullopt);
  EXPECT_EQ(stored.reference_url, std::nullopt);
  EXPECT_EQ(stored.cleanup_reason, "after launch");
  // Trimming and lower-casing turn the four tags into beta, beta, an empty one and ärger. The
  // empty one is dropped and the duplicate merged, which leaves two. The Ä shows that lower-casing
  // goes beyond ASCII.
  EXPECT_EQ(stored.tags, (std::vector<std::string>{"beta", "ärger"}));
  EXPECT_EQ(stored.lifecycle_stage, "active");
  EXPECT_EQ(stored.feature_type, db::FeatureType::Contextual);
  EXPECT_EQ(stored.flag_kind, db::FlagKind::Release);
  EXPECT_EQ(stored.expires_at, checkout_request().expires_at);
  // The pair holds the dependent flag first and the flag it depends on second.
  EXPECT_EQ(stored.dependencies, (std::vector<db::FeatureDependency>{{flag, parent_}}));
  EXPECT_EQ(features_.list_feature_variants(flag).value().size(), 2u);

  // The given stage id is kept, the other made; relationships link by order index; `enabled`
  // of the request deploys nothing.
  auto stages = features_.list_feature_stages(flag).value();
  ASSERT_EQ(stages.size(), 2u);
  // Sorted here so that index 0 is staging and index 1 production whatever order the list came in.
  std::ranges::sort(stages, {}, &db::FeatureStageRow::order_index);
  EXPECT_EQ(stages[0].id, staging_stage_);
  EXPECT_EQ(stages[0].environment_id, staging_);
  EXPECT_EQ(stages[0].position, "first");
  EXPECT_EQ(stages[0].parent_stage_id, std::nullopt);
  EXPECT_EQ(stages[1].environment_id, production_);
  EXPECT_EQ(stages[1].parent_stage_id, staging_stage_);
  for (const auto& stage : stages) {
    EXPECT_EQ(stage.status, "NOT_DEPLOYED");
    EXPECT_FALSE(stage.enabled);
  }

  // Exactly one record, so the newest one checked next is the creation's.
  EXPECT_EQ(activities_of(*id).size(), 1u);
  expect_latest_activity(
      *id, "feature_created", "Created feature 'checkout'",
      {{"feature_id", *id}, {"feature_key", "checkout"}, {"team_id", team_.to_string()}});

  // A new flag has nothing deployed, so nothing that streams hold changes.
  EXPECT_TRUE(published().empty());
}

TEST_F(FeatureWriteTest, LifecycleDefaultsToActiveAndTakesTheGivenWord) {
  for (const auto& [lifecycle, word] :
       std::vector<std::pair<std::optional<db::LifecycleStage>, std::string>>{
           {std::nullopt, "active"},
           {db::LifecycleStage::Draft, "draft"},
           {db::LifecycleStage::Deprecated, "deprecated"}}) {
    // The word is part of the key, so the flags of the three rounds do not clash within the team.
    auto request = CreateFeatureRequest{.key = "flag-" + word, .lifecycle_stage = lifecycle};
    auto id = service_->create_feature(team_.to_string(), request, std::nullopt);
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_EQ(features_.get_feature(Uuid::parse(*id).value()).value().lifecycle_stage, word);
  }
}

TEST_F(FeatureWriteTest, CreationNotificationNamesWhoCreatedTheFlag) {
  const Uuid unnamed = add_user("grace");  // first name A, last name B
  struct Case {
    std::string key;
    std::optional<FeatureActor> actor;
    std::optional<std::string> created_by;
  };
  const std::vector<Case> cases = {
      {"named", FeatureActor{.name = " Ada ", .id = ada_}, "Ada"},
      // A blank name falls back to the user's own names.
      {"blank-name", FeatureActor{.name = "  ", .id = unnamed}, "A B"},
      {"nobody", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto id =
        service_->create_feature(team_.to_string(), CreateFeatureRequest{.key = c.key}, c.actor);
    ASSERT_TRUE(id) << id.error().debug();
    // The list grows over all cases, so the last entry belongs to the flag just created. The count
    // after the loop then shows that no creation sent more than one.
    const auto sent = notifications_.sent();
    ASSERT_FALSE(sent.empty());
    const auto& notification = sent.back();
    const std::string team = team_.to_string();
    EXPECT_EQ(notification.notification_type, "feature_created");
    EXPECT_EQ(notification.subject, "Feature created: " + c.key);
    EXPECT_EQ(notification.message,
              c.created_by
                  ? *c.created_by + " created feature '" + c.key + "' for team '" + team + "'."
                  : "Feature '" + c.key + "' was created for team '" + team + "'.");
    EXPECT_EQ(notification.team_id, team_);
    EXPECT_EQ(notification.actor_id, c.actor ? std::optional<Uuid>(c.actor->id) : std::nullopt);
    // created_by is present as a JSON null when nobody is known, not left out; an object without
    // the key would not compare equal.
    EXPECT_EQ(notification.metadata.value(),
              (nlohmann::json{{"feature_id", *id},
                              {"feature_key", c.key},
                              {"team_id", team},
                              {"created_by", c.created_by ? nlohmann::json(*c.created_by)
                                                          : nlohmann::json(nullptr)}}));
  }
  EXPECT_EQ(notifications_.sent().size(), cases.size());
  // The activity takes the actor's name exactly as given.
  EXPECT_EQ(activities_of(features_.get_feature_by_key(team_, "named").value()->id.to_string())
                .at(0)
                .actor_name,
            " Ada ");
}

TEST_F(FeatureWriteTest, CreateRefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string team_id;
    std::function<void(CreateFeatureRequest&)> change;
    ErrorKind kind;
    std::string message;
  };
  const std::string team = team_.to_string();
  // Each case gets a fresh, valid request and breaks it through its change function, so the
  // expected error can be traced to that change. The first case leaves the request alone and
  // passes a bad team id instead.
  const std::vector<Case> cases = {
      {"team id", "payments", [](auto&) {}, ErrorKind::InvalidInput, "Invalid UUID format"},
      {"stage id", team, [](auto& r) { r.stages[0].id = "stage-1"; }, ErrorKind::InvalidInput,
       "Invalid UUID format"},
      {"environment id", team, [](auto& r) { r.stages[1].environment_id = "production"; },
       ErrorKind::InvalidInput, "Invalid UUID format"},
      {"dependency id", team, [](auto& r) { r.dependencies.push_back("payments-v2"); },
       ErrorKind::InvalidInput, "Invalid UUID format"},
      {"own parent", team,
       [](auto& r) {
         // Source and target are the same order index, which makes the second stage its own
         // parent.
         r.relationships = {{1, 1}};
       },
       ErrorKind::InvalidInput, "Stage relationships must form a tree"},
      {"parent cycle", team,
       [](auto& r) {
         // Each stage is the other's parent, so neither could be the root.
         r.relationships = {{0, 1}, {1, 0}};
       },
       ErrorKind::InvalidInput, "Stage relationships must form a tree"},
      // A stage fault is reported before a dependency fault.
      {"cycle and dependency id", team,
       [](auto& r) {
         // The request already holds 0 to 1, so adding 1 to 0 closes the loop.
         r.relationships.push_back({1, 0});
         r.dependencies = {"x"};
       },
       ErrorKind::InvalidInput, "Stage relationships must form a tree"},
      {"key of another flag in another case", team, [](auto& r) { r.key = "PAYMENTS-V2"; },
       ErrorKind::RecordAlreadyExists, "Feature with key 'PAYMENTS-V2' already exists"},
      {"stage in another team's environment", team,
       [this](auto& r) {
         // Runs when the case is applied, not when the table is built. It adds a team and an
         // environment but no flag, so the flag count compared afterwards is not disturbed.
         r.stages[1].environment_id = add_environment(add_team("search"), "production").to_string();
       },
       ErrorKind::InvalidInput, "Stage environments must belong to the same team as the feature"},
  };
  const long flags = flag_count();
  for (const auto& c : cases) {
    auto request = checkout_request();
    c.change(request);
    auto created = service_->create_feature(c.team_id, request, actor_);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().kind(), c.kind) << c.name;
    EXPECT_EQ(created.error().text(), c.message) << c.name;
    // Checked inside the loop so that a stray write is reported with the name of the case that
    // caused it.
    EXPECT_EQ(flag_count(), flags) << c.name;
  }
  // The fixture itself adds no stages and no activity records, so plain zeros can be expected
  // here.
  EXPECT_EQ(count("SELECT count(*) FROM features_pipeline_stages"), 0);
  EXPECT_EQ(activity_count(), 0);
  EXPECT_TRUE(notifications_.sent().empty());
  EXPECT_TRUE(published().empty());
}

TEST_F(FeatureWriteTest, UpdateStoresTheChangeRecordsItAndAnnouncesIt) {
  const std::string id = create_checkout();
  const Uuid flag = Uuid::parse(id).value();

  UpdateFeatureInput input = update_of(id);
  input.key = "checkout-v2";
  // The three states of an optional text meet in this update: owner is null and gets cleared,
  // purpose has a value and is stored trimmed, cleanup_reason is absent and keeps what creation
  // stored.
  input.owner = json::Maybe<std::string>::null();
  input.purpose = json::Maybe<std::string>::of("  Growth ");
  input.tags = std::vector<std::string>{"  Zeta", "ALPHA", "zeta"};
  // Creation stored a dependency on parent_; the response is expected to have none left.
  input.dependencies = {};
  // Staging stays, production goes, canary comes under staging.
  const Uuid canary = add_environment(team_, "canary");
  // Removes production, the stage with order index 1. Erasing needs a match, which is there
  // because update_of() copied both stored stages.
  input.stages.erase(
      std::ranges::find(input.stages, 1, &logic::CreateFeatureStageRequest::order_index));
  input.stages.push_back(
      {.environment_id = canary.to_string(), .position = "edge", .order_index = 5});
  // The target 5 is canary's order index, not its place in the list, which holds only two stages.
  // The gap between 0 and 5 is allowed.
  input.relationships = {{.source_id = 0, .target_id = 5}};

  auto updated = service_->update_feature(text::to_upper_ascii(id), input, actor_);
  ASSERT_TRUE(updated) << updated.error().debug();
  // The id was sent in upper case and comes back in its canonical spelling.
  EXPECT_EQ(updated->id, id);
  EXPECT_EQ(updated->key, "checkout-v2");
  EXPECT_EQ(updated->owner, std::nullopt);
  EXPECT_EQ(updated->purpose, "Growth");
  // What the update left out stays as it was.
  EXPECT_EQ(updated->cleanup_reason, "after launch");
  EXPECT_EQ(updated->description, "  Pay in one step  ");
  EXPECT_EQ(updated->lifecycle_stage, db::LifecycleStage::Active);
  EXPECT_EQ(updated->flag_kind, db::FlagKind::Release);
  // Zeta came first in the input but alpha leads here, so tags come back sorted as well as
  // trimmed, lower-cased and merged.
  EXPECT_EQ(updated->tags, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(updated->dependencies.empty());
  EXPECT_EQ(features_.list_feature_variants(flag).value().size(), 2u);
  // The response must equal one built from a fresh read, so it cannot show a value that was not
  // stored.
  EXPECT_EQ(*updated, logic::feature_row_to_response(features_.get_feature(flag).value()));

  auto stages = features_.list_feature_stages(flag).value();
  ASSERT_EQ(stages.size(), 2u);
  std::ranges::sort(stages, {}, &db::FeatureStageRow::order_index);
  EXPECT_EQ(stages[0].id, staging_stage_);
  EXPECT_EQ(stages[1].environment_id, canary);
  EXPECT_EQ(stages[1].parent_stage_id, staging_stage_);

  EXPECT_EQ(activities_of(id).size(), 2u);
  expect_latest_activity(id, "feature_updated", "Updated feature 'checkout-v2'",
                         {{"feature_id", id}, {"feature_key", "checkout-v2"}});

  // The old key is withdrawn before the flag is announced under its new one.
  const auto updates = published();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].action(), 1);
  // The flag already has its new key by now, so the withdrawal has to carry the old one together
  // with the team.
  EXPECT_EQ(updates[0].feature_key(), "checkout");
  EXPECT_EQ(updates[0].feature().team_id(), team_.to_string());
  EXPECT_EQ(updates[1].action(), 0);
  EXPECT_EQ(updates[1].feature().id(), id);
  EXPECT_NE(updates[0].message_id(), updates[1].message_id());
  // No notification beyond the creation's.
  EXPECT_EQ(notifications_.sent().size(), 1u);

  // Without a new key only the flag itself is announced.
  auto again = service_->update_feature(id, update_of(id), std::nullopt);
  ASSERT_TRUE(again) << again.error().debug();
  // The earlier call to published() took out both messages of the rename, so only this update's
  // message can be here.
  const auto second = published();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].action(), 0);
  EXPECT_EQ(activities_of(id).at(0).actor_id, std::nullopt);
}

TEST_F(FeatureWriteTest, UpdateKeepsClearsOrTrimsOptionalTexts) {
  const std::string id = create_checkout();  // owner "Ada"
  using Owner = json::Maybe<std::string>;
  // The steps run in order on one flag, each starting from what the last one stored: Ada, Bob,
  // nothing, Cy, nothing. "Cy" is needed so that the final null has something to clear. The third
  // text holds a no-break space, so blank is meant in the Unicode sense, not just ASCII.
  const std::vector<std::pair<Owner, std::optional<std::string>>> steps = {
      {Owner::absent(), "Ada"},
      {Owner::of("  Bob "), "Bob"},
      {Owner::of(" \u00a0 "), std::nullopt},
      {Owner::of("Cy"), "Cy"},
      {Owner::null(), std::nullopt},
  };
  for (const auto& [owner, stored] : steps) {
    UpdateFeatureInput input = update_of(id);
    input.owner = owner;
    auto updated = service_->update_feature(id, input, actor_);
    ASSERT_TRUE(updated) << updated.error().debug();
    EXPECT_EQ(updated->owner, stored);
  }
}

TEST_F(FeatureWriteTest, UpdateRefusalsChangeNothing) {
  const std::string id = create_checkout();
  // Flag, stages and record count are noted before the first attempt and compared after the last,
  // so a write by any of the refused updates would show.
  const auto stored = features_.get_feature(Uuid::parse(id).value()).value();
  const auto stages = features_.list_feature_stages(stored.id).value();
  const long activities = activity_count();
  struct Case {
    std::string name;
    std::string id;
    std::function<void(UpdateFeatureInput&)> change;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"flag id", "checkout", [](auto&) {}, ErrorKind::InvalidInput, "Invalid UUID format"},
      {"stage id", id, [](auto& i) { i.stages[0].id = "first"; }, ErrorKind::InvalidInput,
       "Invalid UUID format"},
      {"dependency id", id, [](auto& i) { i.dependencies = {"payments-v2"}; },
       ErrorKind::InvalidInput, "Invalid UUID format"},
      {"own parent", id,
       [](auto& i) {
         // The first stage is named as its own parent.
         i.relationships = {{0, 0}};
       },
       ErrorKind::InvalidInput, "Stage relationships must form a tree"},
      {"parent cycle", id,
       [](auto& i) {
         i.relationships = {{0, 1}, {1, 0}};
       },
       ErrorKind::InvalidInput, "Stage relationships must form a tree"},
      {"key of another flag", id, [](auto& i) { i.key = "payments-v2"; },
       ErrorKind::RecordAlreadyExists, "Feature with key 'payments-v2' already exists"},
  };
  for (const auto& c : cases) {
    UpdateFeatureInput input = update_of(id);
    // A valid change travels with every refused one. If an update stored some fields before
    // failing, the owner would differ from the row noted at the start.
    input.owner = json::Maybe<std::string>::of("Mallory");
    c.change(input);
    auto updated = service_->update_feature(c.id, input, actor_);
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(updated.error().kind(), c.kind) << c.name;
    EXPECT_EQ(updated.error().text(), c.message) << c.name;
  }
  const Uuid missing = Uuid::v4();
  // The input itself is valid, so the only fault is the well-formed id that belongs to no flag.
  // The error carries that id.
  auto unknown = service_->update_feature(missing.to_string(), update_of(id), actor_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ServiceError::not_found(missing));

  EXPECT_EQ(features_.get_feature(stored.id).value(), stored);
  EXPECT_EQ(features_.list_feature_stages(stored.id).value().size(), stages.size());
  EXPECT_EQ(activity_count(), activities);
  EXPECT_TRUE(published().empty());
}

TEST_F(FeatureWriteTest, ALostActivityRecordDoesNotFailCreateOrUpdate) {
  // Makes the database refuse every new activity record about a flag while other writes go on
  // working.
  run("ALTER TABLE activity_log ADD CONSTRAINT no_feature_rows CHECK (entity_type <> 'feature') "
      "NOT VALID");
  // Has to exist before the service calls, since the messages looked for at the end are logged
  // during them.
  testing::LogCapture logs;
  auto id = service_->create_feature(team_.to_string(), checkout_request(), actor_);
  ASSERT_TRUE(id) << id.error().debug();
  EXPECT_TRUE(features_.get_feature(Uuid::parse(*id).value()));
  // The notification goes out even though the record before it was lost.
  EXPECT_EQ(notifications_.sent().size(), 1u);

  UpdateFeatureInput input = update_of(*id);
  input.key = "checkout-v2";
  auto updated = service_->update_feature(*id, input, actor_);
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(updated->key, "checkout-v2");
  // Two messages because the key changed: the old key's withdrawal and the flag under its new key.
  EXPECT_EQ(published().size(), 2u);

  EXPECT_EQ(activity_count(), 0);
  // Each lost record leaves an error in the log that names its type and the flag. The cause
  // appears only as a general database error, without the constraint's name.
  for (const char* type : {"feature_created", "feature_updated"}) {
    EXPECT_TRUE(logs.contains(
        spdlog::level::err,
        fmt::format("Failed to record {} activity for feature {}: Database error occurred", type,
                    *id)))
        << type;
  }
}

TEST_F(FeatureWriteTest, DeleteRemovesTheFlagWithItsRecordAndWithdrawsItsKey) {
  const std::string id = create_checkout();
  const Uuid flag = Uuid::parse(id).value();
  // Without this row the zero count of assignments after the deletion would prove nothing.
  run("INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned) "
      "VALUES ($1, $2, $3, TRUE)",
      std::string("user-1"), flag, staging_);

  ASSERT_TRUE(service_->delete_feature(text::to_upper_ascii(id), actor_));
  EXPECT_EQ(features_.get_feature(flag).error(), ServiceError::not_found(flag));
  // The whole table can be counted because checkout is the only flag here that was given stages.
  EXPECT_EQ(count("SELECT count(*) FROM features_pipeline_stages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM user_flag_assignments"), 0);
  // The flag it depended on stays.
  EXPECT_TRUE(features_.get_feature(parent_));

  // The creation's record and the deletion's are both found by the flag's id, so the history
  // outlives the flag.
  EXPECT_EQ(activities_of(id).size(), 2u);
  expect_latest_activity(
      id, "feature_deleted", "Deleted feature 'checkout'",
      {{"feature_id", id}, {"feature_key", "checkout"}, {"team_id", team_.to_string()}});

  const auto updates = published();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].action(), 1);
  // The flag's row is gone by now, so the message itself has to carry the key and the team.
  EXPECT_EQ(updates[0].feature_key(), "checkout");
  EXPECT_EQ(updates[0].feature().team_id(), team_.to_string());
  EXPECT_TRUE(Uuid::parse(updates[0].message_id()));
  // Deleting sends no notification.
  EXPECT_EQ(notifications_.sent().size(), 1u);
}

TEST_F(FeatureWriteTest, DeleteRefusalsLeaveTheFlag) {
  const std::string id = create_checkout();
  // Taken after the creation, so it already includes the creation's record.
  const long activities = activity_count();

  // A key is not accepted in place of an id, even when it names an existing flag.
  auto malformed = service_->delete_feature("checkout", actor_);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), ServiceError::invalid_input("Invalid UUID format"));

  const Uuid missing = Uuid::v4();
  auto unknown = service_->delete_feature(missing.to_string(), actor_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ServiceError::not_found(missing));

  // The deletion and its record land together: without the record nothing is deleted.
  run("ALTER TABLE activity_log ADD CONSTRAINT no_feature_rows CHECK (entity_type <> 'feature') "
      "NOT VALID");
  // The creation's record already breaks the new constraint. NOT VALID lets PostgreSQL skip the
  // rows that exist and check only new ones, so it is the deletion's own record that fails.
  auto unrecorded = service_->delete_feature(id, actor_);
  ASSERT_FALSE(unrecorded);
  // Unlike create and update, which succeed under the same constraint, the deletion passes the
  // failure on to its caller.
  EXPECT_EQ(unrecorded.error().kind(), ErrorKind::DatabaseError);

  EXPECT_TRUE(features_.get_feature(Uuid::parse(id).value()));
  // Both stages are still there, so the refusal undid the whole deletion and not just the removal
  // of the flag's row.
  EXPECT_EQ(count("SELECT count(*) FROM features_pipeline_stages"), 2);
  EXPECT_EQ(activity_count(), activities);
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace quorvel::feature_write_test
