// The three reporting calls of the gRPC server spoken to with a grpc++ client: TrackMetrics
// with its conversion and service failures, PushEvaluationEvents storing a resent batch once and
// refusing another team's environment, JSON nested too deep for either, and
// PushUserAssignments streamed in batches and refused as a whole for a foreign flag.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/migrated_database.hpp"

namespace quorvel::grpc_ingest_test {
namespace {

using namespace std::chrono_literals;

// Each call makes a separate logic object with its own repository, because serve_grpc takes
// ownership of two of them, one for the calls and one for the writer. The database pool behind
// them is shared.
std::unique_ptr<logic::FeatureEvaluationLogic> ingest_evaluation_logic(
    std::shared_ptr<db::Pool> pool) {
  return std::make_unique<logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(std::move(pool)), std::nullopt);
}

// Pairs the code with its message so that one EXPECT_EQ checks both: the right code with a
// different text still fails. The helpers below build it from the grpc::Status of a finished call.
struct Status {
  grpc::StatusCode code;
  std::string message;
  bool operator==(const Status&) const = default;
};

// gtest picks this operator up when a comparison fails. The code prints as its number, so a
// refusal reads like "3 invalid environment_id" rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << status.code << " " << status.message;
}

// One server on loopback over one database for the suite, with one team, environment, flag,
// metric and SDK client.
class GrpcIngestTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The order matters: the pool needs the database's
  // address, the server needs both pools, the stub needs the server's port, and the rows go in
  // with teams first because environments, features, the metric and the client all refer to a
  // team.
  static void SetUpTestSuite() {
    database_ = new testing::MigratedDatabase();
    // The shared_ptr itself lives on the heap so that TearDownTestSuite can drop this reference at
    // a chosen point, before the database goes away.
    pool_ = new std::shared_ptr<db::Pool>(db::Pool::connect(database_->url()).value());
    blocking_ = new BlockingPool(8);
    // Listening on port 0 lets the system choose a free port, which the channel below reads back
    // through port(). A fixed port would clash with another run on the same machine.
    server_ =
        rpc::serve_grpc(
            *blocking_,
            rpc::GrpcServerInputs{
                .tls = std::nullopt,
                .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
                .pool = *pool_,
                .updates = logic::FeatureUpdates(logic::kFeatureUpdatesCapacity).sender(),
                .revocations = logic::ClientRevocations(logic::kClientRevocationsCapacity).sender(),
                .call_evaluations = ingest_evaluation_logic(*pool_),
                .writer_evaluations = ingest_evaluation_logic(*pool_),
            })
            .release();
    ASSERT_NE(server_, nullptr);
    stub_ = cindral::FeatureEvaluation::NewStub(
                grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                    grpc::InsecureChannelCredentials()))
                .release();

    team_ = Uuid::v4();
    environment_ = Uuid::v4();
    feature_ = Uuid::v4();
    // The second team exists to own an environment and a flag that the suite's client must not
    // reach. The tests send their ids with the first team's credentials and expect a refusal.
    const Uuid other_team = Uuid::v4();
    foreign_feature_ = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'ingest', ''), ($2, 'other', '')",
        team_, other_team);
    foreign_environment_ = Uuid::v4();
    // Both environments are called production and both are active, so the team is what sets them
    // apart when a test expects the foreign one to be refused.
    run("INSERT INTO environments (id, name, active, team_id) "
        "VALUES ($1, 'production', TRUE, $2), ($3, 'production', TRUE, $4)",
        environment_, team_, foreign_environment_, other_team);
    for (const auto& [id, team, key] : {std::tuple{feature_, team_, "checkout"},
                                        std::tuple{foreign_feature_, other_team, "billing"}}) {
      run("INSERT INTO features (id, key, feature_type, team_id) VALUES ($1, $2, 'Simple', $3)", id,
          key, team);
    }
    // This is the one metric in the database, so an event with the key "views" has nothing to
    // match and is answered with NOT_FOUND.
    run("INSERT INTO metrics (team_id, key, name, metric_type) "
        "VALUES ($1, 'clicks', 'Clicks', 'numeric')",
        team_);
    // The client is created through the repository instead of by SQL because the answer carries
    // the api_key, which the tests send as the client secret.
    auto created = db::ClientRepository(*pool_).create_client(
        team_, db::NewSdkClient{.name = "sdk",
                                .description = std::nullopt,
                                .web_origins = std::nullopt,
                                .environment_id = environment_,
                                .enabled = true,
                                .client_type = db::ClientType::Backend});
    ASSERT_TRUE(created.has_value());
    client_id_ = new std::string(created->client.id.to_string());
    secret_ = new std::string(created->api_key);
  }

  // Takes things down from the outside in: the stub, then the server, then the blocking pool the
  // server was given, then this reference to the database pool, and then the database those
  // connections go to. Deleting the blocking pool or the database before the server would pull
  // them from under it.
  static void TearDownTestSuite() {
    delete stub_;
    server_->stop_gracefully(5s);
    delete server_;
    delete blocking_;
    delete pool_;
    delete database_;
    delete client_id_;
    delete secret_;
  }

  // The ASSERT leaves this helper only, not its caller. A failed statement is recorded with its
  // SQL and error text, and the test or setup that called it carries on.
  template <class... Args>
  static void run(std::string_view sql, const Args&... args) {
    auto outcome = (*pool_)->exec(sql, args...);
    ASSERT_TRUE(outcome.has_value()) << sql << ": " << outcome.error().debug();
  }

  // Expects a query whose first column is a number. A failed query answers -1, which no expected
  // count can equal, so the caller's comparison fails as well. EXPECT is used because gtest's
  // ASSERT macros need a function returning void.
  template <class... Args>
  static long count(std::string_view sql, const Args&... args) {
    auto rows = (*pool_)->exec(sql, args...);
    EXPECT_TRUE(rows.has_value());
    return rows ? (*rows)[0][0].template as<long>() : -1;
  }

  // A ClientContext serves a single call and can be neither copied nor moved, hence a new one on
  // the heap each time. The 20 second deadline turns a server that never answers into a failed
  // status instead of a hanging test.
  static std::unique_ptr<grpc::ClientContext> context() {
    auto out = std::make_unique<grpc::ClientContext>();
    out->set_deadline(std::chrono::system_clock::now() + 20s);
    return out;
  }

  static Status track(const cindral::TrackMetricRequest& request,
                      cindral::TrackMetricReply* reply = nullptr) {
    // The generated stub always needs a message to write the reply into, so this local takes it
    // when the caller passes none.
    cindral::TrackMetricReply ignored;
    auto status = stub_->TrackMetrics(context().get(), request, reply ? reply : &ignored);
    return {status.error_code(), status.error_message()};
  }

  // Fills in the key, user and value and leaves environment, time and metadata unset, so a test
  // changes just the field it is about.
  static cindral::MetricEvent metric_event(const std::string& user) {
    cindral::MetricEvent out;
    out.set_metric_key("clicks");
    out.set_user_context(user);
    out.set_value(2.5);
    return out;
  }

  // Credentials and environment travel in each message of the stream, not once per call. The flag
  // is a parameter so that a test can mix the team's own flag with the foreign one.
  static cindral::UserFlagAssignment assignment(const std::string& user, const Uuid& feature) {
    cindral::UserFlagAssignment out;
    out.set_user_id(user);
    out.set_feature_id(feature.to_string());
    out.set_environment_id(environment_.to_string());
    out.set_assigned(true);
    out.set_client_id(*client_id_);
    out.set_client_secret(*secret_);
    return out;
  }

  // Streams the messages, closes the stream and answers the call's status.
  static Status push_assignments(const std::vector<cindral::UserFlagAssignment>& messages,
                                 cindral::PushUserAssignmentsReply* reply, bool gzip = false) {
    auto call = context();
    // Must be set before the stream is opened, since the context's settings are applied when the
    // call starts.
    if (gzip) call->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    auto writer = stub_->PushUserAssignments(call.get(), reply);
    for (const auto& message : messages) {
      // Write answers false once the call is broken, for instance when the server has already
      // refused it. That is no failure here: the loop stops and Finish supplies the reason.
      if (!writer->Write(message)) break;
    }
    // Tells the server that no more messages follow. With an empty vector this is all it receives,
    // which is how the empty stream case is made. The reply may be read only after Finish has
    // returned OK.
    writer->WritesDone();
    auto status = writer->Finish();
    return {status.error_code(), status.error_message()};
  }

  // gtest builds a new fixture object for each test, so what the suite shares has to be static.
  // Rows therefore stay from one test to the next, and the tests tell theirs apart by user or
  // feature key, such as 'cross-%' or 'deep'.
  static testing::MigratedDatabase* database_;
  static std::shared_ptr<db::Pool>* pool_;
  static BlockingPool* blocking_;
  static rpc::GrpcServer* server_;
  static cindral::FeatureEvaluation::Stub* stub_;
  static Uuid team_, environment_, feature_, foreign_feature_, foreign_environment_;
  static std::string* client_id_;
  static std::string* secret_;
};

testing::MigratedDatabase* GrpcIngestTest::database_ = nullptr;
std::shared_ptr<db::Pool>* GrpcIngestTest::pool_ = nullptr;
BlockingPool* GrpcIngestTest::blocking_ = nullptr;
rpc::GrpcServer* GrpcIngestTest::server_ = nullptr;
cindral::FeatureEvaluation::Stub* GrpcIngestTest::stub_ = nullptr;
Uuid GrpcIngestTest::team_, GrpcIngestTest::environment_, GrpcIngestTest::feature_,
    GrpcIngestTest::foreign_feature_, GrpcIngestTest::foreign_environment_;
std::string* GrpcIngestTest::client_id_ = nullptr;
std::string* GrpcIngestTest::secret_ = nullptr;

TEST_F(GrpcIngestTest, TrackMetricsChecksEventsBeforeCredentialsAndStoresThem) {
  using grpc::StatusCode;
  // Applies the change to the second of two events and leaves the first valid, so a server that
  // stored events one by one would leave a row behind. The lambdas passed in capture nothing,
  // which lets them convert to the plain function pointer.
  auto request_with = [](void (*change)(cindral::MetricEvent&), std::string secret) {
    cindral::TrackMetricRequest request;
    request.set_client_id(*client_id_);
    request.set_client_secret(std::move(secret));
    *request.add_events() = metric_event("u1");
    auto* second = request.add_events();
    *second = metric_event("u2");
    change(*second);
    return request;
  };
  // The client id stays right and the secret is one character too long, so the refusal is about
  // the secret and not about an unknown client.
  const std::string wrong = *secret_ + "x";
  // The first case has two faults, a malformed environment and a wrong secret, and expects the
  // complaint about the environment: this is what fixes the order of the checks. The wrong secret
  // is reported once both events are well formed.
  const struct {
    const char* name;
    cindral::TrackMetricRequest request;
    Status expected;
  } cases[] = {
      {"environment not a UUID, wrong secret",
       request_with([](auto& e) { e.set_environment_id("x"); }, wrong),
       {StatusCode::INVALID_ARGUMENT, "invalid environment_id"}},
      {"metadata not JSON",
       request_with([](auto& e) { e.set_metadata("{"); }, *secret_),
       {StatusCode::INVALID_ARGUMENT, "metadata must be valid JSON"}},
      {"time past the representable dates",
       request_with([](auto& e) { e.set_timestamp_unix_ms(INT64_MAX); }, *secret_),
       {StatusCode::INVALID_ARGUMENT, "timestamp_unix_ms is invalid"}},
      {"wrong secret",
       request_with([](auto&) {}, wrong),
       {StatusCode::UNAUTHENTICATED, "client_secret mismatch"}},
      {"unknown metric",
       request_with([](auto& e) { e.set_metric_key("views"); }, *secret_),
       {StatusCode::NOT_FOUND, "metric views not found"}},
      {"blank user",
       request_with([](auto& e) { e.set_user_context(""); }, *secret_),
       {StatusCode::INVALID_ARGUMENT, "user_context is required"}},
      {"no secret",
       request_with([](auto&) {}, ""),
       {StatusCode::INVALID_ARGUMENT, "client_secret is required"}},
  };
  for (const auto& c : cases) EXPECT_EQ(track(c.request), c.expected) << c.name;
  // Counts the whole table, so this test has to run before any other that stores metric events.
  // DeeplyNestedJsonIsRefusedAndTheServerLives stores two, and gtest's default order, that of
  // definition, keeps it later.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events"), 0);

  auto stored = request_with(
      [](auto& e) {
        // Blank metadata counts as none and is stored as NULL, whereas the "{}" given to the first
        // event below is kept as an empty object.
        e.set_metadata("   ");
        // A negative time is not refused. The row is expected to carry a time within the last
        // hour, not one five milliseconds before 1970.
        e.set_timestamp_unix_ms(-5);
        e.set_environment_id(environment_.to_string());
        e.set_feature_key("checkout");
      },
      *secret_);
  stored.mutable_events(0)->set_metadata("{}");
  // In milliseconds: divided by 1,000 this is 1,700,000,000 seconds, the exact value the query
  // below passes to to_timestamp.
  stored.mutable_events(0)->set_timestamp_unix_ms(1'700'000'000'000);
  cindral::TrackMetricReply reply;
  // The extra parentheses around Status{...} keep the macro from splitting its arguments at the
  // comma inside the braces.
  ASSERT_EQ(track(stored, &reply), (Status{StatusCode::OK, ""}));
  EXPECT_EQ(reply.processed(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events WHERE metadata = '{}'::jsonb "
                  "AND occurred_at = to_timestamp(1700000000)"),
            1);
  // Finds the second event by what became of its fields: metadata NULL, the environment and
  // feature key as sent, a variant that was never set left NULL, and a recent time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events WHERE metadata IS NULL "
                  "AND environment_id = $1 AND feature_key = 'checkout' AND variant IS NULL "
                  "AND occurred_at > now() - interval '1 hour'",
                  environment_),
            1);

  // A request without events succeeds with nothing processed, even though its client id could not
  // be parsed as a UUID. The credentials are thus not examined when there is nothing to store.
  cindral::TrackMetricRequest empty;
  empty.set_client_id("not-even-a-uuid");
  empty.set_client_secret("s");
  ASSERT_EQ(track(empty, &reply), (Status{StatusCode::OK, ""}));
  EXPECT_EQ(reply.processed(), 0);
}

TEST_F(GrpcIngestTest, TrackMetricsRefusesAnUnknownClientAndAnotherTeamsEnvironment) {
  using grpc::StatusCode;
  // A well-formed id that no client has, so the request passes the parsing of the UUID and fails
  // on the lookup.
  const Uuid nobody = Uuid::v4();
  // Only the second event names an environment. The first is valid by itself, and the count at the
  // end shows that it is not stored when its neighbour is refused.
  auto request_for = [](const std::string& client_id, std::optional<Uuid> environment) {
    cindral::TrackMetricRequest request;
    request.set_client_id(client_id);
    request.set_client_secret(*secret_);
    *request.add_events() = metric_event("cross-1");
    *request.add_events() = metric_event("cross-2");
    if (environment) request.mutable_events(1)->set_environment_id(environment->to_string());
    return request;
  };
  const Uuid nowhere = Uuid::v4();
  // A foreign environment and one that does not exist get the same code and the same wording, so a
  // caller cannot learn from the answer that another team's environment exists. An unknown client
  // is INVALID_ARGUMENT instead.
  const struct {
    const char* name;
    cindral::TrackMetricRequest request;
    Status expected;
  } cases[] = {
      {"no such client",
       request_for(nobody.to_string(), std::nullopt),
       {StatusCode::INVALID_ARGUMENT, "Record not found for id " + nobody.to_string()}},
      {"another team's environment",
       request_for(*client_id_, foreign_environment_),
       {StatusCode::NOT_FOUND, "Record not found for id " + foreign_environment_.to_string()}},
      {"no such environment",
       request_for(*client_id_, nowhere),
       {StatusCode::NOT_FOUND, "Record not found for id " + nowhere.to_string()}},
  };
  for (const auto& c : cases) EXPECT_EQ(track(c.request), c.expected) << c.name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events WHERE user_context LIKE 'cross-%'"), 0);
}

TEST_F(GrpcIngestTest, PushEvaluationEventsStoresAResentBatchOnce) {
  cindral::PushEvaluationEventsRequest request;
  for (const char* user : {"a", "b"}) {
    auto* event = request.add_events();
    event->set_feature_key("checkout");
    event->set_environment_id(environment_.to_string());
    event->set_client_id(*client_id_);
    event->set_client_secret(*secret_);
    event->set_user_context(user);
  }
  // Sends the identical request twice. The second reply also says 2 accepted, so the number counts
  // the events received and not the rows added.
  for (int attempt = 0; attempt < 2; ++attempt) {
    cindral::PushEvaluationEventsReply reply;
    auto status = stub_->PushEvaluationEvents(context().get(), request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.accepted(), 2);
    EXPECT_EQ(reply.ack_id().size(), 36u);
  }
  // Two rows, not four, after both attempts. The count is read straight after the replies without
  // waiting, so it also relies on the events being stored before the call answers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'checkout'"), 2);

  // Blanking the secret of one event is enough to refuse the request, although the other event
  // still carries valid credentials.
  request.mutable_events(0)->set_client_secret("");
  cindral::PushEvaluationEventsReply reply;
  auto refused = stub_->PushEvaluationEvents(context().get(), request, &reply);
  EXPECT_EQ(
      (Status{refused.error_code(), refused.error_message()}),
      (Status{grpc::StatusCode::INVALID_ARGUMENT, "client_id and client_secret are required"}));
}

// JSON nested `depth` deep: arrays, or objects of one member.
std::string nested_json(int depth, bool objects) {
  std::string text;
  // An object level takes six characters, five to open and one to close, and the innermost 1 adds
  // one more: 128 levels make 769. Arrays need two per level and fit easily. The cast comes first
  // so that the product is computed as size_t.
  text.reserve(static_cast<std::size_t>(depth) * 6 + 1);
  for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST_F(GrpcIngestTest, DeeplyNestedJsonIsRefusedAndTheServerLives) {
  // Puts the nested text into variant_value of a single, otherwise valid event. The key is a
  // parameter because the counts below tell refused from accepted events by it.
  auto push = [](const std::string& key, const std::string& value) {
    cindral::PushEvaluationEventsRequest request;
    auto* event = request.add_events();
    event->set_feature_key(key);
    event->set_environment_id(environment_.to_string());
    event->set_client_id(*client_id_);
    event->set_client_secret(*secret_);
    event->set_user_context("deep");
    event->set_variant_value(value);
    cindral::PushEvaluationEventsReply reply;
    auto status = stub_->PushEvaluationEvents(context().get(), request, &reply);
    return Status{status.error_code(), status.error_message()};
  };
  // The same text by the other route, as the metadata of a metric event, so both calls are held to
  // the same limit.
  auto track_with = [](const std::string& metadata) {
    cindral::TrackMetricRequest request;
    request.set_client_id(*client_id_);
    request.set_client_secret(*secret_);
    *request.add_events() = metric_event("deep");
    request.mutable_events(0)->set_metadata(metadata);
    return track(request);
  };
  const Status variant_refused{grpc::StatusCode::INVALID_ARGUMENT,
                               "variant_value is nested deeper than 128 levels"};
  const Status metadata_refused{grpc::StatusCode::INVALID_ARGUMENT,
                                "metadata is nested deeper than 128 levels"};
  // 129 levels is one too many and 128 is accepted further down, which pins the limit from both
  // sides. The two large cases check that the text is refused before anything recurses into it.
  const struct {
    const char* name;
    int depth;
    bool objects;
  } cases[] = {
      {"100,000 arrays", 100'000, false},  // ended the process through the writer's recursion
      {"50,000 objects", 50'000, true},    // reached the database's stack depth limit
      {"129 arrays", 129, false},
  };
  // All cases talk to the same server, so if one of them brought the process down, it would show
  // here and not just in a later test.
  for (const auto& c : cases) {
    const std::string value = nested_json(c.depth, c.objects);
    EXPECT_EQ(push("deep", value), variant_refused) << c.name;
    EXPECT_EQ(track_with(value), metadata_refused) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'deep'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events WHERE user_context = 'deep'"), 0);

  // As deep as any JSON the server takes: stored, and read back as it was sent.
  for (bool objects : {false, true}) {
    // Exactly at the limit, once as arrays and once as objects.
    const std::string value = nested_json(128, objects);
    // The two rounds use different keys so that they are two separate evaluations. Both match
    // 'deep-%', while the plain "deep" of the refused events does not.
    EXPECT_EQ(push(objects ? "deep-objects" : "deep-arrays", value),
              (Status{grpc::StatusCode::OK, ""}));
    EXPECT_EQ(track_with(value), (Status{grpc::StatusCode::OK, ""}));
  }
  // Two rows match the key pattern but only the one made of objects equals this value, hence 1.
  // Comparing as jsonb checks the content, not the spelling of the text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key LIKE 'deep-%' "
                  "AND evaluation_value = $1::jsonb",
                  nested_json(128, true)),
            1);
  // One metric event from each round of 128 levels. The refused ones left none, as the zero count
  // above has shown.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_events WHERE user_context = 'deep'"), 2);
}

TEST_F(GrpcIngestTest, PushEvaluationEventsRefusesAnotherTeamsEnvironment) {
  cindral::PushEvaluationEventsRequest request;
  // The client's own environment goes first and the foreign one second, so the refusal must also
  // cover an event that would have been accepted alone.
  for (const Uuid& environment : {environment_, foreign_environment_}) {
    auto* event = request.add_events();
    event->set_feature_key("cross-team");
    event->set_environment_id(environment.to_string());
    event->set_client_id(*client_id_);
    event->set_client_secret(*secret_);
  }
  cindral::PushEvaluationEventsReply reply;
  auto refused = stub_->PushEvaluationEvents(context().get(), request, &reply);
  EXPECT_EQ((Status{refused.error_code(), refused.error_message()}),
            (Status{grpc::StatusCode::PERMISSION_DENIED,
                    "environment_id does not belong to the client's team"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_evaluations WHERE feature_key = 'cross-team'"), 0);
}

TEST_F(GrpcIngestTest, PushUserAssignmentsStoresTheStreamOrRefusesItsBatch) {
  std::vector<cindral::UserFlagAssignment> messages;
  // The users u0 to u500 are all different, so no two messages describe the same assignment and
  // the table must end up with exactly 501 rows.
  for (int i = 0; i < 501; ++i) messages.push_back(assignment("u" + std::to_string(i), feature_));
  cindral::PushUserAssignmentsReply reply;
  // Compressed messages are taken like plain ones.
  ASSERT_EQ(push_assignments(messages, &reply, true), (Status{grpc::StatusCode::OK, ""}));
  EXPECT_EQ(reply.ack_id().size(), 36u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_flag_assignments"), 501);

  // The second case begins with a valid assignment for x. It must not be stored when y is refused,
  // which is why the count after the loop is still 501.
  const struct {
    const char* name;
    std::vector<cindral::UserFlagAssignment> messages;
    Status expected;
  } cases[] = {
      {"empty stream", {}, {grpc::StatusCode::INVALID_ARGUMENT, "empty stream"}},
      {"flag of another team",
       {assignment("x", feature_), assignment("y", foreign_feature_)},
       {grpc::StatusCode::PERMISSION_DENIED,
        "feature or environment does not belong to the client's team"}},
  };
  for (const auto& c : cases) {
    cindral::PushUserAssignmentsReply refused;
    EXPECT_EQ(push_assignments(c.messages, &refused), c.expected) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_flag_assignments"), 501);
}

// A server of its own, stopped gracefully while 32 callers keep its writer queue full.
TEST(GrpcIngestStopTest, GracefulStopEndsWithinItsLimitAndKeepsEveryAcknowledgedBatch) {
#ifdef __SANITIZE_ADDRESS__
  // Its bounds are times: under the sanitizer's slowdown the writer acknowledges no batch within
  // a call's wait, and the stop's limit cannot be told from the library's own slowness.
  GTEST_SKIP() << "timed bounds do not hold under AddressSanitizer";
#endif
  // A separate database means the query at the end sees this test's rows alone. Declared first, it
  // is destroyed last, after the server and the pool that use it.
  testing::MigratedDatabase database;
  auto pool = db::Pool::connect(database.url()).value();
  BlockingPool blocking(40);
  auto server = rpc::serve_grpc(
      blocking,
      rpc::GrpcServerInputs{
          .tls = std::nullopt,
          .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
          .pool = pool,
          .updates = logic::FeatureUpdates(logic::kFeatureUpdatesCapacity).sender(),
          .revocations = logic::ClientRevocations(logic::kClientRevocationsCapacity).sender(),
          .call_evaluations = ingest_evaluation_logic(pool),
          .writer_evaluations = ingest_evaluation_logic(pool),
      });
  ASSERT_NE(server, nullptr);
  const Uuid team = Uuid::v4();
  const Uuid environment = Uuid::v4();
  ASSERT_TRUE(
      pool->exec("INSERT INTO teams (id, name, description) VALUES ($1, 'stop', '')", team));
  ASSERT_TRUE(
      pool->exec("INSERT INTO environments (id, name, active, team_id) "
                 "VALUES ($1, 'production', TRUE, $2)",
                 environment, team));
  auto client = db::ClientRepository(pool).create_client(
      team, db::NewSdkClient{.name = "sdk",
                             .description = std::nullopt,
                             .web_origins = std::nullopt,
                             .environment_id = environment,
                             .enabled = true,
                             .client_type = db::ClientType::Backend});
  ASSERT_TRUE(client.has_value());
  auto stub = cindral::FeatureEvaluation::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));

  // 32 batches of 1,000 events wait at any time: more than the writer stores in the second the
  // stop gives (the whole queue was written before the stop returned, however long it took).
  constexpr int kCallers = 32;
  // With 32 callers this puts up to 32,000 events in flight at once.
  constexpr int kEvents = 1'000;
  // Set only after the stop has returned, so the callers go on sending while the server shuts
  // down. Their calls then fail and the loops run on until they see the flag.
  std::atomic<bool> stopping = false;
  // Guards acknowledged, which the callers fill while the main thread polls it. After the joins
  // the main thread reads it without the lock.
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    // The caller number is copied because the loop variable moves on. The rest is captured by
    // reference, which holds because the threads are joined before those locals end.
    callers.emplace_back([&, caller] {
      for (int round = 0; !stopping; ++round) {
        // One key per batch, for example "stop-3-7" for the eighth batch of caller 3, so the
        // number of rows under a key tells whether that batch was stored in full.
        const std::string key = "stop-" + std::to_string(caller) + "-" + std::to_string(round);
        cindral::PushEvaluationEventsRequest request;
        for (int i = 0; i < kEvents; ++i) {
          auto* event = request.add_events();
          event->set_feature_key(key);
          event->set_environment_id(environment.to_string());
          event->set_client_id(client->client.id.to_string());
          event->set_client_secret(client->api_key);
          event->set_user_context("user-" + std::to_string(i));
          // Different users and times, from 1,700,000,000,000 to 1,700,000,000,999, keep the 1,000
          // events of a batch from being taken for one another.
          event->set_evaluated_at_unix_ms(1'700'000'000'000 + i);
        }
        cindral::PushEvaluationEventsReply reply;
        grpc::ClientContext call;
        call.set_deadline(std::chrono::system_clock::now() + 20s);
        // Only an OK counts as a promise. A batch whose call failed may or may not have been
        // stored, and the final check does not ask about it.
        if (stub->PushEvaluationEvents(&call, request, &reply).ok()) {
          std::lock_guard lock(mutex);
          acknowledged.push_back(key);
        }
      }
    });
  }
  // Some batches stored first (however slow the build), then a moment for the queue to fill.
  const auto first_deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < first_deadline) {
    {
      // The inner block releases the lock before the sleep. Holding it meanwhile would keep the
      // callers from recording their batches.
      std::lock_guard lock(mutex);
      if (!acknowledged.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  const auto started = std::chrono::steady_clock::now();
  server->stop_gracefully(1s);
  const auto took = std::chrono::steady_clock::now() - started;
  stopping = true;
  for (auto& caller : callers) caller.join();

  // The limit, the one job being written and the library's own shutdown.
  EXPECT_LT(took, 5s);
  // Looking up a key that has no rows yields 0, so a lost batch shows as 0 against 1,000.
  std::map<std::string, long> stored;
  auto rows = pool->exec("SELECT feature_key, COUNT(*) FROM feature_evaluations GROUP BY 1");
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) stored[row[0].as<std::string>()] = row[1].as<long>();
  // Without this the loop below would pass with nothing to check, for instance when the wait of 60
  // seconds ran out before the first acknowledgement.
  EXPECT_FALSE(acknowledged.empty());
  // The count has to match exactly: fewer rows mean that part of an acknowledged batch was lost,
  // more that it was written twice.
  for (const auto& key : acknowledged) EXPECT_EQ(stored[key], kEvents) << key;
}

}  // namespace
}  // namespace quorvel::grpc_ingest_test
