// The server binary started as an operator would start it: fatal start-up conditions, their
// messages and exit statuses, and the stop signals.
#include <gtest/gtest.h>

#include <csignal>

#include "database/pool.hpp"
#include "support/held_port.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::startup_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 60s;
// The line the server writes once it accepts HTTP requests.
constexpr const char* kListening = kHttpListening;
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    dir_.write("logging.yaml", kServerLogging);
    dir_.write("config.toml", kServerConfig);
  }

  // Starts the server in the test's folder; `env` adds to and removes from a clean base.
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::optional<std::string>> env) {
    std::map<std::string, std::optional<std::string>> base = {
        {"DATABASE_URL", std::nullopt},
        {"CINDRAL_CONFIG", std::nullopt},
        {"QUORVEL_ENCRYPTION_KEY", kServerEncryptionKey},
        {"QUORVEL_DISABLE_SCHEDULERS", std::nullopt},
    };
    for (auto& [name, value] : env) base[name] = value;
    return std::make_unique<ChildProcess>(
        ProcessOptions{.program = QUORVEL_SERVER_BINARY, .working_dir = dir_.path(), .env = base});
  }

  // Runs the server until it ends on its own and returns its exit status.
  int run_to_exit(ChildProcess& server) {
    auto status = server.wait_for_exit(kTimeout);
    EXPECT_TRUE(status.has_value()) << "the server did not stop:\n" << server.output();
    return status.value_or(-1);
  }

  TempDir dir_;
};

TEST_F(StartupTest, InvalidEncryptionKeyRefusesBeforeReadingTheConfiguration) {
  // A broken configuration file would stop start-up too; the key check must come first.
  dir_.write("config.toml", "this is not TOML");
  for (const char* key : {"abc", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh_="}) {
    SCOPED_TRACE(key);
    auto server = start({{"QUORVEL_ENCRYPTION_KEY", key}});
    EXPECT_EQ(run_to_exit(*server), 1);
    const std::string output = server->output();
    EXPECT_NE(output.find("error cindral_backend - Refusing to start: QUORVEL_ENCRYPTION_KEY must "
                          "be base64 encoding of exactly 32 bytes (for example the output of "
                          "`openssl rand -base64 32`)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Error: Refusing to start: QUORVEL_ENCRYPTION_KEY must be base64 "
                          "encoding of exactly 32 bytes\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("configuration"), std::string::npos) << output;
  }
}

TEST_F(StartupTest, MissingDatabaseUrlStopsTheProcess) {
  auto server = start({});
  EXPECT_EQ(run_to_exit(*server), 1);
  EXPECT_NE(server->output().find("DATABASE_URL must be set"), std::string::npos)
      << server->output();
}

TEST_F(StartupTest, UnreachableDatabaseStopsTheProcessWithoutShowingThePassword) {
  auto server = start({{"DATABASE_URL", "postgresql://app:s3cret-pw@127.0.0.1:1/quorvel"}});
  EXPECT_EQ(run_to_exit(*server), 1);
  const std::string output = server->output();
  EXPECT_NE(output.find("Failed to connect to Postgres"), std::string::npos) << output;
  EXPECT_EQ(output.find("s3cret-pw"), std::string::npos) << output;
}

TEST_F(StartupTest, UnparsableConfigurationFileStopsStartUp) {
  dir_.write("config.toml", "allowed_origin = \"x\"\nhttp_addr = 1\n");
  auto server = start({{"DATABASE_URL", "postgresql://127.0.0.1:1/unused"}});
  EXPECT_EQ(run_to_exit(*server), 1);
  EXPECT_NE(server->output().find("Error: Failed to parse TOML configuration at config.toml"),
            std::string::npos)
      << server->output();
}

// Plain http to Jira sends the credential in clear: an administrator who allows it is told at
// every start, and one who does not is not bothered.
TEST_F(StartupTest, AllowingPlainHttpToJiraIsWarnedAboutAtStart) {
  constexpr char kWarning[] = "jira.allow_insecure_http is on";
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    dir_.write("config.toml", std::string(kServerConfig) + "\n[jira]\nallow_insecure_http = " +
                                  (allowed ? "true" : "false") + "\n");
    // No database: start-up stops after the configuration, which is enough here.
    auto server = start({});
    EXPECT_EQ(run_to_exit(*server), 1);
    EXPECT_EQ(server->output().find(kWarning) != std::string::npos, allowed) << server->output();
  }
}

TEST_F(StartupTest, HalfConfiguredGrpcTlsRefusesToStart) {
  dir_.write("config.toml", std::string(kServerConfig) + "grpc_tls_cert_file = \"cert.pem\"\n");
  auto server = start({});
  EXPECT_EQ(run_to_exit(*server), 1);
  EXPECT_NE(server->output().find(
                "Error: Refusing to start: Invalid input: grpc_tls_cert_file is set but "
                "grpc_tls_key_file is not; set both or neither"),
            std::string::npos)
      << server->output();
}

class RunningServerTest : public StartupTest {
 protected:
  TestDatabase database_;
};

TEST_F(RunningServerTest, StopsWithStatusZeroOnEachStopSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    auto server = start({{"DATABASE_URL", database_.url()}});
    ASSERT_TRUE(server->wait_for_output(kListening, kTimeout)) << server->output();
    server->send_signal(signal);
    EXPECT_EQ(run_to_exit(*server), 0) << server->output();
  }
}

TEST_F(RunningServerTest, SchedulerSwitchIsReadFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  const Case cases[] = {{" TRUE ", true}, {"1", true}, {"yes", false},
                        {"0", false},     {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto server =
        start({{"DATABASE_URL", database_.url()}, {"QUORVEL_DISABLE_SCHEDULERS", c.value}});
    ASSERT_TRUE(server->wait_for_output(kListening, kTimeout)) << server->output();
    server->send_signal(SIGTERM);
    EXPECT_EQ(run_to_exit(*server), 0);
    const bool warned = server->output().find(
                            "warning cindral_backend - Background schedulers disabled "
                            "(QUORVEL_DISABLE_SCHEDULERS)") != std::string::npos;
    EXPECT_EQ(warned, c.disabled) << server->output();
  }
}

TEST_F(RunningServerTest, WithoutAKeyStartsOnlyWithAUsableStoredSigningSecret) {
  // A fresh database has no signing secret, and a new one is never stored in clear.
  auto refused = start({{"DATABASE_URL", database_.url()}, {"QUORVEL_ENCRYPTION_KEY", "  "}});
  EXPECT_EQ(run_to_exit(*refused), 1);
  EXPECT_NE(refused->output().find(
                "Error: Failed to initialize JWT secret: QUORVEL_ENCRYPTION_KEY is not configured"),
            std::string::npos)
      << refused->output();

  // A secret stored in clear by an older version is still used without a key.
  auto pool = db::Pool::connect(database_.url());
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE((*pool)->exec(
      "INSERT INTO jwt_secrets (id, secret, is_active) VALUES (gen_random_uuid(), $1, true)",
      std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")));
  auto server = start({{"DATABASE_URL", database_.url()}, {"QUORVEL_ENCRYPTION_KEY", "  "}});
  ASSERT_TRUE(server->wait_for_output(kListening, kTimeout)) << server->output();
  EXPECT_NE(server->output().find("JWT secret initialized successfully"), std::string::npos);
  server->send_signal(SIGTERM);
  EXPECT_EQ(run_to_exit(*server), 0);
}

class ChannelSealingTest : public RunningServerTest {
 protected:
  // A migrated database whose e-mail password an older version left in clear text.
  void SetUp() override {
    auto first = start({{"DATABASE_URL", database_.url()}});
    ASSERT_TRUE(first->wait_for_output(kListening, kTimeout)) << first->output();
    first->send_signal(SIGTERM);
    ASSERT_EQ(run_to_exit(*first), 0);
    auto pool = db::Pool::connect(database_.url());
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
    ASSERT_TRUE(pool_->exec(
        "UPDATE notification_channel_configs SET settings = settings || "
        "'{\"password\": \"legacy-pass\"}'::jsonb, secrets_enc = NULL WHERE channel = 'email'"));
  }

  std::string email_column(const std::string& expression) {
    auto row = pool_->exec("SELECT (" + expression +
                           ")::text FROM notification_channel_configs WHERE channel = 'email'");
    EXPECT_TRUE(row.has_value());
    return row ? std::string(row->at(0).at(0).c_str()) : std::string();
  }

  std::shared_ptr<db::Pool> pool_;
};

TEST_F(ChannelSealingTest, ClearSecretsAreSealedBeforeTheServerListens) {
  auto server = start({{"DATABASE_URL", database_.url()}});
  ASSERT_TRUE(server->wait_for_output(kListening, kTimeout)) << server->output();
  const std::string output = server->output();
  const auto sealed = output.find(
      "Sealed the secrets of notification channel(s) email with QUORVEL_ENCRYPTION_KEY");
  ASSERT_NE(sealed, std::string::npos) << output;
  EXPECT_LT(sealed, output.find(kListening)) << output;
  EXPECT_EQ(output.find("legacy-pass"), std::string::npos) << output;
  EXPECT_EQ(email_column("settings").find("legacy-pass"), std::string::npos);
  EXPECT_TRUE(email_column("secrets_enc").starts_with("aes:"));
  server->send_signal(SIGTERM);
  EXPECT_EQ(run_to_exit(*server), 0);
}

TEST_F(ChannelSealingTest, APassThatFailsStopsStartUpAndKeepsTheRow) {
  ASSERT_TRUE(
      pool_->exec("CREATE FUNCTION refuse_channel_update() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$"));
  ASSERT_TRUE(pool_->exec(
      "CREATE TRIGGER refuse_channel_update BEFORE UPDATE ON notification_channel_configs "
      "FOR EACH ROW EXECUTE FUNCTION refuse_channel_update()"));
  auto server = start({{"DATABASE_URL", database_.url()}});
  EXPECT_EQ(run_to_exit(*server), 1);
  const std::string output = server->output();
  EXPECT_NE(output.find("Error: Failed to seal notification channel secrets: Database error "
                        "occurred"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find(kListening), std::string::npos) << output;
  EXPECT_EQ(email_column("settings->>'password'"), "legacy-pass");
}

TEST_F(RunningServerTest, ServesHealthAndLogsTheRequest) {
  auto server = start({{"DATABASE_URL", database_.url()}});
  ASSERT_TRUE(server->wait_for_output(kListening, kTimeout)) << server->output();
  HttpClient client("127.0.0.1", http_listening_port(server->output()));
  auto reply = client.get("/api/v1/health");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"status":"ok","version":"2.0.1"})");
  EXPECT_TRUE(server->wait_for_output("GET /api/v1/health -> 200 (", kTimeout)) << server->output();
  server->send_signal(SIGTERM);
  EXPECT_EQ(run_to_exit(*server), 0);
}

TEST_F(RunningServerTest, NamesTheWayToTheFirstAdministratorUntilOneExists) {
  const std::string hint =
      "info cindral_backend - No administrator exists yet: create the first one with POST "
      "/api/v1/admins (README.md, section \"Quick start\")";
  auto fresh = start({{"DATABASE_URL", database_.url()}});
  ASSERT_TRUE(fresh->wait_for_output(hint, kTimeout)) << fresh->output();
  // After both addresses, so that it is the last of the lines a new user reads.
  const std::string output = fresh->output();
  EXPECT_LT(output.find("gRPC server listening on 127.0.0.1:"), output.find(hint)) << output;
  EXPECT_LT(output.find(kListening), output.find(hint)) << output;
  HttpClient client("127.0.0.1", http_listening_port(output));
  const auto created = client.request("POST", "/api/v1/admins",
                                      {{"Content-Type", "application/json"}},
                                      R"({"username":"root","password":"root-password",)"
                                      R"("firstName":"Grace","lastName":"Hopper",)"
                                      R"("email":"root@example.com"})");
  ASSERT_EQ(created.status, 201u) << created.body;
  fresh->send_signal(SIGTERM);
  EXPECT_EQ(run_to_exit(*fresh), 0);

  // The line comes before the wait for a stop signal, so a stop right after listening still
  // shows whether it would have been written.
  auto later = start({{"DATABASE_URL", database_.url()}});
  ASSERT_TRUE(later->wait_for_output(kListening, kTimeout)) << later->output();
  later->send_signal(SIGTERM);
  EXPECT_EQ(run_to_exit(*later), 0);
  EXPECT_EQ(later->output().find("No administrator exists yet"), std::string::npos)
      << later->output();
}

TEST_F(RunningServerTest, UiDirWithoutIndexStopsStartUp) {
  dir_.write("ui/app.js", "");
  dir_.write("config.toml", std::string(kServerConfig) + "ui_dir = \"ui\"\n");
  auto server = start({{"DATABASE_URL", database_.url()}});
  EXPECT_EQ(run_to_exit(*server), 1);
  EXPECT_NE(server->output().find("Error: ui_dir ui has no index.html"), std::string::npos)
      << server->output();
}

TEST_F(RunningServerTest, HttpAddressThatCannotBeBoundStopsStartUp) {
  dir_.write("config.toml",
             "allowed_origin = \"x\"\nhttp_addr = \"192.0.2.1:80\"\ngrpc_addr = \"127.0.0.1:0\"\n");
  auto server = start({{"DATABASE_URL", database_.url()}});
  EXPECT_EQ(run_to_exit(*server), 1);
  EXPECT_NE(server->output().find("Error: "), std::string::npos) << server->output();
}

TEST_F(RunningServerTest, GrpcAddressThatIsNotAnIpAddressStopsStartUp) {
  dir_.write(
      "config.toml",
      "allowed_origin = \"x\"\nhttp_addr = \"127.0.0.1:0\"\ngrpc_addr = \"localhost:50051\"\n");
  auto server = start({{"DATABASE_URL", database_.url()}});
  EXPECT_EQ(run_to_exit(*server), 1);
  EXPECT_NE(server->output().find("Error: Invalid grpc_addr localhost:50051"), std::string::npos)
      << server->output();
}

TEST_F(RunningServerTest, GrpcPortInUseLeavesTheRestOfTheServerRunning) {
  const HeldPort held;
  const std::string taken = held.address();
  dir_.write("config.toml", "allowed_origin = \"x\"\nhttp_addr = \"127.0.0.1:0\"\ngrpc_addr = \"" +
                                taken + "\"\n");

  auto server = start({{"DATABASE_URL", database_.url()}});
  ASSERT_TRUE(server->wait_for_output(kListening, kTimeout)) << server->output();
  HttpClient client("127.0.0.1", http_listening_port(server->output()));
  EXPECT_EQ(client.get("/api/v1/health").status, 200u);
  const std::string output = server->output();
  const std::string line = "gRPC server error: transport error: cannot listen on " + taken;
  EXPECT_NE(output.find(line), std::string::npos) << output;
  EXPECT_EQ(output.find("gRPC server error: "), output.rfind("gRPC server error: ")) << output;
  server->send_signal(SIGTERM);
  EXPECT_EQ(run_to_exit(*server), 0);
}

}  // namespace
}  // namespace quorvel::testing::startup_test
