// StreamUpdates spoken to with a grpc++ client: the first message and its refusals, the
// deadline for it, snapshots, live changes filtered by team and keys, heartbeats, relay status,
// the endings by revocation and re-check, and a reader that falls behind; and, with the server
// wired as start-up wires it, the end of a client's streams as soon as a change of the client
// made elsewhere reaches the process through the change feed.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cluster/resync.hpp"
#include "config/ip_network.hpp"
#include "core/blocking_pool.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"
#include "support/test_app.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::grpc_stream_test {
namespace {

using namespace std::chrono_literals;
using Stream = grpc::ClientReaderWriter<cindral::StreamRequest, cindral::FeatureUpdate>;

// Each server takes ownership of two of these, one for calls and one for its writer, so every call
// builds a new one over the shared pool.
std::unique_ptr<logic::FeatureEvaluationLogic> evaluation_logic(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(std::move(pool)), std::nullopt);
}

// What a test has to keep of a client: the id and the clear secret to subscribe with, and the team
// that published changes must carry to reach it.
struct Client {
  Uuid id;
  Uuid team;
  std::string secret;
};

// An open call; the context outlives the stream.
struct OpenStream {
  // Declared before the stream because members are destroyed in reverse order; this is what lets
  // the context live longer than the stream.
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<Stream> stream;

  // Waits for the next message. If the stream has ended, the test is marked failed and an empty
  // update is returned. The text after << is evaluated only on failure, so finish_text does not
  // finish a stream that is still running.
  cindral::FeatureUpdate read() {
    cindral::FeatureUpdate update;
    EXPECT_TRUE(stream->Read(&update)) << "the stream ended: " << finish_text();
    return update;
  }
  // Gives code and text together, such as "5 client not found" for NOT_FOUND. Finish may be called
  // once for a stream, so nothing can be done with the stream after this.
  std::string finish_text() {
    grpc::Status status = stream->Finish();
    return std::to_string(status.error_code()) + " " + status.error_message();
  }
  // Reads until the call ends; the messages read before and the final status.
  std::pair<std::vector<cindral::FeatureUpdate>, grpc::Status> read_to_end() {
    // Returns only when the server ends the call or the context's deadline passes, so a stream
    // that wrongly stays open shows up as a DEADLINE_EXCEEDED status and not as a test that hangs.
    std::vector<cindral::FeatureUpdate> read;
    cindral::FeatureUpdate update;
    while (stream->Read(&update)) read.push_back(update);
    return {std::move(read), stream->Finish()};
  }
  // Reads up to and including SNAPSHOT_COMPLETE.
  std::vector<cindral::FeatureUpdate> read_snapshot() {
    // Unless the stream broke off, the last element is the SNAPSHOT_COMPLETE message itself, so a
    // snapshot of three flags comes back with four elements.
    std::vector<cindral::FeatureUpdate> read;
    for (;;) {
      cindral::FeatureUpdate update;
      if (!stream->Read(&update)) {
        ADD_FAILURE() << "the stream ended in its snapshot: " << finish_text();
        return read;
      }
      read.push_back(update);
      if (update.action() == wire::kUpdateSnapshotComplete) return read;
    }
  }
};

// A stream whose snapshot was read, ended as a lagging stream ends: LAGGED, then
// ResourceExhausted.
void expect_ended_as_lagging(OpenStream& stream) {
  // The single expected message is LAGGED, so no change may be waiting unread on the stream when
  // this is called. A failed ASSERT leaves only this helper.
  auto [read, status] = stream.read_to_end();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.front().action(), wire::kUpdateLagged);
  EXPECT_EQ(read.front().error(), "lagged");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "update stream fell behind; retry later");
}

// Builds the first message of a stream. Without keys it asks for the whole team's flags. The role
// is a plain number so that tests can name any; 1 is treated by the server as a relay, 2 is not.
cindral::StreamRequest subscribe_request(const Client& client, std::vector<std::string> keys = {},
                                         std::string node_id = "", int role = 0) {
  cindral::StreamRequest request;
  auto* subscribe = request.mutable_subscribe();
  subscribe->set_client_id(client.id.to_string());
  subscribe->set_client_secret(client.secret);
  for (auto& key : keys) subscribe->add_feature_keys(std::move(key));
  subscribe->set_node_id(std::move(node_id));
  subscribe->set_role(static_cast<cindral::SubscriberRole>(role));
  return request;
}

// A flag that exists only in the message, with a new id on each call and no row in the database.
// Team and key are what the server's filters decide by.
cindral::FeatureFull flag_of(const Uuid& team, const std::string& key) {
  cindral::FeatureFull feature;
  feature.set_id(Uuid::v4().to_string());
  feature.set_key(key);
  feature.set_team_id(team.to_string());
  feature.set_feature_type("Simple");
  return feature;
}

class GrpcStreamTest : public ::testing::Test {
 protected:
  // The three channels are made before the server because start_server takes their senders. The
  // fixture keeps the channels so that tests can publish on them, playing the part of the rest of
  // the program.
  static void SetUpTestSuite() {
    database_ = new testing::MigratedDatabase();
    pool_ = new std::shared_ptr<db::Pool>(db::Pool::connect(database_->url()).value());
    blocking_ = new BlockingPool(8);
    updates_ = new logic::FeatureUpdates(logic::kFeatureUpdatesCapacity);
    revocations_ = new logic::ClientRevocations(logic::kClientRevocationsCapacity);
    resyncs_ = new logic::StreamResyncs(logic::kStreamResyncsCapacity);
    server_ = start_server().release();
    ASSERT_NE(server_, nullptr);
    channel_ = new std::shared_ptr<grpc::Channel>(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
  }

  // Separate from the setup so that a test can start a server of its own to stop. Such a server
  // shares the fixture's channels, so a change published there reaches the streams of both.
  static std::unique_ptr<rpc::GrpcServer> start_server() {
    // Relay status and credentials are looked at every 300 ms here, so the tests that wait for one
    // of these rounds take a fraction of a second.
    return rpc::serve_grpc(
        *blocking_, rpc::GrpcServerInputs{
                        .tls = std::nullopt,
                        .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
                        .pool = *pool_,
                        .updates = updates_->sender(),
                        .revocations = revocations_->sender(),
                        .resyncs = resyncs_->sender(),
                        .call_evaluations = evaluation_logic(*pool_),
                        .writer_evaluations = evaluation_logic(*pool_),
                        // The first-message limit leaves room for compressing a
                        // large message on a loaded machine.
                        .stream_timings = {.first_message_limit = 1500ms,
                                           .relay_keepalive_period = 300ms,
                                           .recheck_period = 300ms},
                    });
  }

  // The server is stopped without waiting for open streams, and before the blocking pool, the
  // channels and the database pool it uses are deleted.
  static void TearDownTestSuite() {
    delete channel_;
    server_->stop_now();
    delete server_;
    delete blocking_;
    delete resyncs_;
    delete revocations_;
    delete updates_;
    delete pool_;
    delete database_;
  }

  // A failed statement marks the test failed and returns from this function only; the statements
  // after the call still run.
  template <class... Args>
  static void run(std::string_view sql, const Args&... args) {
    auto outcome = (*pool_)->exec(sql, args...);
    ASSERT_TRUE(outcome.has_value()) << sql << ": " << outcome.error().debug();
  }

  // A team with an environment and an enabled client of it.
  static Client add_client() {
    const Uuid team = Uuid::v4();
    const Uuid environment = Uuid::v4();
    // The team's name contains its UUID, so the many teams made in the shared database never have
    // the same name.
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
        "team " + team.to_string());
    run("INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'production', TRUE, $2)",
        environment, team);
    db::ClientRepository clients(*pool_);
    // The clear key is available in this result; every later subscription of the test depends on
    // keeping it.
    auto created =
        clients.create_client(team, db::NewSdkClient{.name = "sdk",
                                                     .environment_id = environment,
                                                     .enabled = true,
                                                     .client_type = db::ClientType::Backend});
    EXPECT_TRUE(created.has_value());
    return Client{created->client.id, team, created->api_key};
  }

  // Writes the row and announces nothing on the update channel, so the flag shows up in snapshots
  // taken afterwards and not as a live change on a stream already open.
  static void add_flag(const Uuid& team, const std::string& key) {
    run("INSERT INTO features (id, key, feature_type, team_id) VALUES ($1, $2, 'Simple', $3)",
        Uuid::v4(), key, team);
  }

  // Opens the call and sends first if there is one. With nullopt the request side stays open and
  // silent, and the caller decides whether to close it or let the server's limit run out.
  static OpenStream open(std::optional<cindral::StreamRequest> first) {
    OpenStream open;
    open.context = std::make_unique<grpc::ClientContext>();
    // Bounds every later read on the stream: a message that never comes turns into a failed read
    // within a minute.
    open.context->set_deadline(std::chrono::system_clock::now() + 60s);
    // The stub exists only for this statement; the stream goes on without it, but not without the
    // context, which is why both are kept in OpenStream.
    open.stream = cindral::FeatureEvaluation::NewStub(*channel_)->StreamUpdates(open.context.get());
    if (first) {
      // True means only that the message was accepted for sending. Whether the server takes the
      // subscription shows in the first read.
      EXPECT_TRUE(open.stream->Write(*first));
    }
    return open;
  }

  // A subscribed stream whose snapshot has been read.
  static OpenStream subscribed(const Client& client, std::vector<std::string> keys = {}) {
    // Reading the snapshot to its end first means that the next message a test reads belongs to
    // what the test does afterwards.
    OpenStream stream = open(subscribe_request(client, std::move(keys)));
    stream.read_snapshot();
    return stream;
  }

  // Goes straight to the channel and past the database, so a test can announce flags and deletions
  // for which no row exists.
  static void publish(cindral::FeatureUpdate update) { updates_->send(std::move(update)); }

  static testing::MigratedDatabase* database_;
  static std::shared_ptr<db::Pool>* pool_;
  static BlockingPool* blocking_;
  static logic::FeatureUpdates* updates_;
  static logic::ClientRevocations* revocations_;
  static logic::StreamResyncs* resyncs_;
  static rpc::GrpcServer* server_;
  static std::shared_ptr<grpc::Channel>* channel_;
};

testing::MigratedDatabase* GrpcStreamTest::database_ = nullptr;
std::shared_ptr<db::Pool>* GrpcStreamTest::pool_ = nullptr;
BlockingPool* GrpcStreamTest::blocking_ = nullptr;
logic::FeatureUpdates* GrpcStreamTest::updates_ = nullptr;
logic::ClientRevocations* GrpcStreamTest::revocations_ = nullptr;
logic::StreamResyncs* GrpcStreamTest::resyncs_ = nullptr;
rpc::GrpcServer* GrpcStreamTest::server_ = nullptr;
std::shared_ptr<grpc::Channel>* GrpcStreamTest::channel_ = nullptr;

TEST_F(GrpcStreamTest, FirstMessagesThatDoNotSubscribeEndTheCall) {
  const Client client = add_client();
  const Client disabled = add_client();
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", disabled.id);
  // Takes the client by value, so the changed secret stays in the copy. The id is set on the
  // finished request because Client holds a Uuid, which could not carry a text such as "abc".
  auto with = [](Client c, std::string id, std::string secret) {
    c.secret = std::move(secret);
    auto request = subscribe_request(c);
    request.mutable_subscribe()->set_client_id(std::move(id));
    return request;
  };
  // Complete in itself, so the refusal it meets is due only to its coming before a subscription.
  cindral::StreamRequest heartbeat;
  heartbeat.mutable_heartbeat()->set_ts_unix_ms(1);
  struct Case {
    const char* name;
    std::optional<cindral::StreamRequest> first;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string id = client.id.to_string();
  // The order of the entries shows the order of the checks: a missing secret is reported even with
  // an id that is no UUID, then come the form of the id, the lookup, the secret and the enabled
  // flag. An empty id and an empty secret share one message here.
  const std::vector<Case> cases = {
      {"half-closed without a message", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT,
       "missing subscribe message"},
      {"a heartbeat first", heartbeat, grpc::StatusCode::INVALID_ARGUMENT,
       "first message must be subscribe"},
      {"no payload", cindral::StreamRequest(), grpc::StatusCode::INVALID_ARGUMENT,
       "first message must be subscribe"},
      {"empty secret, id not even a UUID", with(client, "abc", ""),
       grpc::StatusCode::INVALID_ARGUMENT, "client_id and client_secret are required"},
      {"empty id", with(client, "", client.secret), grpc::StatusCode::INVALID_ARGUMENT,
       "client_id and client_secret are required"},
      {"id of three letters", with(client, "abc", "s"), grpc::StatusCode::INVALID_ARGUMENT,
       "client_id must be a UUID"},
      {"id with a leading blank", with(client, " " + id, client.secret),
       grpc::StatusCode::INVALID_ARGUMENT, "client_id must be a UUID"},
      {"unknown client", with(client, Uuid::v4().to_string(), "s"), grpc::StatusCode::NOT_FOUND,
       "client not found"},
      {"wrong secret", with(client, id, client.secret + "x"), grpc::StatusCode::UNAUTHENTICATED,
       "invalid client_secret"},
      {"disabled client", subscribe_request(disabled), grpc::StatusCode::PERMISSION_DENIED,
       "client is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStream stream = open(c.first);
    // Half-closes the request side. For the case without a message this is what makes the server
    // answer at once that the subscription is missing; left open, the call would run into the
    // first-message limit instead.
    stream.stream->WritesDone();
    auto [read, status] = stream.read_to_end();
    // A refused call must not deliver a single update before its status.
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// Stream messages go through the same bounded decoder as every request: a small gzip message
// that would inflate to twice the 4 MiB limit is refused without being inflated whole.
TEST_F(GrpcStreamTest, CompressedFirstMessagesAreBounded) {
  const Client client = add_client();
  struct Case {
    const char* name;
    std::size_t padding;
    grpc::StatusCode code;
    std::string message;
  };
  // The padding is 8 x 1024 x 1024 = 8388608 equal characters, which gzip shrinks to a few
  // kilobytes. The message is therefore small on the wire, and only the inflating can run into the
  // limit of 4194304.
  const std::vector<Case> cases = {
      {"small", 0, grpc::StatusCode::OK, ""},
      {"inflating past 4 MiB", 8 * 1024 * 1024, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Received message larger than max (inflates past 4194304 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put together by hand and not with open(), because the compression has to be set on the
    // context before the call is started.
    OpenStream stream;
    stream.context = std::make_unique<grpc::ClientContext>();
    stream.context->set_deadline(std::chrono::system_clock::now() + 60s);
    stream.context->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    stream.stream =
        cindral::FeatureEvaluation::NewStub(*channel_)->StreamUpdates(stream.context.get());
    cindral::StreamRequest request = subscribe_request(client);
    // The node id serves only to carry the padding. The request keeps role 0, so no relay status
    // is involved.
    request.mutable_subscribe()->set_node_id(std::string(c.padding, ' '));
    // The result is not checked: the server may refuse the message and end the call while it is
    // still being written, and the status read below tells what happened.
    stream.stream->Write(request);
    // An accepted stream does not end on its own, so reading it to its end would last until the
    // 60-second deadline; the finished snapshot is proof enough.
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(stream.read_snapshot().back().action(), wire::kUpdateSnapshotComplete);
      continue;
    }
    auto [read, status] = stream.read_to_end();
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST_F(GrpcStreamTest, NoSubscriptionWithinTheLimitEndsTheCall) {
  // The request side stays open and silent.
  OpenStream stream = open(std::nullopt);
  auto [read, status] = stream.read_to_end();
  EXPECT_TRUE(read.empty());
  // The context's own deadline of 60 seconds would give the same code, so it is the text that
  // shows the server ended the call. That text is fixed: it names 10 s under this fixture's limit
  // of 1500 ms as well.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "no subscribe message within 10 s");
}

TEST_F(GrpcStreamTest, SnapshotsHoldTheTeamsFlagsOrTheRequestedKeys) {
  const Client client = add_client();
  const Client other = add_client();
  // Inserted in an order that is not alphabetical, so the sorted result below cannot come from the
  // order of insertion.
  for (const char* key : {"beta", "alpha", "gamma"}) add_flag(client.team, key);
  add_flag(other.team, "other-team");

  {
    SCOPED_TRACE("whole team, by key");
    OpenStream stream = open(subscribe_request(client));
    auto snapshot = stream.read_snapshot();
    // Three flags and the closing SNAPSHOT_COMPLETE make four. The other team's flag would make a
    // fifth.
    ASSERT_EQ(snapshot.size(), 4u);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(snapshot[i].action(), wire::kUpdateSnapshot);
      EXPECT_EQ(snapshot[i].feature().team_id(), client.team.to_string());
      // A snapshot message carries its key inside the feature; the separate feature_key is for
      // deletes, which have no feature.
      EXPECT_TRUE(snapshot[i].feature_key().empty());
      // 36 characters is the length of a UUID in its hyphenated form.
      EXPECT_EQ(snapshot[i].message_id().size(), 36u);
      keys.push_back(snapshot[i].feature().key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_GT(snapshot[3].server_time_unix_ms(), 0);
  }
  {
    SCOPED_TRACE("requested keys: a missing key first as DELETE, another team's key missing");
    // Four keys are asked for and four messages come, but not one for each: beta counts once
    // although it is listed twice, nope and other-team each give a DELETE, and SNAPSHOT_COMPLETE
    // closes. A key of another team is answered just like a key that does not exist.
    OpenStream stream = open(subscribe_request(client, {"beta", "nope", "beta", "other-team"}));
    auto snapshot = stream.read_snapshot();
    ASSERT_EQ(snapshot.size(), 4u);
    std::vector<std::string> deleted;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(snapshot[i].action(), wire::kUpdateDelete);
      EXPECT_FALSE(snapshot[i].has_feature());
      deleted.push_back(snapshot[i].feature_key());
    }
    // The order among the deletes is not part of what is tested, so they are sorted before the
    // comparison; that they come before the flags is checked by their positions.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"nope", "other-team"}));
    EXPECT_EQ(snapshot[2].action(), wire::kUpdateSnapshot);
    EXPECT_EQ(snapshot[2].feature().key(), "beta");
    EXPECT_EQ(snapshot[3].action(), wire::kUpdateSnapshotComplete);
  }
  {
    SCOPED_TRACE("a team without flags");
    const Client empty = add_client();
    OpenStream stream = open(subscribe_request(empty));
    auto snapshot = stream.read_snapshot();
    // The completion message is sent even when there is nothing to list, so a client can tell an
    // empty team from a snapshot still under way.
    ASSERT_EQ(snapshot.size(), 1u);
  }
}

TEST_F(GrpcStreamTest, LargeSnapshotsArriveWholeAndInOrder) {
  const Client client = add_client();
  // One statement makes 450 flags. The numbers are padded to four digits so that the order of the
  // texts is the order of the numbers; unpadded, flag-10 would sort before flag-2. The ids are
  // random, so they cannot produce this order by chance.
  run("INSERT INTO features (id, key, feature_type, team_id) "
      "SELECT gen_random_uuid(), 'flag-' || lpad(n::text, 4, '0'), 'Simple', $1 "
      "FROM generate_series(1, 450) AS n",
      client.team);
  OpenStream stream = open(subscribe_request(client));
  auto snapshot = stream.read_snapshot();
  // 450 flags and the completion message.
  ASSERT_EQ(snapshot.size(), 451u);
  for (std::size_t i = 0; i < 450; ++i) {
    char expected[16];
    // Numbers start at 1 in the table and at 0 in the snapshot, hence i + 1: element 0 must be
    // flag-0001 and element 449 flag-0450.
    std::snprintf(expected, sizeof expected, "flag-%04zu", i + 1);
    ASSERT_EQ(snapshot[i].feature().key(), expected) << i;
  }
}

// A marker of the client's own team closes each case: whatever was dropped before it never
// arrives, so the next message read is the marker itself.
TEST_F(GrpcStreamTest, LiveChangesAreFilteredByTeamAndKeys) {
  const Client client = add_client();
  const Client other = add_client();
  OpenStream all = subscribed(client);
  OpenStream keyed = subscribed(client, {"wanted"});
  // A list holding one empty key is not an empty list: without keys a stream gets the whole team,
  // with this one it gets nothing. What it was spared is checked at the end of the test.
  OpenStream nothing = subscribed(client, {""});

  auto marker = [&](const std::string& key) {
    publish(wire::upsert_update(flag_of(client.team, key)));
  };

  // The two flags say which stream should see the update before the marker.
  struct Case {
    const char* name;
    cindral::FeatureUpdate update;
    bool to_all;
    bool to_keyed;
  };
  // Built by hand with a key but without a feature, so nothing in it tells which team it belongs
  // to. It must reach nobody, although the key itself is one the second stream asked for.
  cindral::FeatureUpdate bare_delete;
  bare_delete.set_message_id(Uuid::v4().to_string());
  bare_delete.set_action(wire::kUpdateDelete);
  bare_delete.set_feature_key("wanted");
  const std::vector<Case> cases = {
      {"own team, listed key", wire::upsert_update(flag_of(client.team, "wanted")), true, true},
      {"own team, other key", wire::upsert_update(flag_of(client.team, "unwanted")), true, false},
      {"other team", wire::upsert_update(flag_of(other.team, "wanted")), false, false},
      {"own team's delete", wire::removal_update(client.team, "wanted"), true, true},
      {"delete without a flag", bare_delete, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker uses the key the second stream listed, as any other key would be filtered out
    // there and the read would wait for the deadline.
    const std::string marker_key = "wanted";
    publish(c.update);
    marker(marker_key);
    // For the unwanted key of the client's own team, the first stream reads the update and then
    // the marker, while the keyed stream must read the marker at once. An update let through by
    // mistake would stand in the marker's place and fail the key or the id comparison, or surface
    // in the next case.
    for (auto [stream, expected] : {std::pair{&all, c.to_all}, std::pair{&keyed, c.to_keyed}}) {
      cindral::FeatureUpdate first = stream->read();
      if (expected) {
        // The id decides, not the key: in the first case update and marker have the same key, and
        // only the message id tells them apart.
        EXPECT_EQ(first.message_id(), c.update.message_id());
        EXPECT_EQ(first.action(), c.update.action());
        EXPECT_GT(first.server_time_unix_ms(), 0);
        // A delete reaches the client with the key alone, even where the published update was made
        // for a certain team.
        if (c.update.action() == wire::kUpdateDelete) {
          EXPECT_FALSE(first.has_feature());
          EXPECT_EQ(first.feature_key(), "wanted");
        } else {
          EXPECT_EQ(first.feature().key(), c.update.feature().key());
        }
        first = stream->read();
      }
      EXPECT_EQ(first.feature().key(), marker_key)
          << "stream " << (stream == &all ? "all" : "keyed");
    }
  }
  // A filter holding only the empty text admits no flag at all: the stream stays silent until
  // a message of its own (a heartbeat reply) comes.
  cindral::StreamRequest heartbeat;
  heartbeat.mutable_heartbeat()->set_ts_unix_ms(1);
  // All the updates and markers of the loop were published before this heartbeat. Had the filter
  // let one through, it would have been read here ahead of the reply.
  ASSERT_TRUE(nothing.stream->Write(heartbeat));
  EXPECT_EQ(nothing.read().action(), wire::kUpdateHeartbeat);
}

// A change to many streams is logged once, with the streams that got it, instead of once per
// stream; a stream whose filter refuses it is not counted.
TEST_F(GrpcStreamTest, AChangeIsLoggedOnceForAllItsStreams) {
  const Client client = add_client();
  // Two streams that take the change, one for its whole team and one by key, and a third whose key
  // list refuses it; the expected count is therefore 2.
  OpenStream first = subscribed(client);
  OpenStream second = subscribed(client, {"wanted"});
  OpenStream refusing = subscribed(client, {"other"});
  // Starts after the subscriptions, so their own log lines are not among the records.
  testing::LogCapture capture;
  cindral::FeatureUpdate update = wire::upsert_update(flag_of(client.team, "wanted"));
  publish(update);
  // Reading on both streams shows that the count in the log line matches real deliveries.
  EXPECT_EQ(first.read().message_id(), update.message_id());
  EXPECT_EQ(second.read().message_id(), update.message_id());

  const std::string line = "gRPC: Sending feature update message_id=" + update.message_id() +
                           " key='wanted' to 2 edge client stream(s)";
  // Written once the refusing stream, too, is done with the change.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Polls because the line is written by the server on its own time, after the reads above may
  // already have returned. The ten-second limit turns a missing line into a failed check below.
  while (capture.count(line) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(capture.contains(spdlog::level::info, line));
  std::size_t about_the_change = 0;
  for (const testing::LogRecord& record : capture.records()) {
    // Adds one for each record of level info or higher that mentions the message id. Lines below
    // info may repeat it without being counted.
    about_the_change += record.level >= spdlog::level::info &&
                        record.message.find(update.message_id()) != std::string::npos;
  }
  EXPECT_EQ(about_the_change, 1u) << "no line per stream";
}

TEST_F(GrpcStreamTest, HeartbeatsAreAnsweredAndAcksIgnored) {
  const Client client = add_client();
  OpenStream stream = subscribed(client);
  cindral::StreamRequest ack;
  ack.mutable_ack()->set_message_id("x");
  cindral::StreamRequest heartbeat;
  heartbeat.mutable_heartbeat()->set_ts_unix_ms(1);
  heartbeat.mutable_heartbeat()->set_config_age_ms(5);
  ASSERT_TRUE(stream.stream->Write(ack));
  // Ignored like the ack: a second snapshot would put its messages before the heartbeat reply and
  // fail the first read of the loop.
  ASSERT_TRUE(stream.stream->Write(subscribe_request(client)));  // a second subscription
  // Two rounds show that each heartbeat gets its own reply, not just the first.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stream.stream->Write(heartbeat));
    cindral::FeatureUpdate reply = stream.read();
    EXPECT_EQ(reply.action(), wire::kUpdateHeartbeat);
    EXPECT_EQ(reply.message_id().size(), 36u);
    EXPECT_GT(reply.server_time_unix_ms(), 0);
    // The heartbeat reported an age of 5, so a 0 here shows that the reply does not echo the
    // client's value.
    EXPECT_EQ(reply.config_age_ms(), 0);
    EXPECT_FALSE(reply.has_feature());
    EXPECT_FALSE(reply.has_relay_status());
  }
  // After the client closes its side, changes still arrive.
  stream.stream->WritesDone();
  // Closing the request side ends what the client can say, not what it can hear; the server must
  // not take it for the end of the subscription.
  publish(wire::upsert_update(flag_of(client.team, "after-close")));
  EXPECT_EQ(stream.read().feature().key(), "after-close");
}

TEST_F(GrpcStreamTest, RelaysAreToldTheirRegistration) {
  const Client client = add_client();
  // Reads the snapshot and then one more message, which fixes the order: the relay status follows
  // SNAPSHOT_COMPLETE and does not come in the middle of the flags.
  auto relay_status_after_snapshot = [&](OpenStream& stream) {
    stream.read_snapshot();
    cindral::FeatureUpdate status = stream.read();
    EXPECT_EQ(status.action(), wire::kUpdateRelayStatus);
    EXPECT_GT(status.server_time_unix_ms(), 0);
    return status.relay_status();
  };
  {
    SCOPED_TRACE("no node id");
    // A relay without a node id is still served its snapshot and stream; it is only told why it
    // does not count as registered.
    OpenStream stream = open(subscribe_request(client, {}, "", 1));
    auto status = relay_status_after_snapshot(stream);
    EXPECT_FALSE(status.registered());
    EXPECT_EQ(status.reason(), "relay needs a node_id");
  }
  {
    SCOPED_TRACE("role 2 is no relay");
    OpenStream stream = open(subscribe_request(client, {}, "edge-2", 2));
    stream.read_snapshot();
    // The change is the first thing read after the snapshot, so no relay status was sent in
    // between.
    publish(wire::upsert_update(flag_of(client.team, "next")));
    EXPECT_EQ(stream.read().feature().key(), "next");
  }
  {
    SCOPED_TRACE("unregistered, then registered while open, then removed");
    // The key of a registration joins the client's id and the node id with a colon, so the same
    // node name under another client is another relay.
    const std::string node_key = client.id.to_string() + ":relay-1";
    OpenStream stream = open(subscribe_request(client, {}, "relay-1", 1));
    auto status = relay_status_after_snapshot(stream);
    EXPECT_FALSE(status.registered());
    EXPECT_EQ(status.reason(), "relay not registered");
    // Nothing announces the new row. The stream finds it by looking again at its keep-alive
    // period, 300 ms in this fixture, and the read below waits for that.
    run("INSERT INTO edge_relays (node_key, client_id, node_id, team_id) "
        "VALUES ($1, $2, 'relay-1', $3)",
        node_key, client.id, client.team);
    cindral::FeatureUpdate changed = stream.read();  // at the next keep-alive tick
    EXPECT_EQ(changed.action(), wire::kUpdateRelayStatus);
    EXPECT_TRUE(changed.relay_status().registered());
    EXPECT_EQ(changed.relay_status().reason(), "");
    run("DELETE FROM edge_relays WHERE node_key = $1", node_key);
    // The removal is noticed in the same way, and the text is the one given before the
    // registration.
    changed = stream.read();
    EXPECT_FALSE(changed.relay_status().registered());
    EXPECT_EQ(changed.relay_status().reason(), "relay not registered");
  }
  {
    SCOPED_TRACE("registered from the start");
    const std::string node_key = client.id.to_string() + ":relay-2";
    run("INSERT INTO edge_relays (node_key, client_id, node_id, team_id) "
        "VALUES ($1, $2, 'relay-2', $3)",
        node_key, client.id, client.team);
    // The row was there before the subscription, so the first status already says registered and
    // no tick is needed.
    OpenStream stream = open(subscribe_request(client, {}, "relay-2", 1));
    auto status = relay_status_after_snapshot(stream);
    EXPECT_TRUE(status.registered());
    EXPECT_EQ(status.reason(), "");
  }
}

TEST_F(GrpcStreamTest, StreamsEndWhenTheirCredentialsStopHolding) {
  struct Case {
    const char* name;
    std::string change;  // SQL on the client, $1 its id
    bool revoke;         // announced on the revocation channel, else found by the re-check
    grpc::StatusCode code;
    std::string message;
  };
  // The value 'rotated' is not a SHA-256 digest, so no secret can match it any more. The last case
  // sends nothing on the channel, which leaves the re-check every 300 ms to end the stream.
  const std::vector<Case> cases = {
      {"deleted and revoked", "DELETE FROM clients WHERE id = $1", true,
       grpc::StatusCode::NOT_FOUND, "client not found"},
      {"key rotated and revoked", "UPDATE clients SET api_key_hash = 'rotated' WHERE id = $1", true,
       grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret"},
      {"disabled, found by the re-check", "UPDATE clients SET enabled = FALSE WHERE id = $1", false,
       grpc::StatusCode::PERMISSION_DENIED, "client is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = add_client();
    const Client bystander = add_client();
    OpenStream stream = subscribed(client);
    OpenStream other = subscribed(bystander);
    // The row changes before the revocation is sent: the announcement carries only the client's
    // id, while the expected status depends on what has become of the row.
    run(c.change, client.id);
    if (c.revoke) revocations_->send(logic::ClientRevocation{client.id});
    auto [read, status] = stream.read_to_end();
    // The call ends with its status alone; no LAGGED message or other update goes before it.
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // Another client's stream goes on.
    publish(wire::upsert_update(flag_of(bystander.team, "still-here")));
    EXPECT_EQ(other.read().feature().key(), "still-here");
  }
}

// A reader that stops reading holds its own queue only: a reader beside it receives every
// change, and the stopped one, reading again, gets what was queued, then LAGGED, then the
// status that ends the call.
TEST_F(GrpcStreamTest, AReaderThatFallsBehindIsToldAndEnded) {
  // Both streams have the same client and no key filter, so the one difference between them is
  // that slow is not read during the loop.
  const Client client = add_client();
  OpenStream slow = subscribed(client);
  OpenStream fast = subscribed(client);
  // Big enough that the transport's buffers fill long before the changes run out.
  const std::string padding(16 * 1024, 'x');
  constexpr int kChanges = 600;
  for (int i = 0; i < kChanges; ++i) {
    cindral::FeatureFull feature = flag_of(client.team, "flag-" + std::to_string(i));
    feature.set_description(padding);
    publish(wire::upsert_update(std::move(feature)));
    // Reading each change before publishing the next keeps this stream from falling behind, and
    // shows at every step that the stalled one beside it does not hold it up.
    cindral::FeatureUpdate got = fast.read();
    ASSERT_EQ(got.feature().key(), "flag-" + std::to_string(i));
  }
  auto [read, status] = slow.read_to_end();
  ASSERT_FALSE(read.empty());
  // Fewer messages than changes, even with LAGGED counted in: part of the changes was dropped for
  // this reader.
  EXPECT_LT(read.size(), static_cast<std::size_t>(kChanges));
  // Stops before the last element, which is LAGGED. If 200 messages were read, the first 199 must
  // be flag-0 to flag-198: changes are lost only at the end, never in the middle.
  for (std::size_t i = 0; i + 1 < read.size(); ++i) {
    ASSERT_EQ(read[i].feature().key(), "flag-" + std::to_string(i)) << "in order, none skipped";
  }
  EXPECT_EQ(read.back().action(), wire::kUpdateLagged);
  EXPECT_EQ(read.back().error(), "lagged");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "update stream fell behind; retry later");
}

// After a gap on a cluster link, the streams that may hold flags changed meanwhile are ended as
// lagging streams are, so their clients subscribe again and read the flags afresh: those of the
// order's team (or every stream) that subscribed before its time. A stream of another team, or
// one that subscribed after the time (it read its flags after the change), goes on.
TEST_F(GrpcStreamTest, ResyncOrdersEndTheStreamsSubscribedBeforeTheirTime) {
  // One flag switches between the two kinds of order; the loop derives from it which streams must
  // end and which must stay.
  struct Case {
    const char* name;
    bool for_the_team;  // else for every stream
  };
  const std::vector<Case> cases = {{"an order for one team", true},
                                   {"an order for every stream", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = add_client();
    const Client other = add_client();
    OpenStream early = subscribed(client);
    OpenStream other_early = subscribed(other);
    // The moment of the supposed change lies between the two subscriptions of the same client, so
    // early is on one side of it and late on the other.
    const auto changed = std::chrono::steady_clock::now();
    OpenStream late = subscribed(client);
    // An order without a team stands for every stream. The time comes from the steady clock, so it
    // must be taken in this process and cannot be a wall-clock time.
    resyncs_->send(logic::StreamResync{
        .team_id = c.for_the_team ? std::optional(client.team.to_string()) : std::nullopt,
        .subscribed_before = changed});

    std::vector<OpenStream*> ending = {&early};
    // Each staying stream is paired with its team, since the change published to probe it has to
    // carry that team. late stays under both kinds of order; other_early stays only when the order
    // names the client's team.
    std::vector<std::pair<OpenStream*, Uuid>> staying = {{&late, client.team}};
    if (c.for_the_team) {
      staying.emplace_back(&other_early, other.team);
    } else {
      ending.push_back(&other_early);
    }
    // Waiting for these ends first gives the order time to reach the server before the staying
    // streams are probed.
    for (OpenStream* stream : ending) expect_ended_as_lagging(*stream);
    // Published after the order reached the streams: a stream it ended would read LAGGED.
    for (auto [stream, team] : staying) {
      publish(wire::upsert_update(flag_of(team, "after-resync")));
      cindral::FeatureUpdate got = stream->read();
      EXPECT_EQ(got.action(), wire::kUpdateUpsert);
      EXPECT_EQ(got.feature().key(), "after-resync");
    }
  }
}

// Update streams never end on their own, so a graceful stop that merely waited for its calls
// would sit out its whole grace period and then cut the streams off.
TEST_F(GrpcStreamTest, AGracefulStopEndsOpenStreamsNormally) {
  const Client client = add_client();
  // A server of its own, as stopping the suite's server would take it away from the other tests.
  // It also needs its own channel, so the helpers built on the shared channel are not used.
  std::unique_ptr<rpc::GrpcServer> server = start_server();
  ASSERT_NE(server, nullptr);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()),
                                     grpc::InsecureChannelCredentials());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  auto stream = cindral::FeatureEvaluation::NewStub(channel)->StreamUpdates(&context);
  ASSERT_TRUE(stream->Write(subscribe_request(client)));
  cindral::FeatureUpdate update;
  // The server must be stopped while the stream is fully subscribed; stopping during the snapshot
  // would test something else. The checks up to here are fatal, and none is made once the thread
  // runs, as leaving the test with an unjoined thread would end the process.
  do {
    ASSERT_TRUE(stream->Read(&update));
  } while (update.action() != wire::kUpdateSnapshotComplete);

  // stop_gracefully blocks while the server winds down, so it runs on a thread of its own and this
  // one reads the stream to its end.
  std::thread stopping([&] { server->stop_gracefully(60s); });
  while (stream->Read(&update)) {
  }
  const grpc::Status status = stream->Finish();
  stopping.join();
  // OK means the server closed the stream itself. A stream cut off at the end of the grace period
  // would finish with an error.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OK) << status.error_message();
}

// The server as start-up wires it, with the change feed's listener running and a re-check period
// no test waits for: a client changed by another connection (as another server process would)
// ends its streams as soon as the feed brings the change.
class StreamsFollowTheChangeFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& wiring = app_.wiring();
    // Subscribes to the database's notifications and passes them to the wiring's change feed, the
    // same feed the application's own parts use.
    listener_ = std::make_shared<db::ChangeListener>(app_.database().url(), wiring.change_feed);
    listener_->start();
    // The listener connects in the background. Up to 1000 waits of 10 ms give it ten seconds, and
    // the assertion below tells a listener that never came up from a test that failed for another
    // reason.
    for (int i = 0; i < 1000 && !wiring.change_feed->live(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(wiring.change_feed->live()) << "the listener never listened";
    // Senders and the client store come from the application's wiring and not from channels of the
    // test. That connects the feed to the streams: what the listener brings in travels through
    // these objects. The re-check is set to an hour, so a stream that ends during a test was not
    // ended by it.
    server_ =
        rpc::serve_grpc(app_.server().runtime().blocking(),
                        rpc::GrpcServerInputs{
                            .tls = std::nullopt,
                            .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
                            .pool = app_.pool(),
                            .updates = wiring.services->feature_updates.sender(),
                            .revocations = wiring.revocations->client_revocations.sender(),
                            .resyncs = wiring.services->stream_resyncs.sender(),
                            .clients = wiring.revocations->sdk_clients,
                            .call_evaluations = evaluation_logic(app_.pool()),
                            .writer_evaluations = evaluation_logic(app_.pool()),
                            .stream_timings = {.recheck_period = std::chrono::hours(1)},
                        });
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
  }

  // The pointers are checked because a failed assertion in SetUp leaves them unset and TearDown
  // still runs. The server stops before the listener that feeds it.
  void TearDown() override {
    if (server_) server_->stop_now();
    if (listener_) listener_->stop();
  }

  Client add_client() {
    const Uuid team = Uuid::v4();
    const Uuid environment = Uuid::v4();
    // This helper takes finished SQL text without parameters, so the values are formatted in; they
    // are UUIDs made here, with nothing in them to escape.
    app_.execute(fmt::format("INSERT INTO teams (id, name, description) VALUES ('{}', '{}', '')",
                             team.to_string(), "team " + team.to_string()));
    app_.execute(
        fmt::format("INSERT INTO environments (id, name, active, team_id) VALUES "
                    "('{}', 'production', TRUE, '{}')",
                    environment.to_string(), team.to_string()));
    auto created =
        db::ClientRepository(app_.pool())
            .create_client(team, db::NewSdkClient{.name = "sdk",
                                                  .environment_id = environment,
                                                  .enabled = true,
                                                  .client_type = db::ClientType::Backend});
    EXPECT_TRUE(created.has_value());
    return Client{created->client.id, team, created->api_key};
  }

  // A subscribed stream whose snapshot has been read. Without the change feed's help it would
  // stay open until its deadline.
  OpenStream subscribed(const Client& client) {
    OpenStream open;
    open.context = std::make_unique<grpc::ClientContext>();
    // Shorter than in the other fixture and far below the re-check period of an hour, so a stream
    // the feed fails to end finishes with DEADLINE_EXCEEDED and fails the status check.
    open.context->set_deadline(std::chrono::system_clock::now() + 20s);
    open.stream = cindral::FeatureEvaluation::NewStub(channel_)->StreamUpdates(open.context.get());
    EXPECT_TRUE(open.stream->Write(subscribe_request(client)));
    open.read_snapshot();
    return open;
  }

  // A change of the client's row on a connection of its own: no request of this process
  // announces it.
  void change(std::string_view sql, const Client& client) {
    auto changed = app_.pool()->exec(sql, client.id);
    ASSERT_TRUE(changed.has_value()) << sql << ": " << changed.error().debug();
  }

  // Uses the wiring's channel, the one this server listens on, so the change arrives as one made
  // by the application itself would.
  void publish_to(const Client& client, const std::string& key) {
    app_.wiring().services->feature_updates.send(wire::upsert_update(flag_of(client.team, key)));
  }

  // Declared first and so destroyed last: the listener and the server work on its database, pool
  // and wiring.
  testing::TestApp app_;
  std::shared_ptr<db::ChangeListener> listener_;
  std::unique_ptr<rpc::GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(StreamsFollowTheChangeFeedTest, AClientChangedElsewhereLosesItsStreamsAtOnce) {
  struct Case {
    const char* name;
    std::string change;  // SQL on the client, $1 its id
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"deleted", "DELETE FROM clients WHERE id = $1", grpc::StatusCode::NOT_FOUND,
       "client not found"},
      {"key rotated", "UPDATE clients SET api_key_hash = 'rotated' WHERE id = $1",
       grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret"},
      {"disabled", "UPDATE clients SET enabled = FALSE WHERE id = $1",
       grpc::StatusCode::PERMISSION_DENIED, "client is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = add_client();
    const Client bystander = add_client();
    // Two streams of one client, since a change of the client must end all of them and not just
    // the first one found.
    OpenStream first = subscribed(client);
    OpenStream second = subscribed(client);
    OpenStream other = subscribed(bystander);
    // Only the row is changed. Unlike in the other fixture, no revocation is sent by the test, so
    // the news can come only through the feed.
    change(c.change, client);
    for (OpenStream* stream : {&first, &second}) {
      auto [read, status] = stream->read_to_end();
      // Nothing may arrive between the snapshot and the end, as the status alone tells the client
      // why its stream is over.
      EXPECT_TRUE(read.empty());
      EXPECT_EQ(status.error_code(), c.code) << status.error_message();
      EXPECT_EQ(status.error_message(), c.message);
    }
    // Another client's stream goes on.
    publish_to(bystander, "still-here");
    EXPECT_EQ(other.read().feature().key(), "still-here");
  }
}

TEST_F(StreamsFollowTheChangeFeedTest, ChangesThatLeaveTheCredentialsValidKeepTheStreamOpen) {
  const Client client = add_client();
  const Client bystander = add_client();
  OpenStream stream = subscribed(client);
  OpenStream other = subscribed(bystander);
  // Touches the row without touching id, key digest or enabled flag. The feed reports it like any
  // other change of the client, and the credentials must be found still valid.
  change("UPDATE clients SET name = 'renamed', description = 'new' WHERE id = $1", client);
  // Committed after the rename: once its stream has ended, the rename has reached the process.
  change("DELETE FROM clients WHERE id = $1", bystander);
  // Waiting for the bystander's end replaces a fixed pause, which would either be too short on a
  // loaded machine or slow everywhere else.
  auto [read, status] = other.read_to_end();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();

  publish_to(client, "after-rename");
  // Had the rename ended the stream, this read would fail and report the final status.
  EXPECT_EQ(stream.read().feature().key(), "after-rename");
}

// The whole road of a resync but the cluster link: flags changed through another connection (as
// through another server process) reach the change log by the database's own notes, and the
// orders the log gives for the window end exactly the changed teams' streams.
TEST_F(StreamsFollowTheChangeFeedTest, FlagsChangedElsewhereEndTheirTeamsStreamsAtAResync) {
  struct Case {
    const char* name;
    // The team's id is filled in by fmt, so a literal brace in these statements would have to be
    // doubled.
    std::string change;  // SQL, {0} the team's id
  };
  const std::vector<Case> cases = {
      {"a new flag",
       "INSERT INTO features (id, key, feature_type, team_id) VALUES "
       "(gen_random_uuid(), 'made-elsewhere', 'Simple', '{0}')"},
      {"a new context",
       "INSERT INTO contexts (id, key, team_id) VALUES "
       "(gen_random_uuid(), 'ctx-elsewhere', '{0}')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Attached to the feed before the teams are made, so that it is there to record their notes.
    cluster::TeamChangeLog log(*app_.wiring().change_feed);
    const auto created = std::chrono::steady_clock::now();
    const Client client = add_client();
    const Client bystander = add_client();
    // The notes of the two new teams (their rows and environments) come first, so the window
    // below holds only the change. Notes arrive in commit order: once the note of a third team
    // committed after them has arrived, so have theirs.
    const Uuid fence = Uuid::v4();
    app_.execute(fmt::format("INSERT INTO teams (id, name, description) VALUES ('{}', '{}', '')",
                             fence.to_string(), "fence " + fence.to_string()));
    // Asks the log again every 5 ms until it holds count orders for the window or ten seconds are
    // over, and returns what it has either way. The callers compare the size, which catches too
    // few orders and too many alike.
    auto wait_for_orders = [&](std::chrono::steady_clock::time_point window_start,
                               std::size_t count) {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      auto orders = log.orders_since(window_start);
      while (orders.size() < count && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
        orders = log.orders_since(window_start);
      }
      return orders;
    };
    // Client, bystander and fence make three teams and three orders: the several rows written for
    // one team are gathered into a single order.
    ASSERT_EQ(wait_for_orders(created, 3).size(), 3u);
    // Taken after the notes of the three teams have arrived and before the change is made, so the
    // change is the only thing the window can hold. The streams are opened in between, after the
    // window's start and before the change that must end them.
    const auto window_start = std::chrono::steady_clock::now();
    OpenStream stream = subscribed(client);
    OpenStream other = subscribed(bystander);
    // fmt::runtime is needed because the format text comes from the table and is not known at
    // compile time.
    app_.execute(fmt::format(fmt::runtime(c.change), client.team.to_string()));

    const auto orders = wait_for_orders(window_start, 1);
    // One order, naming the changed team: the bystander's and the fence's teams must not appear,
    // or their streams would be ended for nothing.
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders.front().team_id, client.team.to_string());
    // The test passes the log's orders on to the streams by hand, the step that the cluster link
    // would otherwise set off.
    for (const logic::StreamResync& order : orders) {
      app_.wiring().services->stream_resyncs.send(order);
    }
    expect_ended_as_lagging(stream);

    // The bystander subscribed before the order's time as well, so only its different team keeps
    // its stream open.
    publish_to(bystander, "untouched");
    EXPECT_EQ(other.read().feature().key(), "untouched");
  }
}

}  // namespace
}  // namespace quorvel::grpc_stream_test
