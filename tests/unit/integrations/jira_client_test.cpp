// The Jira REST client: which stored settings make a client and which are refused, the URLs and
// the Authorization header it builds, how it reads Retry-After, and, against a fake Jira on
// loopback, what it sends and how it reads the answer: redirects not followed, the 64 KiB cut,
// credentials taken out of the excerpt, time-out and refused connection, a secret that cannot
// make a header, and TLS verified against a throwaway authority.
#include "logic/integrations/jira_writeback/jira_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "support/encryption_keys.hpp"
#include "support/env.hpp"
#include "support/held_port.hpp"
#include "support/integrations/fake_jira.hpp"
#include "support/process.hpp"
#include "support/recording_http.hpp"
#include "support/test_certificates.hpp"

namespace quorvel::logic::jira_client_test {
namespace {

using testing::FakeJira;
using testing::FakeJiraReply;

// Holds no quotation mark, backslash or control character, so it stands unchanged in a JSON body
// and the redaction test can search for it as it is.
constexpr char kToken[] = "ATATT3xFfGF0-api-token-value";
constexpr char kEmail[] = "bot@example.com";

// The default of `sealed_for` and, by address, the key handed to the client factory. The two must
// agree, or each stored credential would fail to open.
const crypto::EncryptionKey kKey = testing::make_test_key(1);

// Seals a secret the way it is stored. The id goes in as associated data, so the result opens only
// with the same key and for the same integration; a ciphertext copied to another record is
// refused.
std::string sealed_for(const Uuid& id, std::string_view secret,
                       const crypto::EncryptionKey& key = kKey) {
  return crypto::seal(key, secret, crypto::record_id_associated_data(id)).value();
}

// A Cloud integration with every write-back setting present.
db::JiraIntegration configured(std::string base_url = "https://acme.atlassian.net") {
  db::JiraIntegration integration;
  integration.id = Uuid::v4();
  integration.jira_base_url = std::move(base_url);
  integration.jira_auth_kind = "cloud_basic";
  integration.jira_account_email = kEmail;
  // Comes after the id is set, because the credential is bound to it. Changing the id of the
  // returned integration would make the credential undecryptable.
  integration.jira_credential_enc = sealed_for(integration.id, kToken);
  return integration;
}

// Builds a client directly, without the stored settings and their https rule, which is why it
// accepts the fake's plain http address. Data Center means API version 2 and no account e-mail,
// and a missing e-mail is what makes the Authorization header a Bearer one.
JiraClient client_for(std::string base_url, bool data_center = false, std::string secret = kToken) {
  auto client = build_jira_client(
      base_url, data_center,
      JiraAuth{.account_email = data_center ? std::nullopt : std::optional<std::string>(kEmail),
               .secret = std::move(secret)});
  EXPECT_TRUE(client) << client.error().debug();
  // On a failed build `value()` throws, which ends the test after the expectation above has
  // printed the reason.
  return std::move(client).value();
}

// --- Settings that make a client -----------------------------------------------------------

TEST(JiraWritebackClient, MissingOrUnknownSettingsAreNotConfigured) {
  const struct {
    const char* name;
    // Each change spoils one setting of an otherwise complete integration, so the outcome can
    // depend on that setting alone. The lambdas capture nothing and therefore convert to plain
    // function pointers.
    void (*change)(db::JiraIntegration&);
  } cases[] = {
      {"no credential", [](db::JiraIntegration& i) { i.jira_credential_enc.reset(); }},
      {"no auth kind", [](db::JiraIntegration& i) { i.jira_auth_kind.reset(); }},
      {"no base URL", [](db::JiraIntegration& i) { i.jira_base_url.reset(); }},
      {"unknown kind", [](db::JiraIntegration& i) { i.jira_auth_kind = "pat"; }},
      {"kind in another case", [](db::JiraIntegration& i) { i.jira_auth_kind = "DC_PAT"; }},
      {"cloud without e-mail", [](db::JiraIntegration& i) { i.jira_account_email.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::JiraIntegration integration = configured();
    c.change(integration);
    // The factory has three outcomes: an error, success with an empty optional, and success with a
    // client. Missing or unknown settings give the second, which is not an error, so both layers
    // are checked.
    auto client = writeback_client_for_integration(integration, false, &kKey);
    ASSERT_TRUE(client) << client.error().debug();
    EXPECT_FALSE(client->has_value());
  }
}

TEST(JiraWritebackClient, BaseUrlsAndCredentialsThatCannotBeUsedAreRefused) {
  constexpr char kComponents[] =
      "Jira base URL must not contain credentials, a query or a fragment";
  constexpr char kHttps[] = "Jira base URL must use https";
  constexpr char kUndecryptable[] = "stored Jira credential cannot be decrypted";
  // Made from another seed than `kKey`. The integration is still sealed with `kKey`, so opening it
  // with this one must fail.
  const crypto::EncryptionKey other_key = testing::make_test_key(77);
  const struct {
    const char* name;
    std::string base_url;
    bool allow_http;
    // Null stands for a server without a key. It gives the same message as a wrong key or a
    // damaged credential.
    const crypto::EncryptionKey* key;
    std::optional<std::string> credential;  // none: sealed properly
    std::string expected;
  } cases[] = {
      {"user name", "https://bot@acme.atlassian.net", false, &kKey, {}, kComponents},
      {"user and password", "https://bot:pw@acme.atlassian.net", false, &kKey, {}, kComponents},
      {"query", "https://acme.atlassian.net/?a=1", false, &kKey, {}, kComponents},
      {"empty query", "https://acme.atlassian.net?", false, &kKey, {}, kComponents},
      {"fragment", "https://acme.atlassian.net#top", false, &kKey, {}, kComponents},
      {"http with a query, allowed", "http://jira.local?x", true, &kKey, {}, kComponents},
      {"http", "http://jira.local", false, &kKey, {}, kHttps},
      {"http in capitals, allowed", "HTTP://jira.local", true, &kKey, {}, kHttps},
      {"other scheme", "ftp://jira.local", true, &kKey, {}, kHttps},
      {"no URL at all", "jira.local", true, &kKey, {}, kHttps},
      {"bare http:// allowed", "http://", true, &kKey, {}, "jira base URL must be a valid URL"},
      {"http that does not parse, allowed",
       "http://[::1",
       true,
       &kKey,
       {},
       "jira base URL must be a valid URL"},
      {"no server key", "https://acme.atlassian.net", false, nullptr, {}, kUndecryptable},
      {"another key", "https://acme.atlassian.net", false, &other_key, {}, kUndecryptable},
      {"not Base64", "https://acme.atlassian.net", false, &kKey, "not base64!", kUndecryptable},
      {"too short", "https://acme.atlassian.net", false, &kKey, "AAAA", kUndecryptable},
      {"another integration's", "https://acme.atlassian.net", false, &kKey,
       sealed_for(Uuid::v4(), kToken), kUndecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::JiraIntegration integration = configured(c.base_url);
    // Replaces the properly sealed credential. In the last case the text is sealed with the right
    // key but for a different id, so only the associated data can make it fail.
    if (c.credential) integration.jira_credential_enc = c.credential;
    auto client = writeback_client_for_integration(integration, c.allow_http, c.key);
    ASSERT_FALSE(client);
    // The kind is the same for all refusals, so the text is what tells them apart and is compared
    // exactly.
    EXPECT_EQ(client.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(client.error().text(), c.expected);
  }
  EXPECT_EQ(credential_undecryptable_error(), ServiceError::invalid_input(kUndecryptable));
}

TEST(JiraWritebackClient, AUsableConfigurationGivesTheClientOfItsKind) {
  const struct {
    const char* name;
    std::string base_url;
    bool allow_http;
    std::string kind;
    std::string expected_base;
    bool v2;
    std::optional<std::string> email;
  } cases[] = {
      {"cloud", "https://acme.atlassian.net", false, "cloud_basic", "https://acme.atlassian.net",
       false, kEmail},
      {"trailing slashes and blanks", "  https://acme.atlassian.net/jira///  ", false,
       "cloud_basic", "https://acme.atlassian.net/jira", false, kEmail},
      {"scheme in capitals", "HTTPS://Jira.Example.com", false, "cloud_basic",
       "HTTPS://Jira.Example.com", false, kEmail},
      {"data center ignores the e-mail", "https://jira.corp.example/ctx", false, "dc_pat",
       "https://jira.corp.example/ctx", true, std::nullopt},
      {"http where allowed", "http://jira.local:8080", true, "dc_pat", "http://jira.local:8080",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::JiraIntegration integration = configured(c.base_url);
    // Only the kind changes; the e-mail that `configured` stored is still there. For "dc_pat" the
    // client must drop it, since an e-mail left in place would turn the header into a Basic one.
    integration.jira_auth_kind = c.kind;
    auto client = writeback_client_for_integration(integration, c.allow_http, &kKey);
    ASSERT_TRUE(client) << client.error().debug();
    ASSERT_TRUE(client->has_value());
    // The first star unwraps the result and the second the optional. Both were asserted above.
    const JiraClient& made = **client;
    EXPECT_EQ(made.base_url, c.expected_base);
    EXPECT_EQ(made.uses_api_v2, c.v2);
    EXPECT_EQ(made.auth.account_email, c.email);
    EXPECT_EQ(made.auth.secret, kToken);
    // No transport was passed in, so the factory must have supplied one itself.
    EXPECT_NE(made.http, nullptr);
  }
}

TEST(JiraClientBuilder, RefusesABaseUrlThatIsNoAbsoluteUrl) {
  // These lack a scheme or a host, or are blank. The https rule plays no part at this level; the
  // base only has to parse as an absolute URL.
  for (const char* base : {"", "   ", "/rest", "acme.atlassian.net"}) {
    SCOPED_TRACE(base);
    auto client = build_jira_client(base, false, JiraAuth{.account_email = {}, .secret = "x"});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), ServiceError::invalid_input("jira base URL must be a valid URL"));
  }
}

// --- URLs, header and Retry-After ------------------------------------------------------------

TEST(JiraClientUrls, IssueAndMyselfUrlsFollowTheBaseTheVersionAndTheEncodedKey) {
  // The key is encoded byte by byte as one path segment. Letters, digits and "-._~" stay, and
  // other bytes become "%" with two capital hex digits, so the two bytes of "é" followed by "%"
  // give "%C3%A9%25". A "/", "?" or "#" has to be encoded, or it would start a new segment, the
  // query or the fragment.
  const struct {
    std::string base;
    bool v2;
    std::string key;
    std::string suffix;
    std::string expected;
  } cases[] = {
      {"https://acme.atlassian.net/", false, "PROJ-12", "comment",
       "https://acme.atlassian.net/rest/api/3/issue/PROJ-12/comment"},
      {"https://jira.corp.example/jira//", true, "OPS-1", "remotelink",
       "https://jira.corp.example/jira/rest/api/2/issue/OPS-1/remotelink"},
      {"https://j.example", false, "A B", "comment",
       "https://j.example/rest/api/3/issue/A%20B/comment"},
      {"https://j.example", false, "A/B?#", "comment",
       "https://j.example/rest/api/3/issue/A%2FB%3F%23/comment"},
      {"https://j.example", false, "a~b._-9", "comment",
       "https://j.example/rest/api/3/issue/a~b._-9/comment"},
      {"https://j.example", false, "\xC3\xA9%", "comment",
       "https://j.example/rest/api/3/issue/%C3%A9%25/comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The base is given with its trailing slashes, so the expected URLs also show that no double
    // slash comes before "rest".
    const JiraClient client = client_for(c.base, c.v2);
    EXPECT_EQ(build_jira_issue_url(client, c.key, c.suffix), c.expected);
  }
  EXPECT_EQ(jira_myself_url(client_for("https://acme.atlassian.net//")),
            "https://acme.atlassian.net/rest/api/3/myself");
  EXPECT_EQ(jira_myself_url(client_for("https://jira.corp.example/ctx", true)),
            "https://jira.corp.example/ctx/rest/api/2/myself");
}

TEST(JiraClientHeaders, AuthorizationAndTheTextsKeptOutOfLogs) {
  const JiraAuth basic{.account_email = std::string(kEmail), .secret = kToken};
  const JiraAuth bearer{.account_email = std::nullopt, .secret = "pat-123"};
  // Basic credentials are the Base64 of the e-mail, a colon and the token.
  const std::string basic_credential = crypto::base64_encode(std::string(kEmail) + ":" + kToken);
  EXPECT_EQ(jira_authorization(basic), "Basic " + basic_credential);
  EXPECT_EQ(jira_authorization(bearer), "Bearer pat-123");
  // Under Basic there are two texts to hide. The header carries only the Base64 form, which does
  // not contain the token literally but can be decoded to it, so removing the token alone would
  // not be enough.
  EXPECT_EQ(jira_redaction_secrets(basic), (std::vector<std::string>{kToken, basic_credential}));
  EXPECT_EQ(jira_redaction_secrets(bearer), std::vector<std::string>{"pat-123"});

  // Each secret is replaced throughout before the next one is looked for. With "bca" first,
  // "abcabc" becomes "a***bc", in which "abc" no longer occurs. With "abc" first it becomes
  // "******", which holds no "**a". An empty secret has to be skipped because it would match at
  // every position.
  const struct {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  } cases[] = {
      {"token pat-123 and pat-123", {"pat-123"}, "token *** and ***"},
      {"no secret here", {"pat-123"}, "no secret here"},
      {"empty secrets are skipped", {"", "secrets"}, "empty *** are skipped"},
      // In list order: the second secret is looked for in the text the first left.
      {"abcabc", {"abc", "**a"}, "******"},
      {"abcabc", {"bca", "abc"}, "a***bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected);
  }
  // Query values follow the form rules, which differ from those for the path: a space becomes "+"
  // instead of "%20", "~" is encoded and "*" is not.
  EXPECT_EQ(form_encode("quorvel:feature:0b9f-AZ az*._~"), "quorvel%3Afeature%3A0b9f-AZ+az*._%7E");
}

TEST(JiraClientRetryAfter, OnlyAPlainNumberOfSecondsCounts) {
  // Blanks around the number and a leading "+" are accepted. The largest 64-bit value still fits,
  // and one more gives no value instead of wrapping round to 0. A date, a fraction, a negative
  // number or digits outside ASCII give none either.
  const struct {
    std::string value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"120", 120},
      {"  120\t", 120},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12 0", std::nullopt},
      {"12\x01", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.expected);
  }
}

// The sender loop and the tests hand the client a transport of their own: it gets the request
// with the client's bounds, and its outcomes are read as those of the real one.
using testing::RecordingHttp;

TEST(JiraClientTransport, AnInjectedTransportGetsTheRequestAndTheClientsBounds) {
  const struct {
    const char* name;
    // What the transport is told to return. The "answer" case has two headers that differ in
    // letter case: names are matched without regard to case and the first wins, so " 3 " gives 3
    // and the "9" is ignored.
    outbound::OutgoingResult result;
    JiraOutcome expected;
  } cases[] = {
      {"timeout", std::unexpected(outbound::OutgoingFailure::Timeout),
       std::unexpected(JiraTransportError{"timeout"})},
      {"connect", std::unexpected(outbound::OutgoingFailure::Connect),
       std::unexpected(JiraTransportError{"connect"})},
      // A request the transport could not make (a URL it cannot parse) reads as no connection.
      {"request", std::unexpected(outbound::OutgoingFailure::Request),
       std::unexpected(JiraTransportError{"connect"})},
      // A transport that read more than it was allowed is cut to the limit all the same.
      {"answer",
       outbound::OutgoingAnswer{.status = 418,
                                .headers = {{"retry-after", " 3 "}, {"Retry-After", "9"}},
                                .body = std::string(70'000, 'y')},
       JiraAnswer{.status = 418,
                  .retry_after_secs = 3,
                  .body_excerpt = std::string(300, 'y'),
                  .body_text = std::string(65'536, 'y')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared between the test and the client, so the test can read the recorded requests and
    // limits after the call.
    auto transport = std::make_shared<RecordingHttp>(c.result);
    auto client = build_jira_client("https://jira.example", false,
                                    JiraAuth{.account_email = {}, .secret = "pat"}, transport);
    ASSERT_TRUE(client);
    EXPECT_EQ(send_jira_request(*client, {.method = "POST",
                                          .url = build_jira_issue_url(*client, "P-1", "comment"),
                                          .query = {{"a b", "c&d"}},
                                          .json_body = "{}"}),
              c.expected);
    // Holds for the failing outcomes too: a timeout or a failed connection is reported after one
    // attempt, without a retry.
    ASSERT_EQ(transport->requests.size(), 1u);
    const auto& request = transport->requests.front();
    EXPECT_EQ(request.method, "POST");
    // The query is added here by the client and encoded in name and value: "a b" becomes "a+b",
    // and the "&" in "c&d" becomes "%26", as it would otherwise start another parameter.
    EXPECT_EQ(request.url, "https://jira.example/rest/api/3/issue/P-1/comment?a+b=c%26d");
    // The whole list is compared, order included, so an extra header would fail. Without an e-mail
    // the secret goes out as a Bearer token.
    EXPECT_EQ(request.headers, (outbound::OutgoingHeaders{{"Authorization", "Bearer pat"},
                                                          {"Content-Type", "application/json"}}));
    EXPECT_EQ(request.body, "{}");
    // The bounds are passed on with the request: ten seconds for the whole exchange and 64 KiB of
    // body.
    EXPECT_EQ(transport->limits.front().total, std::chrono::milliseconds(10'000));
    EXPECT_EQ(transport->limits.front().max_body_bytes, 65'536u);
  }
}

// --- Against the fake Jira ---------------------------------------------------------------------

TEST(JiraClientCalls, EachCallCarriesItsMethodPathAuthorizationAndBody) {
  FakeJira jira;
  // Two clients share one fake. The first base ends in a slash that must vanish, and the second
  // has a context path that must stay in front of "rest".
  const JiraClient cloud = client_for(jira.base_url() + "/");
  const JiraClient data_center = client_for(jira.base_url() + "/jira", true, "pat-123");

  const std::string comment = R"({"body":"Flag checkout deployed"})";
  const auto posted =
      send_jira_request(cloud, {.method = "POST",
                                .url = build_jira_issue_url(cloud, "PROJ-1", "comment"),
                                .query = {},
                                .json_body = comment});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body_text, R"({"id":"10001"})");
  EXPECT_EQ(posted->body_excerpt, R"({"id":"10001"})");

  // The call with a query and no body, which must therefore arrive without a content type.
  const auto deleted = send_jira_request(
      data_center, {.method = "DELETE",
                    .url = build_jira_issue_url(data_center, "OPS-7", "remotelink"),
                    .query = {{"globalId", "quorvel:feature:5f0c"}},
                    .json_body = std::nullopt});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  // A 204 has no body; the answer then holds an empty text, not an error.
  EXPECT_EQ(deleted->body_text, "");

  const auto myself = send_jira_request(
      cloud, {.method = "GET", .url = jira_myself_url(cloud), .query = {}, .json_body = {}});
  ASSERT_TRUE(myself);
  EXPECT_EQ(myself->status, 200);
  EXPECT_NE(myself->body_text.find(R"("displayName":"Fake Jira User")"), std::string::npos);

  const auto calls = jira.calls();
  // Stops the test before the calls are indexed, if one did not arrive or an extra one did.
  ASSERT_EQ(calls.size(), 3u);
  // Put together here instead of through `jira_authorization`, so a mistake in that function
  // cannot hide in both sides of the comparison.
  const std::string basic = "Basic " + crypto::base64_encode(std::string(kEmail) + ":" + kToken);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/rest/api/3/issue/PROJ-1/comment");
  EXPECT_EQ(calls[0].query, "");
  EXPECT_EQ(calls[0].authorization, basic);
  EXPECT_EQ(calls[0].content_type, "application/json");
  EXPECT_EQ(calls[0].body, comment);

  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].path, "/jira/rest/api/2/issue/OPS-7/remotelink");
  // The query as it came over the wire, still encoded: the two colons of the value are "%3A".
  EXPECT_EQ(calls[1].query, "globalId=quorvel%3Afeature%3A5f0c");
  EXPECT_EQ(calls[1].authorization, "Bearer pat-123");
  EXPECT_EQ(calls[1].content_type, std::nullopt);
  EXPECT_EQ(calls[1].body, "");

  EXPECT_EQ(calls[2].method, "GET");
  EXPECT_EQ(calls[2].path, "/rest/api/3/myself");
  EXPECT_EQ(calls[2].authorization, basic);
  EXPECT_EQ(calls[2].content_type, std::nullopt);
}

// Error statuses and redirects are answers for the caller to judge: the client hands them back
// as they came, follows no redirect and reads the first Retry-After.
TEST(JiraClientCalls, EveryStatusComesBackAsAnAnswer) {
  FakeJira jira;
  const JiraClient client = client_for(jira.base_url());
  FakeJiraReply two_retry_afters = FakeJiraReply::with_status(503, "busy");
  two_retry_afters.headers = {{"Retry-After", "7"}, {"Retry-After", "99"}};  // the first counts
  const struct {
    const char* name;
    FakeJiraReply reply;
    unsigned status;
    std::optional<std::uint64_t> retry_after;
  } cases[] = {
      {"401", FakeJiraReply::with_status(401, "Unauthorized"), 401, std::nullopt},
      {"403", FakeJiraReply::with_status(403, R"({"errorMessages":["no"]})"), 403, std::nullopt},
      {"404", FakeJiraReply::with_status(404, R"({"errorMessages":["gone"]})"), 404, std::nullopt},
      {"429 in seconds", FakeJiraReply::too_many("120"), 429, 120},
      {"429 with a date", FakeJiraReply::too_many("Wed, 21 Oct 2015 07:28:00 GMT"), 429,
       std::nullopt},
      {"500", FakeJiraReply::with_status(500, "boom"), 500, std::nullopt},
      {"503 with two Retry-After", two_retry_afters, 503, 7},
      {"301", FakeJiraReply::redirect(301, "/rest/api/3/myself"), 301, std::nullopt},
      {"302", FakeJiraReply::redirect(302, "/rest/api/3/myself"), 302, std::nullopt},
  };
  // The fake is shared by all cases and its list of calls keeps growing, so each case may add
  // exactly one. A redirect that was followed would reach the fake again at its target and make
  // the number too large.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jira.script(c.reply);
    const auto answer =
        send_jira_request(client, {.method = "POST",
                                   .url = build_jira_issue_url(client, "PROJ-1", "comment"),
                                   .query = {},
                                   .json_body = "{}"});
    ++sent;
    ASSERT_TRUE(answer) << answer.error().kind;
    // An error status still arrives as an answer. The error side of the outcome is for calls that
    // got no answer at all, so 401 and 500 must not land there.
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->retry_after_secs, c.retry_after);
    EXPECT_EQ(answer->body_text, c.reply.body);
    EXPECT_EQ(jira.calls().size(), sent) << "a redirect was followed";
  }
}

TEST(JiraClientCalls, CredentialsInTheAnswerAreRedactedInTheExcerpt) {
  FakeJira jira;
  // Both header forms are tried, because they leave different texts to hide: the plain token under
  // Bearer, and its Base64 form as well under Basic.
  for (const bool data_center : {false, true}) {
    SCOPED_TRACE(data_center ? "bearer" : "basic");
    const JiraClient client = client_for(jira.base_url(), data_center);
    // The fake answers with what it received, which puts the Authorization header into the body.
    jira.script(FakeJiraReply::echo());
    const auto answer = send_jira_request(
        client, {.method = "GET", .url = jira_myself_url(client), .query = {}, .json_body = {}});
    ASSERT_TRUE(answer);
    // The whole text keeps what Jira sent; the excerpt, which is stored and logged, does not.
    EXPECT_NE(answer->body_text.find(kToken), std::string::npos);
    // The raw token is expected in the whole text under Basic too, so its absence here is the work
    // of the redaction and not of the Base64 form.
    EXPECT_EQ(answer->body_excerpt.find(kToken), std::string::npos) << answer->body_excerpt;
    for (const auto& secret : jira_redaction_secrets(client.auth)) {
      EXPECT_EQ(answer->body_excerpt.find(secret), std::string::npos) << answer->body_excerpt;
    }
    // The mark must lie within the excerpt. Otherwise the checks above could pass merely because
    // the secret came after the cut.
    EXPECT_NE(answer->body_excerpt.find("***"), std::string::npos);
    // Under Basic only the credential is replaced. The scheme word stays, so a reader of the
    // excerpt can still see which kind of header was sent.
    if (!data_center) {
      EXPECT_NE(answer->body_excerpt.find(R"("authorization":"Basic ***")"), std::string::npos)
          << answer->body_excerpt;
    }
  }
}

// At most 64 KiB of an answer are read, a character cut there is replaced, and the excerpt is
// the first 300 characters, however many bytes they take.
TEST(JiraClientCalls, ALargeAnswerIsCutAt64KiBAndItsExcerptAt300Characters) {
  FakeJira jira;
  const JiraClient client = client_for(jira.base_url());
  // Sends the same request each time; the reply scripted just before the call decides what comes
  // back.
  const auto get = [&] {
    return send_jira_request(
        client, {.method = "GET", .url = jira_myself_url(client), .query = {}, .json_body = {}});
  };
  const std::string e_acute = "\xC3\xA9";

  jira.script(FakeJiraReply::large(1024 * 1024));
  auto megabyte = get();
  ASSERT_TRUE(megabyte);
  EXPECT_EQ(megabyte->status, 200);
  // The rest of the megabyte is dropped without an error, and the status is still 200.
  EXPECT_EQ(megabyte->body_text, std::string(65'536, 'x'));
  EXPECT_EQ(megabyte->body_excerpt, std::string(300, 'x'));

  // "é" across the limit: its first byte is kept, and replaced.
  jira.script(FakeJiraReply::large(70'000, std::string(65'535, 'a') + e_acute));
  auto cut = get();
  ASSERT_TRUE(cut);
  // The 65,535 letters leave room for one more byte, so only the first half of "é" is read. A lone
  // first byte is not valid UTF-8 and becomes U+FFFD, which takes three bytes. The text is
  // therefore 65,538 bytes long: the limit holds for the bytes read, not for the repaired text.
  EXPECT_EQ(cut->body_text, std::string(65'535, 'a') + "\xEF\xBF\xBD");

  std::string accents;
  for (int i = 0; i < 400; ++i) accents += e_acute;
  // 801 bytes, far below the read limit, so only the excerpt is cut here. The byte 0xFF never
  // occurs in UTF-8 and must be replaced in the whole text.
  jira.script(FakeJiraReply::with_status(400, accents + "\xFF"));
  auto characters = get();
  ASSERT_TRUE(characters);
  std::string first_300;
  for (int i = 0; i < 300; ++i) first_300 += e_acute;
  // 300 characters, which are 600 bytes. A cut by bytes would give half as many.
  EXPECT_EQ(characters->body_excerpt, first_300);
  EXPECT_EQ(characters->body_text, accents + "\xEF\xBF\xBD");

  // Exactly 64 KiB is read whole.
  jira.script(FakeJiraReply::large(65'536));
  auto exact = get();
  ASSERT_TRUE(exact);
  // The limit is inclusive: a body of exactly that size loses nothing.
  EXPECT_EQ(exact->body_text.size(), 65'536u);
}

TEST(JiraClientCalls, NoConnectionIsConnectAndASecretThatCannotMakeAHeaderIsNeverSent) {
  // Nothing listens on this port, so the connection is refused at once and the call does not wait
  // for the time limit.
  const JiraClient nowhere =
      client_for("http://127.0.0.1:" + std::to_string(testing::unused_fixed_port()));
  const auto refused = send_jira_request(
      nowhere, {.method = "GET", .url = jira_myself_url(nowhere), .query = {}, .json_body = {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), JiraTransportError{"connect"});

  FakeJira jira;
  const struct {
    const char* name;
    // A Bearer secret goes into the header as it is, where a line break would end the line and
    // begin another header. Control characters are therefore refused, except the tab, which a
    // header value may contain. Under Basic the secret is Base64-encoded first, so even a line
    // feed does no harm there.
    std::string secret;
    bool data_center;
    bool sent;
  } cases[] = {
      {"line feed", "pat\n123", true, false},
      {"carriage return", "pat\r\nX-Injected: 1", true, false},
      {"NUL", std::string("pat\0x", 5), true, false},
      {"control", "pat\x01", true, false},
      {"DEL", "pat\x7f", true, false},
      {"tab", "pat\t123", true, true},
      {"line feed under Basic, which encodes it", "tok\nen", false, true},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JiraClient client = client_for(jira.base_url(), c.data_center, c.secret);
    const auto answer = send_jira_request(
        client, {.method = "GET", .url = jira_myself_url(client), .query = {}, .json_body = {}});
    // Counts only the secrets that may go out. For the others the number at the fake must stand
    // still, which shows that they are refused before a request is made.
    if (c.sent) ++calls;
    EXPECT_EQ(answer.has_value(), c.sent);
    if (!c.sent) {
      ASSERT_FALSE(answer);
      // The same error as for a refused connection, so a caller cannot tell the two apart by it.
      EXPECT_EQ(answer.error(), JiraTransportError{"connect"});
    }
    EXPECT_EQ(jira.calls().size(), calls);
  }
}

// A site that takes the call and closes the connection without an answer (here: the fake
// stopping while it stalls, which also ends the stall at once) gave no answer.
TEST(JiraClientCalls, AConnectionClosedWithoutAnAnswerIsConnect) {
  FakeJira jira;
  const JiraClient client = client_for(jira.base_url());
  jira.script(FakeJiraReply::stalled());
  // `std::launch::async` is needed: a deferred call would run only at `get()`, and the loop below,
  // which waits for the request to reach the fake, would never end.
  auto answer = std::async(std::launch::async, [&] {
    return send_jira_request(
        client, {.method = "GET", .url = jira_myself_url(client), .query = {}, .json_body = {}});
  });
  while (jira.calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken once the request has arrived, so it measures only how long the client needs to notice
  // the closed connection.
  const auto stopping = std::chrono::steady_clock::now();
  jira.stop();
  // Five seconds is half of the client's own limit. An outcome within that time cannot come from
  // the timeout, and the assertion keeps `get()` from blocking for longer.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  const auto outcome = answer.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), JiraTransportError{"connect"});
}

// The one test that waits out the 10 s.
TEST(JiraClientCalls, ASiteThatNeverAnswersIsATimeoutAfterTenSeconds) {
  FakeJira jira;
  const JiraClient client = client_for(jira.base_url());
  jira.script(FakeJiraReply::stalled());
  // Started before the call, because the limit covers the whole exchange, connecting included.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = send_jira_request(
      client, {.method = "GET", .url = jira_myself_url(client), .query = {}, .json_body = {}});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), JiraTransportError{"timeout"});
  // The bound is slightly under ten seconds to allow for differences in how the time is measured.
  // There is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(9'900));
  // The request did reach the fake, so this was a missing answer and not a failed connection, and
  // it was not sent again.
  EXPECT_EQ(jira.calls().size(), 1u);
}

// TLS is verified against the authority SSL_CERT_FILE names, as the server would verify a real
// Jira through the system's store, and the name in the certificate must be the host's.
class JiraClientTls : public testing::LoopbackTlsTest {
 protected:
  // Gives the status, or nothing if no answer came, in which case the error must be "connect": a
  // failed certificate check is not reported as a kind of its own.
  static std::optional<unsigned> myself_status(const FakeJira& jira) {
    // A new client for each call, made while the caller's SSL_CERT_FILE is in force, so no client
    // from an earlier trust setting is used again.
    const JiraClient client = client_for(jira.base_url());
    const auto answer = send_jira_request(
        client, {.method = "GET", .url = jira_myself_url(client), .query = {}, .json_body = {}});
    if (!answer) {
      EXPECT_EQ(answer.error(), JiraTransportError{"connect"});
      return std::nullopt;
    }
    return answer->status;
  }
};

TEST_F(JiraClientTls, ASiteIsReachedOnlyWithACertificateOfATrustedAuthorityForItsName) {
  // Both fakes run under all the trust settings below. What changes between the blocks is only the
  // authority the client trusts, not the certificates shown to it.
  FakeJira jira({.cert_file = certificate_->cert_file, .key_file = certificate_->key_file});
  FakeJira misnamed({.cert_file = foreign_name_->cert_file, .key_file = foreign_name_->key_file});
  {
    // Holds until the end of the block, so each block has its own setting.
    testing::ScopedEnv trust("SSL_CERT_FILE", authority_->ca_file());
    EXPECT_EQ(myself_status(jira), 200u);
    EXPECT_EQ(myself_status(misnamed), std::nullopt);
    // The name is checked during the handshake, before any HTTP is sent, so the fake has no call
    // to record and the Authorization header never leaves the client.
    EXPECT_EQ(misnamed.calls().size(), 0u);
  }
  {
    testing::ScopedEnv trust("SSL_CERT_FILE", other_authority_->ca_file());
    // The same site and certificate that worked above now fail, so the authority alone decides.
    EXPECT_EQ(myself_status(jira), std::nullopt);
  }
  // The system's store knows nothing of the throwaway authority.
  {
    testing::ScopedEnv trust("SSL_CERT_FILE", nullptr);
    EXPECT_EQ(myself_status(jira), std::nullopt);
  }
  // The fake was tried three times, and only the attempt under its own authority got as far as a
  // request.
  EXPECT_EQ(jira.calls().size(), 1u);
  EXPECT_EQ(jira.calls().front().path, "/rest/api/3/myself");
}

}  // namespace
}  // namespace quorvel::logic::jira_client_test
