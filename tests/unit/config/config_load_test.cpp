// Finding, reading and parsing the configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "unit/config_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::config::testing::config_load_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Builds the smallest file that loads: the three required keys and nothing else. The origin marks
// the file, so a test can tell which one was read. It goes between the quotes unescaped, so a
// quote or backslash in it would change the TOML.
std::string file_with_origin(std::string_view origin) {
  return fmt::format(
      "allowed_origin = \"{}\"\nhttp_addr = \"0.0.0.0:1\"\ngrpc_addr = \"0.0.0.0:2\"\n", origin);
}

using LoadTest = ConfigDirTest;

TEST_F(LoadTest, NoFileAnywhereGivesBuiltInDefaultsWithOneWarning) {
  auto config = load_config();

  ASSERT_TRUE(config.has_value()) << config.error();
  // Equality with a default Config shows that the loader adds nothing of its own when no file
  // exists. The checks below then pin some of the values themselves, which this comparison would
  // not notice changing.
  EXPECT_EQ(*config, Config{});
  EXPECT_EQ(config->allowed_origin, "http://localhost:5173");
  EXPECT_EQ(config->http_addr, "0.0.0.0:8080");
  EXPECT_EQ(config->grpc_addr, "0.0.0.0:50051");
  EXPECT_FALSE(config->cluster.enabled);
  EXPECT_EQ(config->tessaron.base_url, kDefaultTessaronBaseUrl);
  EXPECT_EQ(config->tessaron.model, kDefaultTessaronModel);
  // The defaults also have to pass the TLS check, with TLS off, or a node without a file could not
  // start.
  auto tls = validate_grpc_tls(*config);
  ASSERT_TRUE(tls.has_value());
  EXPECT_FALSE(tls->has_value());
  // The built-in values are not normalised, so none of the per-key warnings appear.
  ASSERT_EQ(logs_.records().size(), 1u);
  EXPECT_EQ(logs_.records()[0].level, spdlog::level::warn);
  EXPECT_EQ(logs_.records()[0].target, "cindral_backend::config");
  EXPECT_EQ(logs_.records()[0].message, "Using default configuration values.");
}

TEST_F(LoadTest, AbsentSectionsTakeTheirDefaults) {
  // Nothing is loaded here: the values come from the member initialisers, which also serve for
  // sections a file leaves out. A changed default has to be changed here too.
  const Config config;
  EXPECT_EQ(config.cluster.listen_addr, "0.0.0.0:6000");
  EXPECT_EQ(config.cluster.discovery.heartbeat_interval_secs, 30u);
  EXPECT_EQ(config.cluster.discovery.stale_threshold_secs, 90u);
  EXPECT_EQ(config.cluster.discovery.cleanup_interval_secs, 60u);
  EXPECT_EQ(config.cluster.reconnect_delay_ms, 2000u);
  EXPECT_FALSE(config.cluster.node_id.has_value());
  // The values are positional: access token minutes, refresh token days, session days, logins per
  // minute, SSO authorisations per minute and the maximum of SSO login states.
  EXPECT_EQ(config.auth, (AuthConfig{30, 7, 30, 10, 60, 50000}));
  EXPECT_EQ(config.scim, (ScimConfig{600, 300, 30}));
  EXPECT_EQ(config.metrics, (MetricsConfig{1000, 10000}));
  EXPECT_EQ(config.jira.inbound_per_minute, 120u);
  EXPECT_EQ(config.jira.inbound_burst, 60u);
  EXPECT_FALSE(config.jira.allow_insecure_http);
  EXPECT_EQ(config.code_refs.max_context_lines, 2u);
  // 10 MiB: 10 * 1024 * 1024 = 10485760.
  EXPECT_EQ(config.code_refs.max_upload_bytes, 10485760u);
  EXPECT_EQ(config.code_refs.max_refs_per_upload, 50000u);
  EXPECT_EQ(config.code_refs.coverage_days, 7u);
  EXPECT_EQ(config.code_refs.branch_retention_days, 30u);
  EXPECT_EQ(config.device_login.authorize_per_minute, 10u);
  EXPECT_EQ(config.device_login.token_per_minute, 120u);
  EXPECT_EQ(config.device_login.total_factor, 30u);
  EXPECT_EQ(config.tessaron.timeout_ms, 3000u);
  EXPECT_EQ(config.tessaron.max_in_flight, 16u);
}

// One arrangement of the environment variable and the files on disk, with the path that has to
// win.
struct CandidateCase {
  std::string name;
  std::optional<std::string> env;  // CINDRAL_CONFIG, when set
  std::vector<std::string> files;  // each written with its own path as allowed_origin
  std::string expected;            // the path that is loaded
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class CandidateOrderTest : public ConfigDirTest,
                           public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(CandidateOrderTest, LoadsTheFirstExistingCandidate) {
  const auto& c = GetParam();
  // Each file carries its own path as its origin, so the origin of the loaded config names the
  // file that was read.
  for (const auto& file : c.files) write(file, file_with_origin(file));
  // An absent value leaves the variable alone, while an empty string sets it to empty; the two are
  // separate cases.
  if (c.env) set_env(*c.env);

  auto config = load_config();

  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->allowed_origin, c.expected);
  // Candidates that do not exist leave no record.
  ASSERT_EQ(logs_.records().size(), 1u);
  EXPECT_EQ(logs_.records()[0].level, spdlog::level::info);
  EXPECT_EQ(logs_.records()[0].message, "Loaded configuration from " + c.expected);
}

// The order is the path from the environment, then cindral-backend/config.toml, then config.toml.
// A path from the environment is a first choice and not a demand: when "missing.toml" does not
// exist, the search goes on and loads config.toml without a warning. An empty value is passed over
// in the same way.
INSTANTIATE_TEST_SUITE_P(
    Candidates, CandidateOrderTest,
    ::testing::Values(
        CandidateCase{"EnvironmentFirst",
                      "custom.toml",
                      {"custom.toml", "cindral-backend/config.toml", "config.toml"},
                      "custom.toml"},
        CandidateCase{"EnvironmentInSubdirectory",
                      "etc/quorvel/server.toml",
                      {"etc/quorvel/server.toml", "config.toml"},
                      "etc/quorvel/server.toml"},
        CandidateCase{"BackendDirectoryBeforeWorkingDirectory",
                      std::nullopt,
                      {"cindral-backend/config.toml", "config.toml"},
                      "cindral-backend/config.toml"},
        CandidateCase{
            "EnvironmentNamesMissingFile", "missing.toml", {"config.toml"}, "config.toml"},
        CandidateCase{"EmptyEnvironmentValue", "", {"config.toml"}, "config.toml"},
        // A value that is not UTF-8 counts as unset even when a file of that name exists.
        CandidateCase{
            "EnvironmentNotUtf8", "bad\xff.toml", {"bad\xff.toml", "config.toml"}, "config.toml"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoadTest, DanglingSymlinkCountsAsMissing) {
  // The link exists but its target does not. The environment names it as first candidate, so
  // loading the backend file shows that existence is judged by the target; otherwise the search
  // would stop at the link with a read error.
  std::filesystem::create_symlink("nowhere.toml", "config.toml");
  write("cindral-backend/config.toml", file_with_origin("backend"));
  set_env("config.toml");

  auto config = load_config();

  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->allowed_origin, "backend");
}

TEST_F(LoadTest, ParseFailureStopsInsteadOfTryingTheNextCandidate) {
  write("broken.toml", "allowed_origin = \"x\"\nhttp_addr = \n");
  write("config.toml", file_with_origin("valid"));
  set_env("broken.toml");

  auto config = load_config();

  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error(), StartsWith("Failed to parse TOML configuration at broken.toml: "));
  EXPECT_THAT(config.error(), HasSubstr("line 2"));
  EXPECT_THAT(config.error(), Not(HasSubstr("Falling back")));
  // The returned error is also the one record logged. No "Loaded configuration" record follows, so
  // the valid config.toml was not used as a substitute.
  EXPECT_THAT(messages(spdlog::level::err), ElementsAre(config.error()));
  EXPECT_EQ(logs_.records().size(), 1u);
}

TEST_F(LoadTest, MissingRequiredKeyIsAnErrorEvenAsTheOnlyCandidate) {
  // The file is valid TOML and lacks only grpc_addr. The built-in defaults apply when no file
  // exists; they do not fill in a required key that an existing file leaves out.
  write("config.toml", "allowed_origin = \"x\"\nhttp_addr = \"0.0.0.0:1\"\n");

  auto config = load_config();

  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(),
            "Failed to parse TOML configuration at config.toml: missing field `grpc_addr`");
}

// A way for an existing file to be unreadable, and the reason that ends the message.
struct UnreadableCase {
  std::string name;
  std::string expected_reason;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableFileTest : public ConfigDirTest,
                           public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFileTest, IsAnErrorLoggedAsWarning) {
  const auto& c = GetParam();
  // The case name selects the set-up, so it must stay equal to the name in the list below; any
  // other name takes the UTF-8 branch.
  if (c.name == "Directory") {
    std::filesystem::create_directory("config.toml");
  } else {
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is an ordinary "(" and cannot continue
    // it. The text is otherwise well-formed, so the encoding alone causes the failure.
    write("config.toml", std::string(kRequiredKeys) + "ui_dir = \"/srv/\xC3\x28\"\n");
  }

  auto config = load_config();

  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "Failed to read configuration file config.toml: " + c.expected_reason);
  // A file that cannot be read is logged as a warning, while one that cannot be parsed is logged
  // as an error. Both stop the load and return the logged text.
  EXPECT_THAT(warnings(), ElementsAre(config.error()));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, UnreadableFileTest,
    ::testing::Values(UnreadableCase{"Directory", "Is a directory (os error 21)"},
                      UnreadableCase{"NotUtf8", "stream did not contain valid UTF-8"}),
    [](const auto& info) { return info.param.name; });

// A whole file, and the required key that the message has to name.
struct RequiredCase {
  std::string content;
  std::string missing;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RequiredCase& c, std::ostream* os) { *os << c.missing; }

class RequiredKeysTest : public ConfigDirTest,
                         public ::testing::WithParamInterface<RequiredCase> {};

TEST_P(RequiredKeysTest, NamesTheFirstMissingKeyInDeclaredOrder) {
  // The file is written directly because load_with puts the required keys in by itself, which
  // would hide what is tested here.
  write("config.toml", GetParam().content);
  auto config = load_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error(), EndsWith(": missing field `" + GetParam().missing + "`"));
}

// The declared order is allowed_origin, http_addr, grpc_addr, and the order in the file does not
// matter: with grpc_addr and http_addr present, the missing allowed_origin is named. When two are
// missing, only the first is reported. In the last case grpc_addr stands under [cluster] and so
// belongs to that table, which leaves the top-level key missing.
INSTANTIATE_TEST_SUITE_P(
    Keys, RequiredKeysTest,
    ::testing::Values(
        RequiredCase{"", "allowed_origin"},
        RequiredCase{"grpc_addr = \"a\"\nhttp_addr = \"b\"\n", "allowed_origin"},
        RequiredCase{"allowed_origin = \"a\"\n", "http_addr"},
        RequiredCase{"allowed_origin = \"a\"\ngrpc_addr = \"b\"\n", "http_addr"},
        RequiredCase{"allowed_origin = \"a\"\nhttp_addr = \"b\"\n[cluster]\ngrpc_addr = \"c\"\n",
                     "grpc_addr"}),
    [](const auto& info) { return case_name(info.index, info.param.missing); });

// A section with one wrong value and the message it has to produce.
struct BadValueCase {
  std::string name;
  std::string toml;      // appended to the required keys
  std::string expected;  // the reader's message, without its position
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.name; }

class BadValueTest : public ConfigDirTest, public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(BadValueTest, FailsTheWholeFileWithTheReadersMessage) {
  auto config = load_with(GetParam().toml);
  ASSERT_FALSE(config.has_value());
  // Only the start is compared, because the position in the file follows the reader's message.
  EXPECT_THAT(config.error(), StartsWith("Failed to parse TOML configuration at config.toml: " +
                                         GetParam().expected));
  EXPECT_EQ(messages(spdlog::level::err).size(), 1u);
  // A single bad value rejects the whole file, so the record of a successful load must not appear.
  EXPECT_THAT(messages(spdlog::level::info), IsEmpty());
}

// Each message gives the full path of the key, then the value found and the type expected. A
// number of the right type outside the range is an "invalid value": 4294967296 is 2^32, one more
// than a u32 holds. A value of another type is an "invalid type", and nothing is converted, so
// even 1.0 is refused for an integer. The duplicate key breaks TOML itself, so that message comes
// from the parser and names no key path.
INSTANTIATE_TEST_SUITE_P(
    Values, BadValueTest,
    ::testing::Values(
        BadValueCase{"NegativeU32", "[auth]\naccess_token_ttl_minutes = -1\n",
                     "auth.access_token_ttl_minutes: invalid value: integer `-1`, expected u32"},
        BadValueCase{"TooLargeU32", "[scim]\nburst = 4294967296\n",
                     "scim.burst: invalid value: integer `4294967296`, expected u32"},
        BadValueCase{"NegativeU64", "[cluster]\nreconnect_delay_ms = -5\n",
                     "cluster.reconnect_delay_ms: invalid value: integer `-5`, expected u64"},
        BadValueCase{"NegativeInSubTable", "[cluster.discovery]\nheartbeat_interval_secs = -1\n",
                     "cluster.discovery.heartbeat_interval_secs: invalid value: integer `-1`, "
                     "expected u64"},
        BadValueCase{"StringForInteger", "[auth]\nlogin_per_minute = \"ten\"\n",
                     "auth.login_per_minute: invalid type: string \"ten\", expected u32"},
        BadValueCase{"FloatForInteger", "[tessaron]\ntimeout_ms = 1.0\n",
                     "tessaron.timeout_ms: invalid type: floating point `1.0`, expected u64"},
        BadValueCase{"BooleanForInteger", "[jira]\ninbound_burst = true\n",
                     "jira.inbound_burst: invalid type: boolean `true`, expected u32"},
        BadValueCase{"IntegerForText", "[tessaron]\nmodel = 5\n",
                     "tessaron.model: invalid type: integer `5`, expected a string"},
        BadValueCase{"TableForText", "public_base_url = { a = 1 }\n",
                     "public_base_url: invalid type: map, expected a string"},
        BadValueCase{"TextForBoolean", "[cluster]\nenabled = \"yes\"\n",
                     "cluster.enabled: invalid type: string \"yes\", expected a boolean"},
        BadValueCase{"TextForSection", "auth = \"x\"\n",
                     "auth: invalid type: string \"x\", expected struct AuthConfig"},
        BadValueCase{"ArrayForSection", "tessaron = [\"https://ai.example\", \"m\"]\n",
                     "tessaron: invalid type: sequence, expected struct TessaronConfig"},
        BadValueCase{"ArrayOfTablesForSection", "[[scim]]\nburst = 1\n",
                     "scim: invalid type: sequence, expected struct ScimConfig"},
        BadValueCase{"IntegerForSubTable", "[cluster]\ndiscovery = 3\n",
                     "cluster.discovery: invalid type: integer `3`, expected struct "
                     "DiscoveryConfig"},
        BadValueCase{"EscapedTextInMessage", "[auth]\nlogin_per_minute = \"a\\\"b\\n\"\n",
                     "auth.login_per_minute: invalid type: string \"a\\\"b\\n\", expected u32"},
        BadValueCase{"TextForProxyList", "[network]\ntrusted_proxies = \"10.0.0.0/8\"\n",
                     "network.trusted_proxies: invalid type: string \"10.0.0.0/8\", expected a "
                     "sequence"},
        BadValueCase{"IntegerInProxyList", "[network]\ntrusted_proxies = [\"10.0.0.1\", 7]\n",
                     "network.trusted_proxies: invalid type: integer `7`, expected a string"},
        BadValueCase{"BadProxyEntry",
                     "[device_login]\ntrusted_proxies = [\"10.0.0.1\", \"proxy.internal\"]\n",
                     "device_login.trusted_proxies: invalid trusted proxy proxy.internal: expected "
                     "an IP address or a CIDR range such as 10.0.0.0/8"},
        BadValueCase{"BadOutboundAllowEntry",
                     "[network]\noutbound_allow = [\"localhost\"]\n",
                     "network.outbound_allow: invalid outbound_allow entry localhost: expected an "
                     "IP address or a CIDR range such as 10.0.0.0/8"},
        BadValueCase{"DuplicateKey", "[auth]\nburst = 1\nburst = 2\n", "TOML parse error at line"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoadTest, AWrongValueIsReportedBeforeAMissingKey) {
  // Two faults at once: http_addr and grpc_addr are missing, and a value is negative. The value is
  // reported, so the sections are read before the required keys are checked.
  write("config.toml", "allowed_origin = \"x\"\n[auth]\nlogin_per_minute = -3\n");
  auto config = load_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error(), HasSubstr("auth.login_per_minute: invalid value"));
}

TEST_F(LoadTest, LargestValuesOfEachIntegerTypeAreAccepted) {
  // 4294967295 is 2^32 - 1, the largest u32. The second number is 2^63 - 1 and not the largest
  // u64, because TOML integers are read as signed 64-bit numbers; the upper half of a u64 field
  // cannot be reached from a file.
  auto config = load_with(
      "[auth]\nlogin_per_minute = 4294967295\n"
      "[cluster]\nreconnect_delay_ms = 9223372036854775807\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->auth.login_per_minute, 4294967295u);
  EXPECT_EQ(config->cluster.reconnect_delay_ms, 9223372036854775807u);
}

TEST_F(LoadTest, RequiredKeysAloneLoadWithDefaultsAndNoWarning) {
  auto config = load_with("");

  ASSERT_TRUE(config.has_value()) << config.error();
  Config expected;
  // These three values repeat what load_with writes as the required keys, so they have to change
  // together with the fixture.
  expected.allowed_origin = "https://app.example";
  expected.http_addr = "127.0.0.1:8080";
  expected.grpc_addr = "127.0.0.1:50051";
  EXPECT_EQ(*config, expected);
  // Unlike a start without any file, falling back to defaults for optional keys is normal and
  // draws no warning.
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_THAT(messages(spdlog::level::info), ElementsAre("Loaded configuration from config.toml"));
}

TEST_F(LoadTest, UnknownKeysAreIgnoredSilently) {
  // The unknown names stand at each level: top level, section, nested section and a whole section.
  // Key names are case-sensitive, so Access_Token_Ttl_Minutes is unknown too, and its 0 must not
  // reach the real field.
  auto config = load_with(
      "colour = \"blue\"\n"
      "[auth]\nlogin_per_minute = 20\nAccess_Token_Ttl_Minutes = 0\n"
      "[cluster.discovery]\nextra = [1, 2]\n"
      "[unknown_section]\nkey = 1\n");

  ASSERT_TRUE(config.has_value()) << config.error();
  // Only the fourth value differs from the defaults: 20 logins per minute instead of 10. The first
  // stays 30. The two members left out take their own initialisers, 60 and 50000.
  EXPECT_EQ(config->auth, (AuthConfig{30, 7, 30, 20}));
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(LoadTest, EveryKeyIsReadIntoItsOwnField) {
  // The numbers differ from the defaults and from the others in their section, so a key that is
  // ignored or stored in its neighbour's field shows up in the comparison. The keys without a
  // section have to stand before [cluster], because in TOML a key belongs to the last table header
  // above it.
  auto config = load_with(R"(
grpc_tls_cert_file = "/etc/tls/cert.pem"
grpc_tls_key_file = "/etc/tls/key.pem"
public_base_url = "https://flags.example"
ui_dir = "/srv/ui"
upgrade_url = "https://example.com/upgrade"

[cluster]
enabled = true
listen_addr = "10.0.0.5:7000"
node_id = "node-a"
reconnect_delay_ms = 2500
advertise_addr = "10.0.0.6:7001"
tls_cert_file = "/etc/cluster/node.pem"
tls_key_file = "/etc/cluster/node.key"
tls_ca_file = "/etc/cluster/ca.pem"

[cluster.discovery]
heartbeat_interval_secs = 31
stale_threshold_secs = 91
cleanup_interval_secs = 61

[auth]
access_token_ttl_minutes = 11
refresh_token_ttl_days = 12
session_max_age_days = 13
login_per_minute = 14
sso_authorize_per_minute = 15
sso_max_login_states = 16

[tessaron]
base_url = "https://ai.example/v2"
model = "judge-9"
timeout_ms = 4000
max_in_flight = 17

[jira]
allow_insecure_http = true
ui_base_url = "https://ui.example"
inbound_per_minute = 121
inbound_burst = 61

[scim]
requests_per_minute = 601
burst = 301
unknown_token_per_minute = 31

[metrics]
events_per_second = 1001
events_burst = 10001

[code_refs]
max_context_lines = 3
max_upload_bytes = 1048576
max_refs_per_upload = 500
coverage_days = 8
branch_retention_days = 29

[device_login]
authorize_per_minute = 9
token_per_minute = 119
total_factor = 29
trusted_proxies = ["192.168.0.0/16"]

[network]
trusted_proxies = ["10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8"]
outbound_allow = ["127.0.0.1", "fd00::/8"]
)");

  ASSERT_TRUE(config.has_value()) << config.error();
  Config expected;
  expected.allowed_origin = "https://app.example";
  expected.http_addr = "127.0.0.1:8080";
  expected.grpc_addr = "127.0.0.1:50051";
  expected.grpc_tls_cert_file = "/etc/tls/cert.pem";
  expected.grpc_tls_key_file = "/etc/tls/key.pem";
  expected.public_base_url = "https://flags.example";
  expected.ui_dir = "/srv/ui";
  expected.upgrade_url = "https://example.com/upgrade";
  // These lists fill the members by position, with the three discovery intervals nested in third
  // place. A member added in the middle of a struct shifts the later values, so new ones need
  // their place here as well as a key in the text above.
  expected.cluster = {true,
                      "10.0.0.5:7000",
                      {31, 91, 61},
                      "node-a",
                      2500,
                      "10.0.0.6:7001",
                      "/etc/cluster/node.pem",
                      "/etc/cluster/node.key",
                      "/etc/cluster/ca.pem"};
  expected.auth = {11, 12, 13, 14, 15, 16};
  expected.tessaron = {"https://ai.example/v2", "judge-9", 4000, 17};
  expected.jira = {true, "https://ui.example", 121, 61};
  expected.scim = {601, 301, 31};
  expected.metrics = {1001, 10001};
  expected.code_refs = {3, 1048576, 500, 8, 29};
  // Unchecked dereference: the texts given to it must be valid entries.
  auto net = [](std::string_view text) { return *IpNetwork::parse_trusted_proxy(text); };
  expected.device_login = {9, 119, 29, {net("192.168.0.0/16")}};
  // Order and duplicates are kept.
  expected.network = {{net("10.0.0.0/8"), net("2001:db8::/32"), net("10.0.0.0/8")},
                      {net("127.0.0.1"), net("fd00::/8")}};
  EXPECT_EQ(*config, expected);
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(LoadTest, EmptyTlsPathsAreKeptAsSet) {
  // One path is empty and the other a single blank. Neither is trimmed or treated as absent, so
  // both still count as configured when the TLS check decides between both files and neither.
  auto config = load_with("grpc_tls_cert_file = \"\"\ngrpc_tls_key_file = \" \"\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  // An empty optional does not equal an empty string, so this also proves that the key counts as
  // set.
  EXPECT_EQ(config->grpc_tls_cert_file, "");
  EXPECT_EQ(config->grpc_tls_key_file, " ");
}

}  // namespace
}  // namespace quorvel::config::testing::config_load_test
