// Two server processes on one database, each answering from what it holds in memory: a change
// made through one is what the writer answers at once, and what the other answers within
// 50 ms (it hears of the commit over the database's notifications); the update streams of
// both carry every flag change once, whichever of them made it; and the live dashboard streams
// of both refresh on every evaluation either stored, and on what was stored while their process
// could not listen.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/update_stream.hpp"
#include "support/websocket_client.hpp"
#include "wire/feature_update.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::two_process_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr auto kOtherProcessLimit = 50ms;
constexpr const char* kFeedListening = "Change listener is listening";

// A server process that also speaks gRPC.
class Server {
 public:
  explicit Server(const std::string& database_url)
      : process_(QUORVEL_SERVER_BINARY, database_url) {}

  // Serving HTTP and listening for the commits of the other processes.
  bool ready() {
    return process_.wait_for_http(kTimeout) &&
           process_.process().wait_for_output(kFeedListening, kTimeout);
  }

  HttpReply send(std::string_view method, std::string_view target, const json& body = nullptr,
                 std::string_view token = {}) {
    return process_.send(method, target, body, token);
  }

  // GetClientInfo with the given key: the status code of the answer.
  grpc::StatusCode client_info(const std::string& client_id, const std::string& key) {
    if (!stub_) {
      stub_ = cindral::FeatureEvaluation::NewStub(
          grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_listening_port(output())),
                              grpc::InsecureChannelCredentials()));
    }
    cindral::GetClientInfoRequest request;
    request.set_client_id(client_id);
    request.set_client_secret(key);
    cindral::ClientInfoReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub_->GetClientInfo(&context, request, &reply).error_code();
  }

  std::shared_ptr<grpc::Channel> grpc_channel() {
    if (!channel_) {
      channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_listening_port(output())),
                                     grpc::InsecureChannelCredentials());
    }
    return channel_;
  }

  std::string output() const { return process_.output(); }
  ServerProcess& process() { return process_; }

 private:
  ServerProcess process_;
  std::unique_ptr<cindral::FeatureEvaluation::Stub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Whether `seen` holds on some call made within `limit` of now (calls follow each other
// without pause, so each is the next request after the previous one).
bool seen_within(std::chrono::milliseconds limit, const std::function<bool()>& seen) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (seen()) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

TEST(TwoServerProcesses, SeeEachOthersChangesWithinFiftyMilliseconds) {
  TestDatabase database;
  Server writer(database.url());
  ASSERT_TRUE(writer.ready()) << writer.output();

  const auto made = set_up_evaluating_team(writer.process(), "Payments");
  ASSERT_TRUE(made) << made.error();
  const std::string& admin = made->admin_token;
  const std::string& team_id = made->team_id;
  const std::string& token = made->client_token;

  // Two flags, each a split behind a rule, written straight into the tables before the second
  // server starts.
  const std::string environment = Uuid::v4().to_string();
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  ASSERT_TRUE(
      (*pool)->exec("INSERT INTO environments (id, name, active, team_id) "
                    "VALUES ($1, 'prod', TRUE, $2)",
                    environment, team_id));
  struct Flag {
    std::string id = Uuid::v4().to_string();
    std::string group = Uuid::v4().to_string();
  };
  const auto add_split_flag = [&](const std::string& key) {
    const Flag flag;
    const std::string stage = Uuid::v4().to_string();
    const std::string criterion = Uuid::v4().to_string();
    const auto setup = (*pool)->exec(fmt::format(
        R"(INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES
             ('{flag}', '{key}', 'Contextual', '{team}', 'active');
           INSERT INTO feature_variants (feature_id, control, value, value_type) VALUES
             ('{flag}', 'grid', '"grid"', 'string'), ('{flag}', 'list', '"list"', 'string');
           INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index,
             position, status, enabled) VALUES
             ('{stage}', '{flag}', '{env}', 0, 'pos-0', 'DEPLOYED', TRUE);
           INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode)
             VALUES ('{criterion}', '{stage}', 0, 'WEIGHTED_SPLIT');
           INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES
             ('{criterion}', 'grid', 50), ('{criterion}', 'list', 50);
           INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ('{group}', '{criterion}', 'AND');
           INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) VALUES
             ('{group}', 'country', 'NOT_IN', '["us"]', 0))",
        fmt::arg("env", environment), fmt::arg("team", team_id), fmt::arg("flag", flag.id),
        fmt::arg("key", key), fmt::arg("stage", stage), fmt::arg("criterion", criterion),
        fmt::arg("group", flag.group)));
    EXPECT_TRUE(setup.has_value()) << setup.error().debug();
    return flag;
  };
  const Flag layout = add_split_flag("checkout-layout");
  const Flag banner = add_split_flag("checkout-banner");

  const auto sdk_client = writer.send(
      "POST", "/api/v1/teams/" + team_id + "/clients",
      json{{"name", "web-shop"}, {"environmentId", environment}, {"clientType", "BACKEND"}}, admin);
  ASSERT_EQ(sdk_client.status, 201u) << sdk_client.body;
  const std::string client_id = sdk_client.json()["id"];
  const std::string first_key = sdk_client.json()["apiKey"];

  const auto user = writer.send("POST", "/api/v1/users",
                                json{{"username", "ada"},
                                     {"password", "ada-password-1"},
                                     {"firstName", "Ada"},
                                     {"lastName", "Lovelace"},
                                     {"email", "ada@example.com"},
                                     {"isTemporaryPassword", false}},
                                admin);
  ASSERT_EQ(user.status, 201u) << user.body;
  const std::string user_id = user.json()["id"];

  Server reader(database.url());
  ASSERT_TRUE(reader.ready()) << reader.output();

  const auto evaluate = [&](Server& server, const std::string& key) {
    const json body = {{"featureKey", key},
                       {"context", {{"country", "de"}}},
                       {"targetingKey", "user-7"},
                       {"environmentId", environment}};
    const auto reply = server.send("POST", "/api/v1/evaluate", body, token);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.body;
  };
  // Both have answered (and may hold) the flag as it is, the client with its key, the user.
  const std::string layout_before = evaluate(writer, "checkout-layout");
  ASSERT_EQ(evaluate(reader, "checkout-layout"), layout_before);
  const std::string banner_before = evaluate(writer, "checkout-banner");
  ASSERT_EQ(evaluate(reader, "checkout-banner"), banner_before);
  ASSERT_EQ(reader.client_info(client_id, first_key), grpc::StatusCode::OK);
  const auto ada_login = reader.send("POST", "/api/v1/auth/login",
                                     json{{"username", "ada"}, {"password", "ada-password-1"}});
  ASSERT_EQ(ada_login.status, 200u) << ada_login.body;
  const std::string ada = ada_login.json()["token"];
  const auto ada_on_reader = reader.send("GET", "/api/v1/teams", nullptr, ada);
  ASSERT_EQ(ada_on_reader.status, 200u) << ada_on_reader.body << "\n" << ada_login.body;
  ASSERT_EQ(writer.send("GET", "/api/v1/teams", nullptr, ada).status, 200u);

  {
    SCOPED_TRACE("a criteria change");
    const auto changed = writer.send(
        "PATCH", "/api/v1/rule-groups/" + layout.group,
        json{{"logicOperator", "AND"},
             {"conditions", {{{"contextKey", "country"}, {"operator", "IN"}, {"value", {"fr"}}}}}},
        admin);
    ASSERT_EQ(changed.status, 200u) << changed.body;
    const std::string after = evaluate(writer, "checkout-layout");
    EXPECT_NE(after, layout_before);
    EXPECT_TRUE(seen_within(kOtherProcessLimit, [&] {
      return evaluate(reader, "checkout-layout") == after;
    })) << evaluate(reader, "checkout-layout");
  }
  {
    SCOPED_TRACE("a kill switch");
    const auto killed = writer.send("POST", "/api/v1/features/" + banner.id + "/emergency-disable",
                                    json{{"reason", "checkout incident"}}, admin);
    ASSERT_EQ(killed.status, 200u) << killed.body;
    const std::string after = evaluate(writer, "checkout-banner");
    EXPECT_NE(after, banner_before);
    EXPECT_TRUE(seen_within(kOtherProcessLimit, [&] {
      return evaluate(reader, "checkout-banner") == after;
    })) << evaluate(reader, "checkout-banner");
  }
  {
    SCOPED_TRACE("a client-key rotation");
    const auto rotated =
        writer.send("POST", "/api/v1/clients/" + client_id + "/rotate-key", json::object(), admin);
    ASSERT_EQ(rotated.status, 200u) << rotated.body;
    const std::string second_key = rotated.json()["apiKey"];
    EXPECT_EQ(writer.client_info(client_id, first_key), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(writer.client_info(client_id, second_key), grpc::StatusCode::OK);
    EXPECT_TRUE(seen_within(kOtherProcessLimit, [&] {
      return reader.client_info(client_id, first_key) == grpc::StatusCode::UNAUTHENTICATED;
    }));
    EXPECT_EQ(reader.client_info(client_id, second_key), grpc::StatusCode::OK);
  }
  {
    SCOPED_TRACE("a user disabled");
    const auto disabled =
        writer.send("PATCH", "/api/v1/users/" + user_id, json{{"enabled", false}}, admin);
    ASSERT_EQ(disabled.status, 200u) << disabled.body;
    EXPECT_EQ(writer.send("GET", "/api/v1/teams", nullptr, ada).status, 401u);
    EXPECT_TRUE(seen_within(kOtherProcessLimit, [&] {
      return reader.send("GET", "/api/v1/teams", nullptr, ada).status == 401u;
    }));
  }
}

// The flag changes (UPSERT and DELETE) a stream received: their message ids in arrival order.
std::vector<std::string> change_ids(const std::vector<cindral::FeatureUpdate>& updates) {
  std::vector<std::string> ids;
  for (const auto& update : updates) {
    if (update.action() == wire::kUpdateUpsert || update.action() == wire::kUpdateDelete) {
      ids.push_back(update.message_id());
    }
  }
  return ids;
}

TEST(TwoServerProcesses, UpdateStreamsOfBothCarryEveryChangeOnceWhicheverMadeIt) {
  TestDatabase database;
  Server first(database.url());
  ASSERT_TRUE(first.ready()) << first.output();
  Server second(database.url());
  ASSERT_TRUE(second.ready()) << second.output();

  const auto made = set_up_evaluating_team(first.process(), "Payments");
  ASSERT_TRUE(made) << made.error();
  const std::string& admin = made->admin_token;
  SdkClient client{.environment_id = Uuid::v4().to_string()};
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  ASSERT_TRUE((*pool)->exec(
      "INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'prod', TRUE, $2)",
      client.environment_id, made->team_id));
  const auto sdk_client = first.send("POST", "/api/v1/teams/" + made->team_id + "/clients",
                                     json{{"name", "web-shop"},
                                          {"environmentId", client.environment_id},
                                          {"clientType", "BACKEND"}},
                                     admin);
  ASSERT_EQ(sdk_client.status, 201u) << sdk_client.body;
  client.id = sdk_client.json()["id"];
  client.secret = sdk_client.json()["apiKey"];
  // Flags written straight into the table: their creation announces nothing.
  const auto add_flag = [&](const std::string& key) {
    const std::string id = Uuid::v4().to_string();
    const auto inserted = (*pool)->exec(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ($1, $2, 'Simple', $3, 'active')",
        id, key, made->team_id);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().debug();
    return id;
  };
  const std::string banner = add_flag("checkout-banner");
  const std::string layout = add_flag("checkout-layout");
  const std::string retired = add_flag("retired-banner");
  ASSERT_TRUE(
      (*pool)->exec("UPDATE features SET lifecycle_stage = 'archived' WHERE id = $1", retired));

  UpdateStream on_first(first.grpc_channel(), client);
  UpdateStream on_second(second.grpc_channel(), client);
  ASSERT_TRUE(on_first.wait_for_snapshot()) << on_first.describe();
  ASSERT_TRUE(on_second.wait_for_snapshot()) << on_second.describe();

  // Changes through both processes, one after the other: kill switches on and off, and a
  // deletion (a DELETE, rebuilt by the other process from the key alone).
  struct Change {
    Server* through;
    std::string method;
    std::string target;
    json body;
  };
  const std::vector<Change> changes = {
      {&first, "POST", "/api/v1/features/" + banner + "/emergency-disable",
       json{{"reason", "checkout incident"}}},
      {&second, "POST", "/api/v1/features/" + banner + "/emergency-enable",
       json{{"reason", "all clear"}}},
      {&first, "POST", "/api/v1/features/" + layout + "/emergency-disable",
       json{{"reason", "layout broken"}}},
      {&first, "POST", "/api/v1/features/" + banner + "/emergency-disable",
       json{{"reason", "checkout incident again"}}},
      {&second, "POST", "/api/v1/features/" + layout + "/emergency-enable",
       json{{"reason", "layout fixed"}}},
      {&second, "DELETE", "/api/v1/features/" + retired, nullptr},
  };
  for (const Change& change : changes) {
    const auto reply = change.through->send(change.method, change.target, change.body, admin);
    ASSERT_TRUE(reply.status == 200u || reply.status == 204u)
        << change.target << ": " << reply.body;
  }

  const auto all_arrived = [&](const std::vector<cindral::FeatureUpdate>& updates) {
    return change_ids(updates).size() >= changes.size();
  };
  EXPECT_TRUE(on_first.wait_until(all_arrived)) << on_first.describe();
  EXPECT_TRUE(on_second.wait_until(all_arrived)) << on_second.describe();
  // Long enough for a second copy of any of them to arrive.
  std::this_thread::sleep_for(1500ms);

  const auto first_ids = change_ids(on_first.updates());
  const auto second_ids = change_ids(on_second.updates());
  EXPECT_EQ(first_ids.size(), changes.size()) << on_first.describe();
  EXPECT_EQ(second_ids.size(), changes.size()) << on_second.describe();
  // One message per change, the same on both: the process that did not make a change passes
  // it on under the id its maker gave it (its own changes may come first).
  const std::set<std::string> first_set(first_ids.begin(), first_ids.end());
  const std::set<std::string> second_set(second_ids.begin(), second_ids.end());
  EXPECT_EQ(first_set.size(), first_ids.size()) << on_first.describe();
  EXPECT_EQ(first_set, second_set);

  // Both streams end with the flags as they stand: the banner switched off, the layout on
  // again, the retired flag gone.
  for (UpdateStream* stream : {&on_first, &on_second}) {
    SCOPED_TRACE(stream == &on_first ? "first" : "second");
    const auto updates = stream->updates();
    std::map<std::string, cindral::FeatureUpdate> last;
    for (const auto& update : updates) {
      const std::string& key =
          update.action() == wire::kUpdateDelete ? update.feature_key() : update.feature().key();
      if (update.action() != wire::kUpdateUpsert && update.action() != wire::kUpdateDelete) {
        continue;
      }
      last[key] = update;
    }
    ASSERT_EQ(last.size(), 3u) << stream->describe();
    EXPECT_EQ(last["checkout-banner"].action(), wire::kUpdateUpsert);
    EXPECT_FALSE(last["checkout-banner"].feature().kill_switch_enabled()) << stream->describe();
    EXPECT_EQ(last["checkout-layout"].action(), wire::kUpdateUpsert);
    EXPECT_TRUE(last["checkout-layout"].feature().kill_switch_enabled()) << stream->describe();
    EXPECT_EQ(last["retired-banner"].action(), wire::kUpdateDelete);
  }
}

// The SDK client that reports evaluations in the dashboard tests, with its environment.
struct Reporter {
  std::string environment;
  std::string client_id;
  std::string client_secret;
};

// An environment of the team and a client in it, made through `server`; the error names the
// step that failed.
std::expected<Reporter, std::string> add_reporter(Server& server, const TestDatabase& database,
                                                  const EvaluatingTeam& team) {
  Reporter reporter{.environment = Uuid::v4().to_string()};
  auto pool = db::Pool::connect(database.url());
  if (!pool) return std::unexpected("connect: " + pool.error().debug());
  const auto inserted = (*pool)->exec(
      "INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'prod', TRUE, $2)",
      reporter.environment, team.team_id);
  if (!inserted) return std::unexpected("environment: " + inserted.error().debug());
  const auto client = server.send(
      "POST", "/api/v1/teams/" + team.team_id + "/clients",
      json{
          {"name", "web-shop"}, {"environmentId", reporter.environment}, {"clientType", "BACKEND"}},
      team.admin_token);
  if (client.status != 201u) return std::unexpected("client: " + client.body);
  reporter.client_id = client.json()["id"];
  reporter.client_secret = client.json()["apiKey"];
  return reporter;
}

// Evaluations of checkout-banner reported over gRPC to `server`, one per user.
void push_evaluations(Server& server, const Reporter& reporter,
                      const std::vector<std::string>& users) {
  cindral::PushEvaluationEventsRequest request;
  for (const auto& user : users) {
    auto* event = request.add_events();
    event->set_feature_key("checkout-banner");
    event->set_environment_id(reporter.environment);
    event->set_client_id(reporter.client_id);
    event->set_client_secret(reporter.client_secret);
    event->set_evaluation_result(true);
    event->set_user_context(user);
  }
  auto stub = cindral::FeatureEvaluation::NewStub(server.grpc_channel());
  cindral::PushEvaluationEventsReply reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  const auto status = stub->PushEvaluationEvents(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.accepted(), static_cast<int>(users.size()));
}

TEST(TwoServerProcesses, DashboardStreamsOfBothRefreshOnEveryEvaluationEitherStored) {
  TestDatabase database;
  Server first(database.url());
  ASSERT_TRUE(first.ready()) << first.output();
  Server second(database.url());
  ASSERT_TRUE(second.ready()) << second.output();

  const auto made = set_up_evaluating_team(first.process(), "Payments");
  ASSERT_TRUE(made) << made.error();
  const auto reporter = add_reporter(first, database, *made);
  ASSERT_TRUE(reporter) << reporter.error();

  // A live evaluation summary on each process, its first document read.
  const std::string target =
      "/api/v1/ws?stream=evaluationSummary&period=24H&teamId=" + made->team_id;
  const std::vector<std::pair<std::string, std::string>> login = {
      {"Authorization", "Bearer " + made->admin_token}};
  WebSocketClient on_first(http_listening_port(first.output()), target, login);
  WebSocketClient on_second(http_listening_port(second.output()), target, login);
  for (WebSocketClient* stream : {&on_first, &on_second}) {
    ASSERT_EQ(stream->handshake().status, 101u) << stream->error();
    ASSERT_EQ(stream->read().kind, WebSocketFrame::Kind::Text) << stream->error();
  }

  // Evaluations reported to the first process and to the second.
  const auto push = [&](Server& server, const std::vector<std::string>& users) {
    push_evaluations(server, *reporter, users);
  };
  // One evaluation at a time, through either process: each refreshes both streams once (the
  // streams fold events that wait together into one refresh, so they are not sent together).
  struct Evaluation {
    Server* through;
    std::string user;
  };
  const std::vector<Evaluation> evaluations = {
      {&first, "user-1"}, {&second, "user-2"}, {&first, "user-3"}};
  for (const Evaluation& evaluation : evaluations) {
    SCOPED_TRACE(evaluation.user);
    push(*evaluation.through, {evaluation.user});
    for (WebSocketClient* stream : {&on_first, &on_second}) {
      const auto frame = stream->read();
      ASSERT_EQ(frame.kind, WebSocketFrame::Kind::Text)
          << (stream == &on_first ? "first: " : "second: ") << stream->error();
    }
  }
  // And nothing more.
  for (WebSocketClient* stream : {&on_first, &on_second}) {
    EXPECT_EQ(stream->read(1500ms).kind, WebSocketFrame::Kind::Timeout)
        << (stream == &on_first ? "first" : "second");
  }
}

// A database role of its own for one server process, so that the database can go away for that
// process alone (its connections ended and new ones refused, as a restart looks to it) while
// another process goes on storing. Dropped at the end, after the database and the process.
class OwnRole {
 public:
  OwnRole() : name_("quorvel_test_role_" + Uuid::v4().to_string().substr(0, 8)) {
    run("CREATE ROLE " + name_ + " SUPERUSER LOGIN");
  }
  ~OwnRole() {
    try {
      run("DROP ROLE IF EXISTS " + name_);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "could not drop role " << name_ << ": " << error.what();
    }
  }
  OwnRole(const OwnRole&) = delete;
  OwnRole& operator=(const OwnRole&) = delete;

  // The database's URL with this role as its user (a later keyword wins).
  std::string url(const TestDatabase& database) const {
    return database.url() + " user='" + name_ + "'";
  }
  // Logins refused and every open connection of the role ended; or allowed again.
  void cut_off(bool refused) {
    run("ALTER ROLE " + name_ + (refused ? " NOLOGIN" : " LOGIN"));
    if (refused) {
      run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + name_ + "'");
    }
  }

 private:
  static void run(const std::string& sql) {
    pqxx::connection admin(TestDatabase::admin_url());
    pqxx::nontransaction tx(admin);
    tx.exec(sql);
  }

  std::string name_;
};

// The announcements on the update channel, heard on a connection of the test's own.
class AnnouncementListener {
 public:
  explicit AnnouncementListener(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(connection_), CONNECTION_OK) << PQerrorMessage(connection_);
    PQclear(PQexec(connection_, "LISTEN quorvel_updates"));
  }
  ~AnnouncementListener() { PQfinish(connection_); }
  AnnouncementListener(const AnnouncementListener&) = delete;
  AnnouncementListener& operator=(const AnnouncementListener&) = delete;

  // Waits for an announcement whose payload starts with `prefix`.
  bool wait_for(std::string_view prefix) {
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < until) {
      PQconsumeInput(connection_);
      while (PGnotify* notice = PQnotifies(connection_)) {
        const bool found = std::string_view(notice->extra).starts_with(prefix);
        PQfreemem(notice);
        if (found) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  PGconn* connection_;
};

// Whether the output of `server` holds `text` past its first `from` characters, within the
// test's patience.
bool wait_for_output_after(Server& server, std::size_t from, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kTimeout;
  while (server.output().find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process that could not listen for a while has missed what the others announced meanwhile:
// once it listens again, its live dashboard streams read their figures afresh, and show what was
// stored while it was deaf.
TEST(TwoServerProcesses, ADashboardStreamShowsWhatWasStoredWhileItsProcessCouldNotListen) {
  OwnRole role;
  TestDatabase database;
  Server first(database.url());
  ASSERT_TRUE(first.ready()) << first.output();
  const auto made = set_up_evaluating_team(first.process(), "Payments");
  ASSERT_TRUE(made) << made.error();
  const auto reporter = add_reporter(first, database, *made);
  ASSERT_TRUE(reporter) << reporter.error();

  Server second(role.url(database));
  ASSERT_TRUE(second.ready()) << second.output();
  WebSocketClient stream(http_listening_port(second.output()),
                         "/api/v1/ws?stream=evaluationSummary&period=24H&teamId=" + made->team_id,
                         {{"Authorization", "Bearer " + made->admin_token}});
  ASSERT_EQ(stream.handshake().status, 101u) << stream.error();
  const auto first_document = stream.read();
  ASSERT_EQ(first_document.kind, WebSocketFrame::Kind::Text) << stream.error();
  EXPECT_EQ(json::parse(first_document.payload)["totalEvaluations"], 0);

  AnnouncementListener announcements(database.url());
  const std::size_t before = second.output().size();
  role.cut_off(true);
  ASSERT_TRUE(wait_for_output_after(second, before, "Change listener lost its connection"))
      << second.output().substr(before);
  // Stored by the first process and announced while the second cannot hear it.
  push_evaluations(first, *reporter, {"user-1"});
  ASSERT_TRUE(announcements.wait_for("e|"));
  role.cut_off(false);
  ASSERT_TRUE(wait_for_output_after(second, before, kFeedListening))
      << second.output().substr(before);

  const auto fresh = stream.read(kTimeout);
  ASSERT_EQ(fresh.kind, WebSocketFrame::Kind::Text)
      << stream.error() << "\n" << second.output().substr(before);
  EXPECT_EQ(json::parse(fresh.payload)["totalEvaluations"], 1) << fresh.payload;
}

}  // namespace
}  // namespace quorvel::testing::two_process_test
