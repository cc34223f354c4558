// The unary methods Evaluate, GetFeatureByKey and ListUserAssignments over gRPC with a grpc++
// client: the refusals in the order they are checked (the environment a client may name
// included), what each flag answers, how the context's entries and "bucketingKey" are read,
// dependencies, a change seen by the next call; the flag looked up by key, and the on-demand keys
// the lookup leaves behind; the team's user assignments and their filters.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/delivery/user_flag_assignment.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/pool.hpp"
#include "grpc/evaluate.hpp"
#include "grpc/lookups.hpp"
#include "grpc/server.hpp"
#include "grpc/service.hpp"
#include "grpc/stream_registry.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "logic/delivery/user_flag.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/migrated_database.hpp"

namespace quorvel::grpc_unary_test {
namespace {

using namespace std::chrono_literals;

// Each call builds a separate evaluation object with its own repository, while the connection pool
// behind them is shared. Setup needs three: two are moved into the server's inputs and one into
// the test's own service object.
std::unique_ptr<logic::FeatureEvaluationLogic> evaluation_logic(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(std::move(pool)), std::nullopt);
}

// Returns the id as a complete SQL literal, quotes included. That is why id placeholders in the
// statements below are a bare {}, while text placeholders are written '{}'.
std::string quoted(const Uuid& id) { return "'" + id.to_string() + "'"; }

// Takes its argument by value and changes the copy. The cast to unsigned char is needed because
// std::toupper is undefined for negative values, which a plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The common form for the result of an Evaluate call, whether it went over the wire or straight to
// rpc::evaluate, so that both kinds can be compared field by field. For a refusal `enabled` stays
// false, so check the code before reading anything into it.
struct Outcome {
  grpc::StatusCode code;
  std::string message;
  bool enabled = false;
};

// Context entries in request order.
using Entries = std::vector<std::pair<std::string, std::string>>;

// One server over one database for the suite. The team's flags, all with a stage in the
// client's environment `prod`:
//   static-on      no criteria                      chained     depends on static-on
//   switched-off   its kill switch is on            gated       depends on switched-off
//   inactive       active is false                  foreign     depends on a flag of another team
//   german         country IN ["de"]                bucket-rule bucketingKey EQUALS "u1"
//   split          Simple, 100% to a variant whose stored value is a string (never read)
//   string-true    Contextual, 100% to the JSON string "true"
//   boolean-true   Contextual, 100% to the JSON boolean true
class GrpcUnaryTest : public ::testing::Test {
 protected:
  // Runs once before the first test and builds from the bottom up: database, pool, worker pool,
  // server, client stub, the test's own service object, then the rows. Every test shares the
  // result, so a test that changes rows or service state has to put back whatever others rely on.
  static void SetUpTestSuite() {
    database_ = new testing::MigratedDatabase();
    // The shared_ptr itself lives on the heap so that teardown can drop this reference at a chosen
    // moment, before the database is deleted.
    pool_ = new std::shared_ptr<db::Pool>(db::Pool::connect(database_->url()).value());
    blocking_ = new BlockingPool(4);
    // Port 0 lets the operating system pick a free port, which is read back through
    // server_->port() below. No TLS is configured, which is why the client connects with insecure
    // channel credentials. The server receives the worker pool by reference, so that pool has to
    // outlive it.
    server_ =
        rpc::serve_grpc(
            *blocking_,
            rpc::GrpcServerInputs{
                .tls = std::nullopt,
                .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
                .pool = *pool_,
                .updates = logic::FeatureUpdates(logic::kFeatureUpdatesCapacity).sender(),
                .revocations = logic::ClientRevocations(logic::kClientRevocationsCapacity).sender(),
                .call_evaluations = evaluation_logic(*pool_),
                .writer_evaluations = evaluation_logic(*pool_),
            })
            .release();
    // Must come before the stub is made, since building the channel address dereferences server_.
    // A failed ASSERT returns from setup at once, and neither the stub, the service object nor the
    // flags are then created.
    ASSERT_NE(server_, nullptr);
    stub_ = cindral::FeatureEvaluation::NewStub(
                grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                    grpc::InsecureChannelCredentials()))
                .release();
    auto [ingest, receiver] = rpc::make_ingest_queue(16);
    // A second, in-process service over the same database. Tests pass it directly to the rpc::
    // functions, which lets them inspect on_demand_keys and switch evaluation_snapshots on and
    // off, neither of which the stub can reach.
    service_ = new rpc::FeatureEvaluationService{
        .pool = *pool_,
        .features = std::make_shared<const db::FeatureRepository>(*pool_),
        .clients = std::make_shared<const logic::SdkClientCache>(*pool_, nullptr),
        .evaluations = evaluation_logic(*pool_),
        .updates = logic::FeatureUpdates(logic::kFeatureUpdatesCapacity).sender(),
        .revocations = logic::ClientRevocations(logic::kClientRevocationsCapacity).sender(),
        .ingest = std::move(ingest),
        .user_flags = std::make_shared<const logic::UserFlagLogic>(
            std::make_unique<db::ClientRepository>(*pool_),
            std::make_unique<db::UserFlagAssignmentRepository>(*pool_)),
    };
    build_flags();
  }

  // Releases things in the reverse direction of setup: the users of the pool first, then the pool,
  // then the database. The server is stopped before it is deleted, with up to five seconds for
  // calls to finish, and the worker pool it refers to goes only after it.
  static void TearDownTestSuite() {
    delete service_;
    delete stub_;
    server_->stop_gracefully(5s);
    delete server_;
    delete blocking_;
    delete pool_;
    delete database_;
  }

  // Formats a statement and runs it on the shared pool. Arguments are pasted in as text without
  // escaping, so they must contain no single quote. The ASSERT leaves only this helper: the test
  // is marked as failed, but the caller carries on with its next statement.
  template <class... Args>
  static void execute(fmt::format_string<Args...> sql, Args&&... args) {
    // The finished text is kept so that a failure can show the exact statement next to the
    // database's error.
    const std::string text = fmt::format(sql, std::forward<Args>(args)...);
    auto outcome = (*pool_)->exec(text);
    ASSERT_TRUE(outcome.has_value()) << text << ": " << outcome.error().debug();
  }

  // The caller chooses the environment's id, which lets the fixture know prod_ before any row
  // exists. The team row goes in first because the environment row refers to it.
  static Uuid add_team(std::string_view name, const Uuid& environment) {
    const Uuid team = Uuid::v4();
    execute("INSERT INTO teams (id, name, description) VALUES ({}, '{}', '')", quoted(team), name);
    execute("INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
            quoted(environment), quoted(team));
    return team;
  }

  // Inserts the flag without a stage. On its own that suits the other team's flags; flags that are
  // to be evaluated in prod go through staged_flag instead.
  static Uuid add_flag(const Uuid& team, std::string_view key, std::string_view type = "Simple") {
    const Uuid id = Uuid::v4();
    execute(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ({}, '{}', '{}', {}, 'active')",
        quoted(id), key, type, quoted(team));
    return id;
  }

  // One stage per flag and environment is all these tests need, so the order index and position
  // are fixed. The new id is returned because criteria attach to the stage, not to the flag.
  static Uuid add_stage(const Uuid& flag, const Uuid& environment) {
    const Uuid id = Uuid::v4();
    execute(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'DEPLOYED', TRUE)",
        quoted(id), quoted(flag), quoted(environment));
    return id;
  }

  // A flag of the team with an enabled stage in prod.
  static Uuid staged_flag(std::string_view key, std::string_view type = "Simple") {
    const Uuid flag = add_flag(team_, key, type);
    // Remembers which stage belongs to the flag, so that add_rule and split_to can take just the
    // flag and find the stage through stage_of.
    stages_.emplace_back(flag, add_stage(flag, prod_));
    return flag;
  }

  // Knows only flags made by staged_flag. Any other flag gives a default-constructed Uuid, which
  // belongs to no stage made here, so add_rule and split_to should be called on staged flags only.
  static Uuid stage_of(const Uuid& flag) {
    for (const auto& [id, stage] : stages_) {
      if (id == flag) return stage;
    }
    return Uuid();
  }

  // A criterion of the flag's prod stage with one rule `key op value` (value as JSON text) and
  // no variant: a match serves true.
  static void add_rule(const Uuid& flag, std::string_view key, std::string_view op,
                       std::string_view value) {
    // Both ids are generated here rather than read back from the database, so each later row can
    // name its parent. The inserts run from parent to child: criterion, rule group, condition.
    const Uuid criterion = Uuid::v4();
    const Uuid group = Uuid::v4();
    execute(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
        "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(criterion), quoted(stage_of(flag)));
    execute("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'AND')",
            quoted(group), quoted(criterion));
    // The value arrives as JSON text and is wrapped in SQL quotes here: R"(["de"])" becomes
    // '["de"]' in the statement, and R"("u1")" becomes '"u1"', a JSON string with its own quotes.
    execute(
        "INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) "
        "VALUES ({}, '{}', '{}', '{}', 0)",
        quoted(group), key, op, value);
  }

  // The flag's prod stage sends everyone with a targeting key to the variant "on", whose
  // stored value is `value` (JSON text) of `value_type`.
  static void split_to(const Uuid& flag, std::string_view value, std::string_view value_type) {
    // The variant is tied to the flag and is known by its control name 'on'. The allocation below
    // refers to it by that same name, so the two literals must stay equal.
    execute(
        "INSERT INTO feature_variants (feature_id, control, value, value_type) "
        "VALUES ({}, 'on', '{}', '{}')",
        quoted(flag), value, value_type);
    const Uuid criterion = Uuid::v4();
    execute(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
        "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(criterion), quoted(stage_of(flag)));
    // With the whole weight of 100 on one variant, the outcome does not depend on how a subject is
    // bucketed: u1, u2 or a 16 KB key all get "on". Only the absence of a subject changes the
    // answer.
    execute(
        "INSERT INTO variant_allocations (criteria_id, variant_control, weight) "
        "VALUES ({}, 'on', 100)",
        quoted(criterion));
  }

  // The direction matters: the first flag is the one that gets blocked, the second is the one that
  // has to pass. add_dependency(chained, static-on) makes chained depend on static-on.
  static void add_dependency(const Uuid& flag, const Uuid& depends_on) {
    execute("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
            quoted(flag), quoted(depends_on));
  }

  // Fills the database through execute once the pool exists. Teams come first, then the client,
  // then the flags; a flag that others depend on is inserted before its dependency row names it.
  static void build_flags() {
    team_ = add_team("payments", prod_);
    other_team_ = add_team("search", Uuid::v4());
    db::ClientRepository clients(*pool_);
    auto created =
        clients.create_client(team_, db::NewSdkClient{.name = "sdk",
                                                      .description = std::nullopt,
                                                      .web_origins = std::nullopt,
                                                      .environment_id = prod_,
                                                      .enabled = true,
                                                      .client_type = db::ClientType::Backend});
    ASSERT_TRUE(created.has_value());
    // The id is kept as text because requests carry it that way. The api_key from the creation
    // result is what requests later send as client_secret.
    client_id_ = created->client.id.to_string();
    secret_ = created->api_key;

    static_on_ = staged_flag("static-on");
    const Uuid switched_off = staged_flag("switched-off");
    // The column reads the opposite way to its name: FALSE is the state in which the flag answers
    // false. The kill switch test below turns static-on off and on again with the same column.
    execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(switched_off));
    const Uuid inactive = staged_flag("inactive");
    execute("UPDATE features SET active = FALSE WHERE id = {}", quoted(inactive));
    add_dependency(staged_flag("chained"), static_on_);
    add_dependency(staged_flag("gated"), switched_off);
    // This id is kept because the refusal for `foreign` quotes it in its message. The target
    // belongs to the other team, so resolving the dependency within the client's team fails.
    foreign_target_ = add_flag(other_team_, "elsewhere");
    add_dependency(staged_flag("foreign"), foreign_target_);
    add_rule(staged_flag("german"), "country", "IN", R"(["de"])");
    add_rule(staged_flag("bucket-rule"), "bucketingKey", "EQUALS", R"("u1")");
    // `split` is a Simple flag, so being given the variant is enough for true, whatever is stored
    // in it. The two Contextual flags after it are judged by the stored value, where the string
    // "true" and the boolean true give different answers.
    split_to(staged_flag("split"), R"("never read")", "string");
    split_to(staged_flag("string-true", "Contextual"), R"("true")", "string");
    split_to(staged_flag("boolean-true", "Contextual"), "true", "boolean");
    add_flag(other_team_, "their-flag");
  }

  // Builds a request that passes every credential check, so a test needs to change only the field
  // it is about. Leaving out the environment means prod; a request with no environment at all has
  // to clear the field afterwards.
  static cindral::EvaluateRequest request(std::string_view key, const Entries& context = {},
                                          std::string environment = "") {
    cindral::EvaluateRequest message;
    message.set_feature_key(std::string(key));
    message.set_client_id(client_id_);
    message.set_client_secret(secret_);
    message.set_environment_id(environment.empty() ? prod_.to_string() : environment);
    // Entries are appended one by one, duplicates included and in the given order. The cases on
    // repeated keys depend on this: {country: de}, {country: fr} must reach the server as two
    // entries.
    for (const auto& [name, value] : context) {
      auto* entry = message.add_context();
      entry->set_key(name);
      entry->set_value(value);
    }
    return message;
  }

  // `message` with `n` more context entries "a0000".. holding values of `value_bytes`.
  static cindral::EvaluateRequest padded(cindral::EvaluateRequest message, int n,
                                         std::size_t value_bytes) {
    // The names are distinct, so none of the padding overwrites another entry: n = 1001 gives
    // a0000 to a1000. The padding is added after the entries already in the message.
    for (int i = 0; i < n; ++i) {
      auto* entry = message.add_context();
      entry->set_key(fmt::format("a{:04}", i));
      entry->set_value(std::string(value_bytes, 'v'));
    }
    return message;
  }

  // Sends one call over the wire. The context is created anew each time because a
  // grpc::ClientContext must not be reused for a second call, and the deadline turns a hanging
  // server into a failed status instead of a stuck test.
  static Outcome evaluate(const cindral::EvaluateRequest& message) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    cindral::EvaluateReply reply;
    const grpc::Status status = stub_->Evaluate(&context, message, &reply);
    return {status.error_code(), status.error_message(), reply.enabled()};
  }

  // The shared objects are held as raw pointers so that TearDownTestSuite decides when each one
  // goes, rather than leaving it to the destruction order of statics at program exit.
  static testing::MigratedDatabase* database_;
  static std::shared_ptr<db::Pool>* pool_;
  static BlockingPool* blocking_;
  static rpc::GrpcServer* server_;
  static cindral::FeatureEvaluation::Stub* stub_;
  // The same store behind a service object of the test's own, whose registries it can read.
  static rpc::FeatureEvaluationService* service_;
  static Uuid team_;
  static Uuid other_team_;
  static Uuid prod_;
  static Uuid static_on_;
  static Uuid foreign_target_;
  // Pairs of flag id and the id of its prod stage, added by staged_flag and searched by stage_of.
  static std::vector<std::pair<Uuid, Uuid>> stages_;
  static std::string client_id_;
  static std::string secret_;
};

testing::MigratedDatabase* GrpcUnaryTest::database_ = nullptr;
std::shared_ptr<db::Pool>* GrpcUnaryTest::pool_ = nullptr;
BlockingPool* GrpcUnaryTest::blocking_ = nullptr;
rpc::GrpcServer* GrpcUnaryTest::server_ = nullptr;
cindral::FeatureEvaluation::Stub* GrpcUnaryTest::stub_ = nullptr;
rpc::FeatureEvaluationService* GrpcUnaryTest::service_ = nullptr;
Uuid GrpcUnaryTest::team_;
Uuid GrpcUnaryTest::other_team_;
// Generated when the program starts, so the id is already fixed when build_flags hands it to
// add_team and when requests quote it.
Uuid GrpcUnaryTest::prod_ = Uuid::v4();
Uuid GrpcUnaryTest::static_on_;
Uuid GrpcUnaryTest::foreign_target_;
std::vector<std::pair<Uuid, Uuid>> GrpcUnaryTest::stages_;
std::string GrpcUnaryTest::client_id_;
std::string GrpcUnaryTest::secret_;

// Pins the order of the checks by sending requests with more than one thing wrong and expecting
// the refusal of the earliest check. Moving a check on the server changes which message such a
// case gets, even if each check still works by itself.
TEST_F(GrpcUnaryTest, RefusalsComeInTheOrderTheRequestIsChecked) {
  // The message is taken by value, so each case changes its own copy and `valid` and `bare` stay
  // as they are for the cases that follow.
  auto with = [](cindral::EvaluateRequest message,
                 const std::function<void(cindral::EvaluateRequest&)>& change) {
    change(message);
    return message;
  };
  const auto valid = request("static-on");
  // Removes id, secret and key together. The next case puts back only the id, as "x", which is no
  // UUID either: the answer is still the missing secret, so required fields are checked before the
  // id is parsed.
  const auto bare = with(valid, [](auto& m) {
    m.clear_client_id();
    m.clear_client_secret();
    m.clear_feature_key();
  });
  // One text serves both a different UUID and a value that is no UUID, such as the environment's
  // name "prod". A client is not told which of the two it sent.
  const std::string invalid = "environment_id does not match the client's environment";

  struct Case {
    const char* name;
    cindral::EvaluateRequest message;
    grpc::StatusCode code;
    std::string text;
  };
  // Sizes sit one past each limit: 1001 entries against 1000, a name of 1025 bytes against 1024, a
  // value of 16385 bytes against 16384. The oversized requests for "nope" also name an unknown
  // flag, so INVALID_ARGUMENT instead of NOT_FOUND shows that the limits come first. Messages are
  // compared in full, so they must match the server's wording exactly.
  const Case cases[] = {
      {"nothing set", bare, grpc::StatusCode::INVALID_ARGUMENT, "client_id is required"},
      {"no secret, no key", with(bare, [](auto& m) { m.set_client_id("x"); }),
       grpc::StatusCode::INVALID_ARGUMENT, "client_secret is required"},
      {"feature_id instead of the key",
       with(valid,
            [](auto& m) {
              // A valid feature_id does not stand in for the key: the request is refused as if no
              // flag had been named.
              m.clear_feature_key();
              m.set_feature_id(Uuid::v4().to_string());
            }),
       grpc::StatusCode::INVALID_ARGUMENT, "feature_key is required"},
      {"id no UUID", with(valid, [](auto& m) { m.set_client_id("sdk"); }),
       grpc::StatusCode::INVALID_ARGUMENT, "client_id must be a UUID"},
      {"no such client", with(valid, [](auto& m) { m.set_client_id(Uuid::v4().to_string()); }),
       grpc::StatusCode::NOT_FOUND, "client not found"},
      {"wrong secret", with(valid, [](auto& m) { m.set_client_secret(std::string(48, 'x')); }),
       grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret"},
      // The credentials come before the environment, the environment before the flag.
      {"wrong secret, other environment",
       with(valid,
            [](auto& m) {
              m.set_client_secret("x");
              m.set_environment_id(Uuid::v4().to_string());
            }),
       grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret"},
      {"another environment",
       with(valid, [](auto& m) { m.set_environment_id(Uuid::v4().to_string()); }),
       grpc::StatusCode::PERMISSION_DENIED, invalid},
      {"an environment no UUID", with(valid, [](auto& m) { m.set_environment_id("prod"); }),
       grpc::StatusCode::PERMISSION_DENIED, invalid},
      {"another environment, unknown key",
       with(valid,
            [](auto& m) {
              // Both the environment and the key are wrong here. PERMISSION_DENIED shows that a
              // client naming a foreign environment learns nothing about which keys exist.
              m.set_environment_id(Uuid::v4().to_string());
              m.set_feature_key("nope");
            }),
       grpc::StatusCode::PERMISSION_DENIED, invalid},
      // Then the limits of the context, before the flag is looked up.
      {"wrong secret, too many entries",
       with(padded(request("nope"), 1001, 1), [](auto& m) { m.set_client_secret("x"); }),
       grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret"},
      {"too many entries", padded(request("nope"), 1001, 1), grpc::StatusCode::INVALID_ARGUMENT,
       "context has more than 1000 attributes"},
      {"an entry's name too long", request("nope", {{"plan", "pro"}, {std::string(1025, 'n'), ""}}),
       grpc::StatusCode::INVALID_ARGUMENT, "context attribute name is longer than 1024 bytes"},
      {"an entry's value too long",
       request("static-on", {{"agent", std::string(16 * 1024 + 1, 'a')}}),
       grpc::StatusCode::INVALID_ARGUMENT, "context attribute `agent` is longer than 16384 bytes"},
      {"the subject too long",
       request("static-on", {{"bucketingKey", std::string(16 * 1024 + 1, 'k')}}),
       grpc::StatusCode::INVALID_ARGUMENT,
       "context attribute `bucketingKey` is longer than 16384 bytes"},
      {"unknown key", with(valid, [](auto& m) { m.set_feature_key("nope"); }),
       grpc::StatusCode::NOT_FOUND, "feature with given key not found for client's team"},
      {"key in other letter case", with(valid, [](auto& m) { m.set_feature_key("STATIC-ON"); }),
       grpc::StatusCode::NOT_FOUND, "feature with given key not found for client's team"},
      {"key of another team", with(valid, [](auto& m) { m.set_feature_key("their-flag"); }),
       grpc::StatusCode::NOT_FOUND, "feature with given key not found for client's team"},
      {"a dependency outside the team", with(valid, [](auto& m) { m.set_feature_key("foreign"); }),
       grpc::StatusCode::INTERNAL,
       "db error: Record does not exists for the id " + foreign_target_.to_string()},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace adds
  // the case's name to the failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = evaluate(c.message);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.text);
  }
}

// Every case here is an accepted call, including those that answer false. A flag that is off,
// blocked or without a matching rule is a normal reply with enabled = false, not an error status.
TEST_F(GrpcUnaryTest, AnswersTrueOnlyForJsonTrue) {
  const std::string prod = prod_.to_string();
  struct Case {
    const char* name;
    cindral::EvaluateRequest message;
    bool enabled;
  };
  // The case at the limits has 3 entries of its own plus 997 of padding, exactly 1000, with a name
  // of 1024 bytes and a subject of 16384 bytes. Together with the refusals one past each limit, it
  // pins the limits as inclusive. Its country entry still has to match after all that padding.
  const Case cases[] = {
      {"stage without criteria", request("static-on"), true},
      {"the client's environment as braced upper case",
       request("static-on", {}, "{" + upper(prod) + "}"),
       false},  // accepted as the client's own, but stages hold canonical text: no stage
      {"no environment",
       [] {
         // request() fills in prod by itself, so the field is cleared here. A missing environment
         // is accepted and answers false, whereas a wrong one is refused.
         auto message = request("static-on");
         message.clear_environment_id();
         return message;
       }(),
       false},
      {"kill switch on", request("switched-off"), false},
      {"flag inactive", request("inactive"), false},
      {"dependency that passes", request("chained"), true},
      {"blocked by its dependency", request("gated"), false},
      {"rule matches", request("german", {{"country", "de"}}), true},
      {"rule does not match", request("german", {{"country", "fr"}}), false},
      {"the last entry of a key counts", request("german", {{"country", "de"}, {"country", "fr"}}),
       false},
      {"the last entry of a key counts, reversed",
       request("german", {{"country", "fr"}, {"country", "de"}}), true},
      // A bucketingKey is the subject, never an attribute a rule can see.
      {"bucketingKey is no attribute", request("bucket-rule", {{"bucketingKey", "u1"}}), false},
      {"split with a subject", request("split", {{"bucketingKey", "u1"}}), true},
      {"split with the last of two subjects",
       request("split", {{"bucketingKey", "u1"}, {"bucketingKey", "u2"}}), true},
      {"split without a subject", request("split"), false},
      {"a context at its limits",
       padded(request("german", {{"country", "de"},
                                 {std::string(1024, 'n'), "x"},
                                 {"bucketingKey", std::string(16 * 1024, 'k')}}),
              997, 1000),
       true},
      {"BucketingKey is an ordinary attribute", request("split", {{"BucketingKey", "u1"}}), false},
      {"string \"true\"", request("string-true", {{"bucketingKey", "u1"}}), false},
      {"boolean true", request("boolean-true", {{"bucketingKey", "u1"}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = evaluate(c.message);
    // Has to be checked before `enabled`: a refused call also leaves `enabled` false and would
    // otherwise pass as one of the cases that expect false.
    ASSERT_EQ(outcome.code, grpc::StatusCode::OK) << outcome.message;
    EXPECT_EQ(outcome.enabled, c.enabled);
  }
}

// Changes the row directly in the database between calls to the running server, so an answer kept
// from the previous call would show up as a wrong value.
TEST_F(GrpcUnaryTest, TheNextCallSeesAChangeAndTheKeyAloneFindsTheFlag) {
  auto message = request("static-on");
  // Whatever feature_id holds, the key finds the flag.
  message.set_feature_id(Uuid::v4().to_string());
  EXPECT_TRUE(evaluate(message).enabled);
  execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(static_on_));
  EXPECT_FALSE(evaluate(message).enabled);
  // Switches static-on back on for the other tests, where `chained` depends on it too. The checks
  // around it are EXPECTs, so this line is reached even if one of them fails.
  execute("UPDATE features SET kill_switch_enabled = TRUE WHERE id = {}", quoted(static_on_));
  EXPECT_TRUE(evaluate(message).enabled);
}

// Runs the same requests through both paths and compares code, message and value. There are no
// expected values here; those are pinned by the tests above, and this one demands only that the
// two paths agree, refusals included.
TEST_F(GrpcUnaryTest, EvaluateAnswersTheSameFromMemory) {
  // The test's own service object first reads the store, then answers from a snapshot of the
  // team's flags while a (hand-driven) change feed is live.
  const std::vector<std::pair<const char*, cindral::EvaluateRequest>> cases = {
      {"stage without criteria", request("static-on")},
      {"kill switch on", request("switched-off")},
      {"flag inactive", request("inactive")},
      {"dependency that passes", request("chained")},
      {"blocked by its dependency", request("gated")},
      {"rule matches", request("german", {{"country", "de"}})},
      {"rule does not match", request("german", {{"country", "fr"}})},
      {"split with a subject", request("split", {{"bucketingKey", "u1"}})},
      {"split without a subject", request("split")},
      {"string \"true\"", request("string-true", {{"bucketingKey", "u1"}})},
      {"boolean true", request("boolean-true", {{"bucketingKey", "u1"}})},
      {"unknown key", request("nope")},
      {"key of another team", request("their-flag")},
      {"a dependency outside the team", request("foreign")},
  };
  // Turns an rpc result into the form used for wire calls. The cast carries the error code over by
  // its number.
  auto outcome_of = [](const rpc::RpcResult<cindral::EvaluateReply>& result) {
    return result ? Outcome{grpc::StatusCode::OK, "", result->enabled()}
                  : Outcome{static_cast<grpc::StatusCode>(result.error().code),
                            result.error().message, false};
  };
  // Has to be filled before evaluation_snapshots is set below, because from then on the same
  // service object can answer from memory.
  std::vector<Outcome> from_store;
  for (const auto& [name, message] : cases) {
    from_store.push_back(outcome_of(rpc::evaluate(*service_, message)));
  }

  auto feed = std::make_shared<db::ChangeFeed>();
  // No listener drives this feed, so the test declares it live by hand; the snapshots are meant to
  // be used only while their feed is live.
  feed->set_live(true);
  service_->evaluation_snapshots = std::make_shared<logic::EvaluationSnapshots>(*pool_, feed);
  // Results are matched by index, so both loops must walk `cases` in the same order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const Outcome outcome = outcome_of(rpc::evaluate(*service_, cases[i].second));
    EXPECT_EQ(outcome.code, from_store[i].code);
    EXPECT_EQ(outcome.message, from_store[i].message);
    EXPECT_EQ(outcome.enabled, from_store[i].enabled);
  }
  // Shows that a snapshot of the team was really taken. Without this check the comparison would
  // also pass if every call had quietly gone back to the store.
  EXPECT_TRUE(service_->evaluation_snapshots->holds(team_));
  // Returns the shared service object to reading the store, so that later tests do not get answers
  // from a snapshot whose feed nobody updates.
  service_->evaluation_snapshots.reset();
}

// Builds a lookup request from all three fields, without defaults, so each refusal case spells out
// what it sends.
cindral::GetFeatureByKeyRequest lookup(std::string_view key, std::string client_id,
                                       std::string secret) {
  cindral::GetFeatureByKeyRequest message;
  message.set_feature_key(std::string(key));
  message.set_client_id(std::move(client_id));
  message.set_client_secret(std::move(secret));
  return message;
}

// Calls the function directly, without the network. The order matches Evaluate's: required fields
// first, then the form of the id, then the secret. The case with neither a key nor a proper UUID
// is answered with the missing key.
TEST_F(GrpcUnaryTest, GetFeatureByKeyRefusesInOrder) {
  struct Case {
    const char* name;
    cindral::GetFeatureByKeyRequest message;
    rpc::RpcCode code;
    std::string text;
  };
  const Case cases[] = {
      {"nothing set", lookup("", "", ""), rpc::RpcCode::InvalidArgument, "client_id is required"},
      {"no secret, no key", lookup("", client_id_, ""), rpc::RpcCode::InvalidArgument,
       "client_secret is required"},
      {"no key, id no UUID", lookup("", "sdk", secret_), rpc::RpcCode::InvalidArgument,
       "feature_key is required"},
      {"id no UUID", lookup("static-on", "sdk", secret_), rpc::RpcCode::InvalidArgument,
       "client_id must be a UUID"},
      {"wrong secret", lookup("static-on", client_id_, "x"), rpc::RpcCode::Unauthenticated,
       "invalid client_secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rpc::get_feature_by_key(*service_, c.message);
    // Guards the next line, since error() may only be read when there is no value.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), (rpc::RpcStatus{c.code, c.text}));
  }
}

// Covers both the answer and its side effect: a flag that is found leaves its key in the service's
// on-demand keys for that client.
TEST_F(GrpcUnaryTest, GetFeatureByKeyAnswersTheFlagAndRemembersItsKey) {
  const Uuid client = *Uuid::parse(client_id_);
  // Not found: in another team, in another letter case. Neither is remembered.
  for (const char* key : {"their-flag", "STATIC-ON"}) {
    SCOPED_TRACE(key);
    auto answer = rpc::get_feature_by_key(*service_, lookup(key, client_id_, secret_));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->has_feature());
  }
  // Relies on no earlier test having looked up a flag successfully through service_ with this
  // client. The refusal test leaves nothing behind, but a new test that finds a flag this way
  // would break this check if it ran first.
  EXPECT_TRUE(service_->on_demand_keys->keys_of(client).empty());

  // The expected message is built from the same store by the function that assembles full flags,
  // so the test compares complete messages without listing their fields.
  auto expected = logic::build_feature_full(
      *service_->features, *service_->features->get_feature_by_key(team_, "chained").value());
  ASSERT_TRUE(expected.has_value());
  // The second round shows that asking again gives the same answer and that the remembered keys
  // still hold "chained" just once.
  for (int twice = 0; twice < 2; ++twice) {
    auto answer = rpc::get_feature_by_key(*service_, lookup("chained", client_id_, secret_));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->feature().SerializeAsString(), expected->SerializeAsString());
  }
  EXPECT_EQ(service_->on_demand_keys->keys_of(client), rpc::FeatureKeySet{"chained"});

  // Over the wire the answer is the same message.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  cindral::FeatureReply reply;
  // This call goes to server_, not to service_, so it leaves the key set checked above untouched.
  const grpc::Status status =
      stub_->GetFeatureByKey(&context, lookup("chained", client_id_, secret_), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.feature().SerializeAsString(), expected->SerializeAsString());
}

// Both filters are optional, and leaving one out lists assignments without restricting that field.
// They are passed as text so that a case can also send something that is no UUID.
cindral::ListUserFlagAssignmentsRequest assignments_request(std::string client_id,
                                                            std::string secret,
                                                            std::string feature_id = "",
                                                            std::string environment_id = "") {
  cindral::ListUserFlagAssignmentsRequest message;
  message.set_client_id(std::move(client_id));
  message.set_client_secret(std::move(secret));
  message.set_feature_id(std::move(feature_id));
  message.set_environment_id(std::move(environment_id));
  return message;
}

TEST_F(GrpcUnaryTest, ListUserAssignmentsAnswersTheTeamsAssignments) {
  const Uuid chained = (*service_->features->get_feature_by_key(team_, "chained"))->id;
  // The numbered placeholders let one argument appear in several rows: {0} is static-on, {1} is
  // chained and {2} is prod. The rows stay in the database after this test.
  execute(
      "INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned, "
      "variant) VALUES ('ann', {0}, {2}, TRUE, 'blue'), ('bob', {0}, {2}, FALSE, NULL), "
      "('cy', {1}, {2}, TRUE, NULL)",
      quoted(static_on_), quoted(chained), quoted(prod_));
  // A row `user:feature:environment:assigned:variant` per assignment, in user order.
  auto rows = [](const cindral::ListUserFlagAssignmentsReply& reply) {
    std::vector<std::string> out;
    for (const auto& a : reply.assignments()) {
      EXPECT_TRUE(a.client_id().empty() && a.client_secret().empty());
      out.push_back(fmt::format("{}:{}:{}:{}:{}", a.user_id(), a.feature_id(), a.environment_id(),
                                a.assigned(), a.variant()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string on = static_on_.to_string();
  const std::string prod = prod_.to_string();
  const std::string ann = fmt::format("ann:{}:{}:true:blue", on, prod);
  // bob's variant is NULL in the database and comes back as an empty field, so the line ends in a
  // colon after "false".
  const std::string bob = fmt::format("bob:{}:{}:false:", on, prod);
  const std::string cy = fmt::format("cy:{}:{}:true:", chained.to_string(), prod);

  struct Case {
    const char* name;
    cindral::ListUserFlagAssignmentsRequest message;
    std::vector<std::string> rows;
  };
  // An environment that matches nothing gives an empty list and no error, unlike Evaluate, which
  // refuses an environment other than the client's own.
  const Case answered[] = {
      {"no filter", assignments_request(client_id_, secret_), {ann, bob, cy}},
      {"by flag", assignments_request(client_id_, secret_, on), {ann, bob}},
      {"by environment", assignments_request(client_id_, secret_, "", prod), {ann, bob, cy}},
      {"by both", assignments_request(client_id_, secret_, chained.to_string(), prod), {cy}},
      {"another environment",
       assignments_request(client_id_, secret_, "", Uuid::v4().to_string()),
       {}},
  };
  for (const Case& c : answered) {
    SCOPED_TRACE(c.name);
    auto answer = rpc::list_user_assignments(*service_, c.message);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(rows(*answer), c.rows);
  }

  struct Refusal {
    const char* name;
    cindral::ListUserFlagAssignmentsRequest message;
    rpc::RpcStatus status;
  };
  // The wrong-secret case also sends "abc" as the flag. Its answer is Unauthenticated, so the
  // credentials are checked before the filters are parsed.
  const Refusal refused[] = {
      {"flag no UUID",
       assignments_request(client_id_, secret_, "abc"),
       {rpc::RpcCode::InvalidArgument, "feature_id must be a UUID"}},
      {"environment no UUID",
       assignments_request(client_id_, secret_, "", "abc"),
       {rpc::RpcCode::InvalidArgument, "environment_id must be a UUID"}},
      {"wrong secret",
       assignments_request(client_id_, "x", "abc"),
       {rpc::RpcCode::Unauthenticated, "invalid client_secret"}},
      {"no such client",
       assignments_request(Uuid::v4().to_string(), secret_),
       {rpc::RpcCode::NotFound, "client not found"}},
  };
  for (const Refusal& c : refused) {
    SCOPED_TRACE(c.name);
    auto answer = rpc::list_user_assignments(*service_, c.message);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.status);
  }

  // Over the wire.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  cindral::ListUserFlagAssignmentsReply reply;
  // Repeats the filter by flag through the stub, which covers the server's own handling of the
  // method as well. The expected rows are the same as for the direct call: ann and bob, without
  // cy.
  const grpc::Status status =
      stub_->ListUserAssignments(&context, assignments_request(client_id_, secret_, on), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(rows(reply), (std::vector<std::string>{ann, bob}));
}

}  // namespace
}  // namespace quorvel::grpc_unary_test
