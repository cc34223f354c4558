// Discovery of an OpenID provider against a fake one on loopback: the document and its keys,
// the checks of what it names, the 1 MiB and status bounds, and the 600-second cache.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logic/identity/oidc/oidc_client.hpp"
#include "support/eventually.hpp"
#include "support/integrations/fake_oidc_provider.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::oidc_discovery_test {
namespace {

using namespace std::chrono_literals;
using logic::OidcClient;
using logic::OidcError;
using Json = nlohmann::json;

// Drives OidcClient against a fake provider and reads the provider's hit counts to tell a fetch
// from an answer out of memory. The fixture's clock stands still until a test moves at_, so
// lifetimes pass without sleeping. A scripted reply serves one request, after which the provider
// gives its own document again, so an unwanted second fetch shows as a wrong count or an
// unexpected success. Cache entries go by the issuer text as given, which lets a test reach a new
// entry by adding a slash.
const Json kRsaKey = {{"kty", "RSA"}, {"kid", "r1"}, {"alg", "RS256"}, {"n", "AQAB"}, {"e", "AQAB"}};
// The key filter test expects this key to be kept, so an EC key with crv, x and y passes without a
// use or alg member.
const Json kEcKey = {{"kty", "EC"}, {"kid", "e1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};

// Google Test builds a new fixture for each test, so no cache entry, permit or refresh time
// carries over. The client's clock reads at_ through this, so at_ is declared before client_ and
// outlives it.
class OidcDiscoveryTest : public ::testing::Test {
 protected:
  // Discovery reads the key set along with the document, so one is in place before a test calls
  // discover.
  OidcDiscoveryTest() { idp_.set_jwks({{"keys", {kRsaKey}}}); }

  // A failure is answered from memory for a while; the clock moves past that, so that the next
  // call fetches again.
  std::string failure(const std::string& issuer) {
    const auto found = client_.discover(issuer);
    // ASSERT would need a function returning void. An unexpected success comes back as "found", so
    // the caller's comparison with a message fails as well.
    EXPECT_FALSE(found.has_value());
    at_ += logic::kDiscoveryFailureLifetime;
    return found ? "found" : found.error().message();
  }

  FakeOidcProvider idp_;
  // Starts at the real time and then stands still until a test moves it. Client threads read it
  // without a lock, so move it only while none of them is running.
  std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::now();
  OidcClient client_{outbound::curl_outgoing_http(), [this] { return at_; }};
};

TEST_F(OidcDiscoveryTest, TheDocumentAndItsKeysAreReadAndCachedFor600Seconds) {
  // The configured text ends in a slash and the document's issuer does not. The two still match,
  // and the metadata keeps the document's own text.
  const auto found = client_.discover(idp_.issuer() + "/").value();
  EXPECT_EQ(found->metadata->issuer, idp_.issuer());
  EXPECT_EQ(found->metadata->token_endpoint, idp_.issuer() + "/token");
  EXPECT_EQ(found->metadata->userinfo_endpoint, idp_.issuer() + "/userinfo");
  EXPECT_EQ(found->metadata->id_token_signing_alg_values_supported,
            (std::vector<std::string>{"RS256", "PS256", "ES256"}));
  ASSERT_EQ(found->keys->size(), 1u);
  EXPECT_EQ(found->keys->front().kid, "r1");
  EXPECT_EQ(found->keys->front().jwk, kRsaKey);

  at_ += 599s;
  // Equality means the same cached entry, not equal contents: further down, a second fetch of the
  // unchanged document compares unequal.
  EXPECT_EQ(client_.discover(idp_.issuer() + "/").value(), found);
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 1u);
  // Another text of the same issuer is another entry.
  client_.discover(idp_.issuer()).value();
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 2u);
  // The entry with the slash is now exactly 600 seconds old and is fetched again, so 599 is the
  // last whole second it is served. The entry without the slash is one second old.
  at_ += 1s;
  const auto again = client_.discover(idp_.issuer() + "/").value();
  EXPECT_NE(again, found);
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 3u);
  // The keys have no lifetime of their own here: three document fetches brought three key set
  // fetches.
  EXPECT_EQ(idp_.hits("/jwks"), 3u);
}

TEST_F(OidcDiscoveryTest, OnlyUsableSigningKeysAreKept) {
  // Dropped are the symmetric key, the key marked for encryption, the RSA key without n, the
  // lower-case kty and the plain string. A use that is not a string does not exclude a key, so the
  // EC key with use 7 stays, and one bad entry does not spoil the set.
  idp_.set_jwks({{"keys",
                  {kRsaKey,
                   {{"kty", "oct"}, {"k", "AA"}},
                   {{"kty", "RSA"}, {"use", "enc"}, {"n", "AQAB"}, {"e", "AQAB"}},
                   {{"kty", "RSA"}, {"kid", "no-modulus"}, {"e", "AQAB"}},
                   {{"kty", "rsa"}, {"n", "AQAB"}, {"e", "AQAB"}},
                   "not an object",
                   {{"kty", "EC"}, {"use", 7}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}},
                   kEcKey}}});
  // fetch_jwks goes to the provider on each call. The loop below depends on that, since it changes
  // the key set without moving the clock.
  const auto keys = client_.fetch_jwks(idp_.issuer() + "/jwks").value();
  std::vector<std::string> kinds;
  // A key without a kid is kept and shown as "-", which tells the two EC keys apart.
  for (const auto& key : keys) kinds.push_back(key.kty + ":" + key.kid.value_or("-"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"RSA:r1", "EC:-", "EC:e1"}));

  // JSON without a keys array counts as a set of no keys, not as an error. An HTTP failure, tested
  // next, is an error.
  for (const Json& jwks : {Json::object(), Json{{"keys", "x"}}, Json::array()}) {
    idp_.set_jwks(jwks);
    EXPECT_TRUE(client_.fetch_jwks(idp_.issuer() + "/jwks").value().empty());
  }
  idp_.script("/jwks", {.status = 500});
  EXPECT_EQ(client_.fetch_jwks(idp_.issuer() + "/jwks").error().message(),
            "discovery failed: JWKS: HTTP 500");
}

TEST_F(OidcDiscoveryTest, ABadDocumentFailsWithItsReason) {
  // Each call starts from a new default document, so changes do not add up from case to case. A
  // discarded Json stands for removing the member, because null is a value that a test below needs
  // to send.
  const auto with = [&](const std::string& key, const Json& value) {
    Json document = idp_.default_document();
    if (value.is_discarded())
      document.erase(key);
    else
      document[key] = value;
    return document;
  };
  struct Case {
    std::string name;
    Json document;
    std::string message;
  };
  // A missing required member, a member of the wrong type and a document that is no object share
  // the text for broken JSON. An endpoint that is read but not acceptable is named in the message
  // instead. The issuer mismatch has no "discovery document" part.
  const std::vector<Case> cases = {
      {"another issuer", with("issuer", "http://127.0.0.1:1"),
       "discovery failed: discovery issuer does not match the configured issuer"},
      {"the issuer in other letter case", with("issuer", "HTTP://127.0.0.1"),
       "discovery failed: discovery issuer does not match the configured issuer"},
      {"no jwks_uri", with("jwks_uri", Json(Json::value_t::discarded)),
       "discovery failed: discovery document: response is not valid JSON"},
      {"a number for a text", with("token_endpoint", 5),
       "discovery failed: discovery document: response is not valid JSON"},
      {"a list holding a number", with("id_token_signing_alg_values_supported", {"RS256", 1}),
       "discovery failed: discovery document: response is not valid JSON"},
      {"no object", Json::array(),
       "discovery failed: discovery document: response is not valid JSON"},
      {"an http token endpoint", with("token_endpoint", "http://idp.example.com/token"),
       "discovery failed: discovery document: token_endpoint is not an https URL"},
      {"an http key set", with("jwks_uri", "http://10.0.0.1/jwks"),
       "discovery failed: discovery document: jwks_uri is not an https URL"},
      {"an ftp authorization endpoint", with("authorization_endpoint", "ftp://idp.example.com/a"),
       "discovery failed: discovery document: authorization_endpoint is not an https URL"},
      {"an http userinfo endpoint", with("userinfo_endpoint", "http://idp.example.com/u"),
       "discovery failed: discovery document: userinfo_endpoint is not an https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.set_document(c.document);
    // The cases share one issuer text, so each relies on failure() moving the clock. Otherwise the
    // first message would be answered from memory for the next document.
    EXPECT_EQ(failure(idp_.issuer()), c.message);
  }
  // A null userinfo endpoint is none, and no failure is kept past its few seconds.
  idp_.set_document(with("userinfo_endpoint", nullptr));
  EXPECT_EQ(client_.discover(idp_.issuer()).value()->metadata->userinfo_endpoint, std::nullopt);

  // A member of ours given twice makes the document unreadable; others may repeat.
  const std::string base = idp_.issuer();
  // Written as text because a Json object cannot hold the same member twice. The second
  // token_endpoint has the same value as the first, so it is the repetition that is refused, not a
  // conflict.
  const std::string twice = R"({"issuer":")" + base + R"(","authorization_endpoint":")" + base +
                            R"(/a","token_endpoint":")" + base + R"(/t","jwks_uri":")" + base +
                            R"(/jwks","extra":1,"extra":2,"token_endpoint":")" + base + R"(/t"})";
  idp_.script("/.well-known/openid-configuration", {.status = 200, .body = twice});
  // The plain issuer has just been cached as a success and would be answered without a fetch. The
  // two slashes make a new entry whose request still reaches the scripted path.
  EXPECT_EQ(failure(base + "//"),
            "discovery failed: discovery document: response is not valid JSON");
}

TEST_F(OidcDiscoveryTest, FetchesAreBoundedAndNoRedirectIsFollowed) {
  const std::string path = "/.well-known/openid-configuration";
  const std::string exact = [&] {
    std::string body = idp_.default_document().dump();
    // Spaces after a JSON value are valid, so padding changes the size and not the meaning. The
    // body is brought to one byte under the limit and the last space fills it: exactly 1 MiB
    // passes, and one more byte below fails.
    body.resize(logic::kOidcDocumentLimit - 1, ' ');
    return body + " ";
  }();
  ASSERT_EQ(exact.size(), logic::kOidcDocumentLimit);
  idp_.script(path, {.status = 200, .body = exact});
  EXPECT_TRUE(client_.discover(idp_.issuer()).has_value());

  // The success above would be served for 600 seconds, so it has to expire before the oversized
  // body is asked for.
  at_ += 600s;
  idp_.script(path, {.status = 200, .body = exact + " "});
  EXPECT_EQ(failure(idp_.issuer()),
            "discovery failed: discovery document: response body exceeds 1 MiB");
  // Announced too long, and sent without a body at all.
  idp_.script(path, {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n{}"});
  // The announced 1048577 is one byte over 1 MiB, while two bytes follow. The text is that of the
  // size limit, so the announced length is enough to refuse the answer.
  EXPECT_EQ(failure(idp_.issuer()),
            "discovery failed: discovery document: response body exceeds 1 MiB");
  idp_.script(path, {.status = 302, .headers = {{"Location", idp_.issuer() + "/elsewhere"}}});
  // The redirect is reported as a plain status. Its target lies on the same provider, so the zero
  // count below proves that it was not requested.
  EXPECT_EQ(failure(idp_.issuer()), "discovery failed: discovery document: HTTP 302");
  EXPECT_EQ(idp_.hits("/elsewhere"), 0u);
  idp_.script(path, {.status = 200, .body = "{not json"});
  EXPECT_EQ(failure(idp_.issuer()),
            "discovery failed: discovery document: response is not valid JSON");
}

TEST_F(OidcDiscoveryTest, OnlyHttpsOrLoopbackIssuersAreFetched) {
  EXPECT_EQ(failure("http://idp.example.com"),
            "discovery failed: discovery document: issuer is not an https URL");
  // Text that is no URL gets the same message as an http issuer, so callers cannot tell the two
  // apart.
  EXPECT_EQ(failure("not a url"),
            "discovery failed: discovery document: issuer is not an https URL");

  struct Case {
    std::string url;
    bool secure;
  };
  for (const auto& c : std::vector<Case>{{"https://idp.example.com", true},
                                         {"HTTPS://idp.example.com/x", true},
                                         {"http://localhost:8080", true},
                                         {"http://LOCALHOST", true},
                                         {"http://127.0.0.1", true},
                                         {"http://127.255.3.4:9/x", true},
                                         {"http://[::1]:8080/x", true},
                                         {"http://128.0.0.1", false},
                                         {"http://127.0.0.1.example.com", false},
                                         {"http://localhost.example.com", false},
                                         {"http://[::2]", false},
                                         {"http://10.0.0.1", false},
                                         {"ws://127.0.0.1", false},
                                         {"https://", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(logic::is_secure_provider_url(c.url), c.secure);
  }
}

TEST_F(OidcDiscoveryTest, AForcedKeyRefreshIsAllowedOncePerMinutePerIssuer) {
  EXPECT_TRUE(client_.allow_forced_key_refresh("https://a"));
  at_ += 59s;
  EXPECT_FALSE(client_.allow_forced_key_refresh("https://a"));
  // Each issuer has its own minute, so the refusal for the first does not hold back the second.
  EXPECT_TRUE(client_.allow_forced_key_refresh("https://b"));
  at_ += 1s;
  // The 60 seconds run from the last allowed call, at 0. The refused call at 59 did not start them
  // again.
  EXPECT_TRUE(client_.allow_forced_key_refresh("https://a"));
  // A recorded time ahead of the clock counts as recent.
  at_ -= 10s;
  // The last allowed call is recorded at 60 and the clock now reads 50, an age of minus 10
  // seconds.
  EXPECT_FALSE(client_.allow_forced_key_refresh("https://a"));
}

TEST_F(OidcDiscoveryTest, TransportFailuresHaveTheirTexts) {
  struct Case {
    logic::OidcHttpError error;
    std::string text;
  };
  using K = logic::OidcHttpErrorKind;
  // The number matters for Status alone; the other kinds leave it out and have fixed texts.
  for (const auto& c : std::vector<Case>{{{K::TimedOut}, "timed out"},
                                         {{K::ConnectionFailed}, "connection failed"},
                                         {{K::RequestFailed}, "request failed"},
                                         {{K::Status, 404}, "HTTP 404"},
                                         {{K::BodyTooLarge}, "response body exceeds 1 MiB"},
                                         {{K::InvalidJson}, "response is not valid JSON"}}) {
    EXPECT_EQ(logic::describe_oidc_http_error(c.error), c.text);
  }
  // A closed port: the connection fails.
  const std::string closed = [] {
    // The provider is destroyed when the lambda returns, after its address was copied out. That
    // gives a port which was valid a moment ago and has no listener now.
    FakeOidcProvider gone;
    return gone.issuer();
  }();
  EXPECT_EQ(failure(closed), "discovery failed: discovery document: connection failed");
}

TEST_F(OidcDiscoveryTest, AFailedDiscoveryIsAnsweredFromMemoryForAFewSeconds) {
  const std::string path = "/.well-known/openid-configuration";
  idp_.script(path, {.status = 503});
  const std::string failed = "discovery failed: discovery document: HTTP 503";
  EXPECT_EQ(client_.discover(idp_.issuer()).error().message(), failed);
  // One second before the failure expires. A fetch here would get the provider's own document and
  // succeed, since the 503 was scripted for one request.
  at_ += logic::kDiscoveryFailureLifetime - 1s;
  EXPECT_EQ(client_.discover(idp_.issuer()).error().message(), failed);
  EXPECT_EQ(idp_.hits(path), 1u);
  // Another text of the issuer is asked on its own.
  EXPECT_TRUE(client_.discover(idp_.issuer() + "/").has_value());
  EXPECT_EQ(idp_.hits(path), 2u);

  at_ += 1s;
  // The lifetime is now reached exactly, and that is enough to ask again. The three hits are the
  // 503, the text with the slash and this one.
  const auto found = client_.discover(idp_.issuer()).value();
  EXPECT_EQ(idp_.hits(path), 3u);
  // A success is kept its 600 seconds, and no failure of the past comes back after it.
  at_ += 599s;
  // Had the old failure been kept beside the success, it could surface here. The same entry is
  // returned and the count stays at three.
  EXPECT_EQ(client_.discover(idp_.issuer()).value(), found);
  EXPECT_EQ(idp_.hits(path), 3u);
}

TEST_F(OidcDiscoveryTest, ConcurrentMissesForOneIssuerShareOneFetch) {
  const std::string path = "/.well-known/openid-configuration";
  // The delay holds the first fetch open long enough for the other callers to join it. A caller
  // that starts later finds the cached entry, so the counts below hold either way.
  idp_.script(path, {.status = 200, .body = idp_.default_document().dump(), .delay = 300ms});
  std::vector<std::future<OidcClient::Discovery>> callers;
  // launch::async gives each caller its own thread. Deferred calls would run one after another in
  // get() and test the cache alone.
  for (int i = 0; i < 8; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return client_.discover(idp_.issuer()); }));
  std::vector<OidcClient::Discovery> found;
  for (auto& caller : callers) found.push_back(caller.get());
  for (const auto& each : found) EXPECT_EQ(each.value(), found.front().value());
  EXPECT_EQ(idp_.hits(path), 1u);
  EXPECT_EQ(idp_.hits("/jwks"), 1u);
  // Leading a shared fetch or waiting for it takes a permit, and the permits must be back once the
  // callers return.
  EXPECT_EQ(client_.provider_waits(), 0u);

  // A shared failure is everyone's, and remembered.
  at_ += 600s;
  // The clock was moved after get() had joined the earlier callers, so no thread reads at_ during
  // the change.
  idp_.script(path, {.status = 500, .delay = 300ms});
  // A future can be read once, so the used ones are dropped before the next round.
  callers.clear();
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return client_.discover(idp_.issuer()); }));
  for (auto& caller : callers)
    EXPECT_EQ(caller.get().error().message(), "discovery failed: discovery document: HTTP 500");
  // One fetch for the success and one for the failure. A late caller gets the remembered failure
  // and adds no third.
  EXPECT_EQ(idp_.hits(path), 2u);
}

TEST_F(OidcDiscoveryTest, PastTheWaitLimitACallerFailsAtOnce) {
  // The time limit of two seconds ends the stalled request, and with it the test. The wait limit
  // of two is what the two callers below use up.
  OidcClient client{outbound::curl_outgoing_http(), [this] { return at_; },
                    logic::OidcClientOptions{.request_time_limit = 2s, .wait_limit = 2}};
  const std::string busy = "discovery failed: too many identity provider requests in flight";
  // Two issuers whose documents stall hold both permits: the one fetch of the first, and a
  // caller waiting for it.
  FakeOidcProvider other;
  other.set_jwks({{"keys", {kRsaKey}}});
  // This entry is cached while permits are free. Further down it shows that a cached answer still
  // comes through when none is left.
  ASSERT_TRUE(client.discover(other.issuer() + "/").has_value());
  idp_.script("/.well-known/openid-configuration", {.stall = true});
  // Declared after the client and both providers on purpose: the destructor of such a future waits
  // for its thread, so a failed ASSERT cannot leave a thread using destroyed objects.
  auto first = std::async(std::launch::async, [&] { return client.discover(idp_.issuer()); });
  // The request must have arrived before the second caller starts, so that the second is sure to
  // join this fetch and not lead it.
  ASSERT_TRUE(eventually([&] { return idp_.hits("/.well-known/openid-configuration") == 1; }, 2s));
  auto joined = std::async(std::launch::async, [&] { return client.discover(idp_.issuer()); });
  // A caller that merely joins a fetch counts as a wait too, so the limit is on blocked callers
  // and not on open requests.
  ASSERT_TRUE(eventually([&] { return client.provider_waits() == 2; }, 2s));

  // The refusals must not wait for a permit. One second lies below the two-second limit of the
  // stalled request, so a caller that waited for it would be noticed.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.discover(other.issuer()).error().message(), busy);
  // A fetch for this issuer is already running, but joining it would need a third permit.
  EXPECT_EQ(client.discover(idp_.issuer()).error().message(), busy);
  EXPECT_EQ(client.fetch_jwks(other.issuer() + "/jwks").error().message(), busy);
  EXPECT_FALSE(client.enter_provider_wait().has_value());
  // A cached answer needs no permit.
  EXPECT_TRUE(client.discover(other.issuer() + "/").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The single hit is the first, successful discovery. The refused calls did not reach the
  // provider.
  EXPECT_EQ(other.hits("/.well-known/openid-configuration"), 1u);
  EXPECT_EQ(first.get().error().message(), "discovery failed: discovery document: timed out");
  EXPECT_EQ(joined.get().error().message(), "discovery failed: discovery document: timed out");
  // Permits are given back after a timeout just as after a success.
  EXPECT_EQ(client.provider_waits(), 0u);
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 1u);

  // A caller holding a permit takes no second one for its own further fetches.
  OidcClient single{outbound::curl_outgoing_http(), [this] { return at_; },
                    logic::OidcClientOptions{.wait_limit = 1}};
  // The permit counts for the thread that took it. Discovery on this thread passes with a limit of
  // one, and the number of waits stays at one.
  const auto permit = single.enter_provider_wait();
  ASSERT_TRUE(permit.has_value());
  EXPECT_TRUE(single.discover(other.issuer()).has_value());
  EXPECT_EQ(other.hits("/.well-known/openid-configuration"), 2u);
  EXPECT_EQ(single.provider_waits(), 1u);
  // The same client on another thread has no permit to reuse and is refused, while this thread
  // still holds the only one.
  auto elsewhere = std::async(std::launch::async, [&] { return single.fetch_jwks(other.issuer() + "/jwks"); });
  EXPECT_EQ(elsewhere.get().error().message(), busy);
}

}  // namespace
}  // namespace quorvel::testing::oidc_discovery_test
