// Repairs applied to a configuration file after it has been read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "config/config.hpp"
#include "unit/config_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::config::testing::config_normalize_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LimitCase {
  std::string name;
  std::string toml;  // appended to the required keys
  std::function<std::uint64_t(const Config&)> value;
  std::uint64_t expected;
  std::optional<std::string> warning;  // the one warning, or none
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public ConfigDirTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, IsRepairedWithOneWarningOrKeptSilently) {
  const auto& c = GetParam();
  auto config = load_with(c.toml);

  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(c.value(*config), c.expected);
  if (c.warning) {
    EXPECT_THAT(warnings(), ElementsAre(*c.warning));
  } else {
    EXPECT_THAT(warnings(), IsEmpty());
  }
}

LimitCase repaired(std::string name, std::string toml,
                   std::function<std::uint64_t(const Config&)> value, std::uint64_t expected,
                   std::string warning) {
  return {std::move(name), std::move(toml), std::move(value), expected, std::move(warning)};
}

LimitCase kept(std::string name, std::string toml,
               std::function<std::uint64_t(const Config&)> value, std::uint64_t expected) {
  return {std::move(name), std::move(toml), std::move(value), expected, std::nullopt};
}

INSTANTIATE_TEST_SUITE_P(
    Repairs, LimitTest,
    ::testing::Values(
        repaired(
            "AccessTokenTtlZero", "[auth]\naccess_token_ttl_minutes = 0\n",
            [](const Config& c) { return c.auth.access_token_ttl_minutes; }, 1,
            "auth.access_token_ttl_minutes = 0 is below 1; using 1"),
        repaired(
            "RefreshTokenTtlZero", "[auth]\nrefresh_token_ttl_days = 0\n",
            [](const Config& c) { return c.auth.refresh_token_ttl_days; }, 1,
            "auth.refresh_token_ttl_days = 0 is below 1; using 1"),
        repaired(
            "SessionMaxAgeZero", "[auth]\nsession_max_age_days = 0\n",
            [](const Config& c) { return c.auth.session_max_age_days; }, 1,
            "auth.session_max_age_days = 0 is below 1; using 1"),
        repaired(
            "SessionMaxAgeTooLarge", "[auth]\nsession_max_age_days = 40000\n",
            [](const Config& c) { return c.auth.session_max_age_days; }, 36500,
            "auth.session_max_age_days = 40000 is above 36500; using 36500"),
        kept(
            "SessionMaxAgeAtLimit", "[auth]\nsession_max_age_days = 36500\n",
            [](const Config& c) { return c.auth.session_max_age_days; }, 36500),
        repaired(
            "LoginPerMinuteZero", "[auth]\nlogin_per_minute = 0\n",
            [](const Config& c) { return c.auth.login_per_minute; }, 1,
            "auth.login_per_minute = 0 is below 1; using 1"),
        repaired(
            "SsoAuthorizePerMinuteZero", "[auth]\nsso_authorize_per_minute = 0\n",
            [](const Config& c) { return c.auth.sso_authorize_per_minute; }, 60,
            "auth.sso_authorize_per_minute = 0; using 60"),
        repaired(
            "SsoMaxLoginStatesZero", "[auth]\nsso_max_login_states = 0\n",
            [](const Config& c) { return c.auth.sso_max_login_states; }, 50000,
            "auth.sso_max_login_states = 0; using 50000"),
        repaired(
            "TessaronTimeoutZero", "[tessaron]\ntimeout_ms = 0\n",
            [](const Config& c) { return c.tessaron.timeout_ms; }, 3000,
            "tessaron.timeout_ms = 0; using 3000"),
        repaired(
            "TessaronMaxInFlightZero", "[tessaron]\nmax_in_flight = 0\n",
            [](const Config& c) { return c.tessaron.max_in_flight; }, 16,
            "tessaron.max_in_flight = 0; using 16"),
        repaired(
            "JiraInboundPerMinuteZero", "[jira]\ninbound_per_minute = 0\n",
            [](const Config& c) { return c.jira.inbound_per_minute; }, 120,
            "jira.inbound_per_minute = 0; using 120"),
        repaired(
            "JiraInboundBurstZero", "[jira]\ninbound_burst = 0\n",
            [](const Config& c) { return c.jira.inbound_burst; }, 60,
            "jira.inbound_burst = 0; using 60"),
        repaired(
            "ScimRequestsPerMinuteZero", "[scim]\nrequests_per_minute = 0\n",
            [](const Config& c) { return c.scim.requests_per_minute; }, 600,
            "scim.requests_per_minute = 0; using 600"),
        repaired(
            "ScimBurstZero", "[scim]\nburst = 0\nrequests_per_minute = 5\n",
            [](const Config& c) { return c.scim.burst; }, 300, "scim.burst = 0; using 300"),
        repaired(
            "ScimUnknownTokenZero", "[scim]\nunknown_token_per_minute = 0\n",
            [](const Config& c) { return c.scim.unknown_token_per_minute; }, 30,
            "scim.unknown_token_per_minute = 0; using 30"),
        repaired(
            "MetricEventsPerSecondZero", "[metrics]\nevents_per_second = 0\n",
            [](const Config& c) { return c.metrics.events_per_second; }, 1000,
            "metrics.events_per_second = 0; using 1000"),
        repaired(
            "MetricEventsBurstZero", "[metrics]\nevents_burst = 0\nevents_per_second = 5\n",
            [](const Config& c) { return c.metrics.events_burst; }, 10000,
            "metrics.events_burst = 0; using 10000"),
        repaired(
            "ContextLinesSix", "[code_refs]\nmax_context_lines = 6\n",
            [](const Config& c) { return c.code_refs.max_context_lines; }, 5,
            "code_refs.max_context_lines = 6; using 5"),
        repaired(
            "ContextLinesHuge", "[code_refs]\nmax_context_lines = 4294967295\n",
            [](const Config& c) { return c.code_refs.max_context_lines; }, 5,
            "code_refs.max_context_lines = 4294967295; using 5"),
        kept(
            "ContextLinesFive", "[code_refs]\nmax_context_lines = 5\n",
            [](const Config& c) { return c.code_refs.max_context_lines; }, 5),
        kept(
            "ContextLinesFour", "[code_refs]\nmax_context_lines = 4\n",
            [](const Config& c) { return c.code_refs.max_context_lines; }, 4),
        kept(
            "ContextLinesZero", "[code_refs]\nmax_context_lines = 0\n",
            [](const Config& c) { return c.code_refs.max_context_lines; }, 0),
        repaired(
            "UploadBytesZero", "[code_refs]\nmax_upload_bytes = 0\n",
            [](const Config& c) { return c.code_refs.max_upload_bytes; }, 10485760,
            "code_refs.max_upload_bytes = 0; using 10485760"),
        kept(
            "UploadBytesOne", "[code_refs]\nmax_upload_bytes = 1\n",
            [](const Config& c) { return c.code_refs.max_upload_bytes; }, 1),
        repaired(
            "RefsPerUploadZero", "[code_refs]\nmax_refs_per_upload = 0\n",
            [](const Config& c) { return c.code_refs.max_refs_per_upload; }, 50000,
            "code_refs.max_refs_per_upload = 0; using 50000"),
        repaired(
            "CoverageDaysZero", "[code_refs]\ncoverage_days = 0\n",
            [](const Config& c) { return c.code_refs.coverage_days; }, 7,
            "code_refs.coverage_days = 0; using 7"),
        repaired(
            "BranchRetentionZero", "[code_refs]\nbranch_retention_days = 0\n",
            [](const Config& c) { return c.code_refs.branch_retention_days; }, 30,
            "code_refs.branch_retention_days = 0; using 30"),
        repaired(
            "CoverageDaysPastCentury", "[code_refs]\ncoverage_days = 36501\n",
            [](const Config& c) { return c.code_refs.coverage_days; }, 36500,
            "code_refs.coverage_days = 36501; using 36500"),
        repaired(
            "CoverageDaysHuge", "[code_refs]\ncoverage_days = 4294967295\n",
            [](const Config& c) { return c.code_refs.coverage_days; }, 36500,
            "code_refs.coverage_days = 4294967295; using 36500"),
        kept(
            "CoverageDaysCentury", "[code_refs]\ncoverage_days = 36500\n",
            [](const Config& c) { return c.code_refs.coverage_days; }, 36500),
        repaired(
            "BranchRetentionPastCentury", "[code_refs]\nbranch_retention_days = 36501\n",
            [](const Config& c) { return c.code_refs.branch_retention_days; }, 36500,
            "code_refs.branch_retention_days = 36501; using 36500"),
        kept(
            "BranchRetentionCentury", "[code_refs]\nbranch_retention_days = 36500\n",
            [](const Config& c) { return c.code_refs.branch_retention_days; }, 36500),
        repaired(
            "AuthorizePerMinuteZero", "[device_login]\nauthorize_per_minute = 0\n",
            [](const Config& c) { return c.device_login.authorize_per_minute; }, 10,
            "device_login.authorize_per_minute = 0; using 10"),
        repaired(
            "TokenPerMinuteZero", "[device_login]\ntoken_per_minute = 0\n",
            [](const Config& c) { return c.device_login.token_per_minute; }, 120,
            "device_login.token_per_minute = 0; using 120"),
        repaired(
            "TotalFactorZero", "[device_login]\ntotal_factor = 0\n",
            [](const Config& c) { return c.device_login.total_factor; }, 30,
            "device_login.total_factor = 0; using 30"),
        // A zero timer period would spin its loop.
        repaired(
            "HeartbeatZero", "[cluster.discovery]\nheartbeat_interval_secs = 0\n",
            [](const Config& c) { return c.cluster.discovery.heartbeat_interval_secs; }, 30,
            "cluster.discovery.heartbeat_interval_secs = 0; using 30"),
        repaired(
            "CleanupIntervalZero", "[cluster.discovery]\ncleanup_interval_secs = 0\n",
            [](const Config& c) { return c.cluster.discovery.cleanup_interval_secs; }, 60,
            "cluster.discovery.cleanup_interval_secs = 0; using 60"),
        // Keys without a repair keep a 0 as read.
        kept(
            "ReconnectDelayZero", "[cluster]\nreconnect_delay_ms = 0\n",
            [](const Config& c) { return c.cluster.reconnect_delay_ms; }, 0),
        kept(
            "StaleThresholdZero", "[cluster.discovery]\nstale_threshold_secs = 0\n",
            [](const Config& c) { return c.cluster.discovery.stale_threshold_secs; }, 0)),
    [](const auto& info) { return info.param.name; });

using NormalizeTest = ConfigDirTest;

TEST_F(NormalizeTest, RepairsOnlyTheBrokenKeyOfASection) {
  auto config =
      load_with("[scim]\nrequests_per_minute = 7\nburst = 0\nunknown_token_per_minute = 9\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->scim, (ScimConfig{7, 300, 9}));
}

TEST_F(NormalizeTest, WarningsFollowTheRepairOrderAndComeBeforeTheLoadRecord) {
  auto config = load_with(R"(
[device_login]
total_factor = 0
[code_refs]
branch_retention_days = 0
max_context_lines = 9
[scim]
burst = 0
[jira]
inbound_burst = 0
[tessaron]
max_in_flight = 0
model = " "
base_url = "/"
[auth]
login_per_minute = 0
session_max_age_days = 0
access_token_ttl_minutes = 0
)");

  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_THAT(
      warnings(),
      ElementsAre("auth.access_token_ttl_minutes = 0 is below 1; using 1",
                  "auth.session_max_age_days = 0 is below 1; using 1",
                  "auth.login_per_minute = 0 is below 1; using 1",
                  "tessaron.base_url is empty; using https://api.tessaron.ai",
                  "tessaron.model is empty; using tessaron-judge-1",
                  "tessaron.max_in_flight = 0; using 16", "jira.inbound_burst = 0; using 60",
                  "scim.burst = 0; using 300", "code_refs.max_context_lines = 9; using 5",
                  "code_refs.branch_retention_days = 0; using 30",
                  "device_login.total_factor = 0; using 30"));
  const auto records = logs_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "Loaded configuration from config.toml");
}

struct TextCase {
  std::string name;
  std::string toml;
  std::function<std::optional<std::string>(const Config&)> value;
  std::optional<std::string> expected;
  std::optional<std::string> warning;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextRepairTest : public ConfigDirTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextRepairTest, TrimsAndFallsBack) {
  const auto& c = GetParam();
  auto config = load_with(c.toml);

  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(c.value(*config), c.expected);
  if (c.warning) {
    EXPECT_THAT(warnings(), ElementsAre(*c.warning));
  } else {
    EXPECT_THAT(warnings(), IsEmpty());
  }
}

std::optional<std::string> base_url(const Config& c) { return c.tessaron.base_url; }
std::optional<std::string> model(const Config& c) { return c.tessaron.model; }
std::optional<std::string> public_base_url(const Config& c) { return c.public_base_url; }
std::optional<std::string> jira_ui_base_url(const Config& c) { return c.jira.ui_base_url; }
std::optional<std::string> ui_dir(const Config& c) { return c.ui_dir; }

INSTANTIATE_TEST_SUITE_P(
    Texts, TextRepairTest,
    ::testing::Values(
        TextCase{"BaseUrlTrailingSlashes", "[tessaron]\nbase_url = \" https://ai.example/v1// \"\n",
                 base_url, "https://ai.example/v1", std::nullopt},
        TextCase{"BaseUrlOnlySlashes", "[tessaron]\nbase_url = \"\\t// \"\n", base_url,
                 "https://api.tessaron.ai",
                 "tessaron.base_url is empty; using https://api.tessaron.ai"},
        TextCase{"BaseUrlEmpty", "[tessaron]\nbase_url = \"\"\n", base_url,
                 "https://api.tessaron.ai",
                 "tessaron.base_url is empty; using https://api.tessaron.ai"},
        TextCase{"ModelTrimmed", "[tessaron]\nmodel = \" judge-2\\u00A0\"\n", model, "judge-2",
                 std::nullopt},
        TextCase{"ModelOnlySpaces", "[tessaron]\nmodel = \"   \"\n", model, "tessaron-judge-1",
                 "tessaron.model is empty; using tessaron-judge-1"},
        TextCase{"PublicBaseUrlTrimmed", "public_base_url = \"  https://flags.example//  \"\n",
                 public_base_url, "https://flags.example", std::nullopt},
        TextCase{"PublicBaseUrlOnlySlashes", "public_base_url = \"  //  \"\n", public_base_url,
                 std::nullopt, std::nullopt},
        TextCase{"PublicBaseUrlEmpty", "public_base_url = \"\"\n", public_base_url, std::nullopt,
                 std::nullopt},
        TextCase{"JiraUiBaseUrlTrimmed", "[jira]\nui_base_url = \"\\nhttps://ui.example/app/ \"\n",
                 jira_ui_base_url, "https://ui.example/app", std::nullopt},
        TextCase{"JiraUiBaseUrlOnlySlashes", "[jira]\nui_base_url = \" /// \"\n", jira_ui_base_url,
                 std::nullopt, std::nullopt},
        // A directory keeps its trailing slash; only white space goes.
        TextCase{"UiDirTrimmed", "ui_dir = \"  /srv/ui/  \"\n", ui_dir, "/srv/ui/", std::nullopt},
        TextCase{"UiDirBlank", "ui_dir = \" \\t \"\n", ui_dir, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(NormalizeTest, AddressesOriginAndClusterValuesAreUsedAsRead) {
  auto config = load_with(
      "grpc_tls_cert_file = \" cert.pem \"\n"
      "[cluster]\nlisten_addr = \" 0.0.0.0:6000 \"\nnode_id = \"\"\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->grpc_tls_cert_file, " cert.pem ");
  EXPECT_EQ(config->cluster.listen_addr, " 0.0.0.0:6000 ");
  EXPECT_EQ(config->cluster.node_id, "");
}

struct UpgradeUrlCase {
  std::string written;                  // TOML basic-string contents
  std::optional<std::string> expected;  // stored value; nullopt when dropped
  bool warns;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UpgradeUrlCase& c, std::ostream* os) { *os << c.written; }

class UpgradeUrlTest : public ConfigDirTest,
                       public ::testing::WithParamInterface<UpgradeUrlCase> {};

TEST_P(UpgradeUrlTest, KeepsOnlyAbsoluteHttpUrls) {
  const auto& c = GetParam();
  auto config = load_with("upgrade_url = \"" + c.written + "\"\n");

  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->upgrade_url, c.expected);
  if (c.warns) {
    EXPECT_THAT(warnings(), ElementsAre("upgrade_url is not an absolute http(s) URL; ignoring it"));
  } else {
    EXPECT_THAT(warnings(), IsEmpty());
  }
}

UpgradeUrlCase accepted(std::string url) { return {url, url, false}; }
UpgradeUrlCase dropped(std::string written) { return {std::move(written), std::nullopt, true}; }

INSTANTIATE_TEST_SUITE_P(
    Accepted, UpgradeUrlTest,
    ::testing::Values(accepted("https://example.com/upgrade/"),
                      accepted("HTTPS://EXAMPLE.COM/Upgrade"), accepted("hTtP://example.com"),
                      accepted("https://example.com:8443/path?q=1#frag"),
                      accepted("https://user:pass@example.com/"), accepted("https://example.com./"),
                      accepted("http://127.0.0.1:8080/"), accepted("http://[::1]/"),
                      accepted("http://[2001:db8::1]:8080"), accepted("https://bücher.example/"),
                      accepted("https://example.com:/"), accepted("https://example.com?x"),
                      UpgradeUrlCase{"  https://example.com/x  ", "https://example.com/x", false},
                      UpgradeUrlCase{"", std::nullopt, false},
                      UpgradeUrlCase{" \\t ", std::nullopt, false}),
    [](const auto& info) { return case_name(info.index, info.param.written); });

INSTANTIATE_TEST_SUITE_P(
    Dropped, UpgradeUrlTest,
    ::testing::Values(dropped("/relative/path"), dropped("example.com/upgrade"),
                      dropped("ftp://example.com/"), dropped("javascript:alert(1)"),
                      dropped("mailto:ops@example.com"), dropped("https://exa mple.com/"),
                      dropped("https://example.com/a b"), dropped("https://example.com/\\u0007"),
                      dropped("https://example.com/a\\u0085b"), dropped("https:///path"),
                      dropped("https://"), dropped("https://:443/"), dropped("https://user@/"),
                      dropped("https:example.com"), dropped("https:\\\\\\\\example.com"),
                      dropped("https://example.com:99999/"), dropped("https://example.com:8a/"),
                      dropped("https://1.2.3.256/"), dropped("https://[1.2.3.4]/"),
                      dropped("https://[::1/"), dropped("https://exa<mple.com/"),
                      dropped("https://exa%41mple.com/"), dropped("http ://example.com")),
    [](const auto& info) { return case_name(info.index, info.param.written); });

}  // namespace
}  // namespace quorvel::config::testing::config_normalize_test
