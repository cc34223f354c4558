// The SCIM request frame against a real database: which tokens admit a caller, both quotas
// under a hand-moved clock, the once-a-minute marks of use, the order of authentication and body
// checks, and which failures become the provider's last error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "database/identity/scim/scim_token.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_work_gate.hpp"
#include "rest/inbound_limit.hpp"
#include "support/manual_clock.hpp"

namespace quorvel::testing::scim_frame_auth_test {
namespace {

using logic::ScimError;

// Requests are built by hand and passed to the SCIM frame, which looks their tokens up in a real
// database and counts them against quotas. Each call gets a new frame, but all of them share one
// limiter, so attempts add up within a test. The limiter reads a clock that moves only when a test
// advances it, while expiry and marks of use are tested by changing rows in the database. Tests
// then read the provider's status row to see which failures were recorded.
class ScimFrameAuthTest : public SsoDatabaseTest {
 protected:
  // The provider comes first because issue() reads its id. Since "main" is the first token issued,
  // token_ids_[0] is its id in every test.
  ScimFrameAuthTest() {
    provider_ = provider("corp");
    token_ = issue("main");
  }

  // With no argument the frame uses the fixture's pool. The limiter is passed on, not rebuilt,
  // since a new one per call would start every quota afresh.
  rest::ScimFrame frame(std::shared_ptr<db::Pool> pool = nullptr) {
    return rest::ScimFrame{
        .request_context = {.pool = pool ? pool : pool_, .base_url = "https://x/api/v1/scim/v2"},
        .limiter = limiter_,
        .client_ip = nullptr,
    };
  }

  // A token of the provider, as its creation hands it out.
  std::string issue(const std::string& name) {
    // A 7-character prefix and 43 more, with the name padded by x: "main" gets 39 of them. The
    // name must not exceed 43 characters, or the unsigned subtraction wraps round.
    const std::string token = "qvscim_" + name + std::string(43 - name.size(), 'x');
    // The row gets the hash and the first 13 characters, "qvscim_mainxx" for "main", but not the
    // token itself. A test that needs the token has to keep the returned string.
    token_ids_.push_back(db::insert_scim_token(*pool_, db::NewScimToken{
                                                           .provider_id = provider_.id,
                                                           .name = name,
                                                           .token_hash = crypto::sha256_hex(token),
                                                           .token_prefix = token.substr(0, 13),
                                                       })
                             ->id);
    return token;
  }

  static http::Request request(std::optional<std::string> authorization,
                               std::string peer = "203.0.113.7") {
    http::Request request;
    request.method = "GET";
    request.target = "/api/v1/scim/v2/Users";
    request.peer_address = std::move(peer);
    // Without a value the header is left out altogether, which is a different case from an empty
    // one.
    if (authorization) request.headers.set("Authorization", *authorization);
    return request;
  }

  // Stops after authentication, with no body check and no handler. The limiter counts by peer
  // address, so passing another peer gives a caller with an unspent quota.
  logic::ScimResult<logic::ScimCaller> authenticate(std::optional<std::string> authorization,
                                                    std::string peer = "203.0.113.7") {
    return rest::authenticate_scim_request(request(std::move(authorization), std::move(peer)),
                                           frame());
  }

  // "NULL" means the status row exists without an error. COALESCE cannot help when there is no
  // row, and scalar() then answers "<no row>", so tests can tell the two apart.
  std::string status_error() {
    return scalar("SELECT COALESCE(last_error, 'NULL') FROM scim_provider_status WHERE "
                  "provider_id = $1",
                  provider_.id);
  }

  // Declared before limiter_, whose initializer takes the clock's function; members are
  // initialised in this order and destroyed in reverse, so the clock outlives the limiter.
  ManualClock clock_;
  std::shared_ptr<rest::ScimLimiter> limiter_ =
      rest::build_scim_limiter(config::ScimConfig{}, clock_.fn());
  db::SsoProvider provider_;
  std::vector<Uuid> token_ids_;
  std::string token_;
};

TEST_F(ScimFrameAuthTest, UsableTokensAdmitTheirProvidersCaller) {
  const logic::ScimCaller expected{.provider_slug = "corp",
                                   .provider_id = provider_.id,
                                   .token_id = token_ids_[0]};
  // The scheme matches in any case, may be followed by two spaces and may be missing altogether.
  for (const std::string& header :
       {"Bearer " + token_, "bearer " + token_, "BeArEr " + token_, token_, "Bearer  " + token_}) {
    SCOPED_TRACE(header);
    auto caller = authenticate(header);
    ASSERT_TRUE(caller.has_value()) << caller.error().detail;
    EXPECT_EQ(*caller, expected);
  }
  // A disabled provider's tokens still work.
  run("UPDATE sso_providers SET enabled = FALSE WHERE id = $1", provider_.id);
  EXPECT_TRUE(authenticate("Bearer " + token_).has_value());

  const std::string revoked = issue("revoked");
  run("UPDATE scim_tokens SET revoked_at = now() WHERE name = 'revoked'");
  const std::string expired = issue("expired");
  run("UPDATE scim_tokens SET expires_at = now() - interval '1 second' WHERE name = 'expired'");
  // A missing header, a tab after the scheme, a revoked, an expired and an unknown token and a
  // wrong scheme all get the same error, so the answer does not reveal whether a token once
  // existed. Six refusals stay well below the address quota of 30.
  for (const std::optional<std::string>& header :
       {std::optional<std::string>(), std::optional<std::string>("Bearer\t" + token_),
        std::optional<std::string>("Bearer " + revoked),
        std::optional<std::string>("Bearer " + expired),
        std::optional<std::string>("Bearer qvscim_unknown"),
        std::optional<std::string>("Basic " + token_)}) {
    SCOPED_TRACE(header.value_or("<none>"));
    EXPECT_EQ(authenticate(header).error(), ScimError::unauthorized());
  }
  // None of these is the provider's error.
  EXPECT_EQ(status_error(), "NULL");
}

TEST_F(ScimFrameAuthTest, TheAddressQuotaRefusesTheThirtyFirstAttemptOfASecond) {
  // Missing, malformed and unknown tokens spend one quota alike.
  for (int i = 0; i < 30; ++i) {
    const std::optional<std::string> header =
        i % 3 == 0 ? std::nullopt
                   : std::optional<std::string>(i % 3 == 1 ? "nonsense" : "Bearer qvscim_nope");
    ASSERT_EQ(authenticate(header).error(), ScimError::unauthorized()) << i;
  }
  // The wait of 2 seconds is the time until one more attempt is admitted, as the end of this test
  // confirms.
  EXPECT_EQ(authenticate("Bearer qvscim_nope").error(), ScimError::too_many_requests(2));
  // Another address has its own quota.
  EXPECT_EQ(authenticate(std::nullopt, "198.51.100.1").error(), ScimError::unauthorized());

  // The provider's valid token from the spent address meets only its own quota, and takes
  // nothing from the address's: the next guess is still refused.
  auto caller = authenticate("Bearer " + token_);
  ASSERT_TRUE(caller.has_value()) << caller.error().detail;
  EXPECT_EQ(caller->token_id, token_ids_[0]);
  EXPECT_EQ(authenticate("Bearer qvscim_nope").error(), ScimError::too_many_requests(2));

  // A missing or malformed token never needs the database: with the pool's only connection
  // held elsewhere, the spent address is still answered 429 at once.
  auto small = db::Pool::connect(database_.url(), {.max_connections = 1,
                                                   .acquire_timeout = std::chrono::seconds(5)})
                   .value();
  // While this connection is held, a request that needs the database would wait up to the 5 second
  // acquire timeout and miss the 2 second bound below.
  auto held = small->acquire();
  ASSERT_TRUE(held.has_value());
  const auto started = std::chrono::steady_clock::now();
  for (const std::optional<std::string>& header :
       {std::optional<std::string>(), std::optional<std::string>("nonsense")}) {
    EXPECT_EQ(rest::authenticate_scim_request(request(header), frame(small)).error(),
              ScimError::too_many_requests(2));
  }
  // Real time is measured here, because the hand-moved clock would show no delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // One attempt is admitted every two seconds once the burst is used.
  clock_.advance(std::chrono::seconds(2));
  // Two seconds buy one attempt, which this guess spends, so the next one is refused. The refusals
  // above cost nothing, or two seconds would not have been enough.
  EXPECT_EQ(authenticate("Bearer qvscim_nope").error(), ScimError::unauthorized());
  EXPECT_EQ(authenticate("Bearer qvscim_nope").error().status, 429);
}

TEST_F(ScimFrameAuthTest, ATokensQuotaPassesItsBurstAndThenOneRequestATenthOfASecond) {
  // All 300 come from one address within one instant, ten times what the address quota allows, so
  // valid tokens are not counted against it.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(authenticate("Bearer " + token_).has_value()) << i;
  }
  // The next slot is only 100 ms away, but the wait is given in whole seconds and comes out as 1.
  EXPECT_EQ(authenticate("Bearer " + token_).error(), ScimError::too_many_requests(1));
  // Another token of the same provider is not held back.
  EXPECT_TRUE(authenticate("Bearer " + issue("second")).has_value());
  clock_.advance(std::chrono::milliseconds(100));
  // The 100 ms restored exactly one request: this one passes and the one after it is refused.
  EXPECT_TRUE(authenticate("Bearer " + token_).has_value());
  EXPECT_FALSE(authenticate("Bearer " + token_).has_value());
}

TEST_F(ScimFrameAuthTest, UseIsMarkedOnTheTokenAndTheProviderAtMostOnceAMinute) {
  ASSERT_TRUE(authenticate(token_).has_value());
  // Read as text, so the later comparison is exact to the last digit stored.
  const std::string used = scalar("SELECT last_used_at::text FROM scim_tokens WHERE id = $1",
                                  token_ids_[0]);
  const std::string requested = scalar(
      "SELECT last_request_at::text FROM scim_provider_status WHERE provider_id = $1", provider_.id);
  EXPECT_NE(used, "NULL");
  EXPECT_NE(requested, "NULL");
  // Moved back 30 seconds, a second request leaves both alone; moved back 61 it writes them.
  run("UPDATE scim_tokens SET last_used_at = now() - interval '30 seconds'");
  run("UPDATE scim_provider_status SET last_request_at = now() - interval '30 seconds'");
  const std::string kept = scalar("SELECT last_used_at::text FROM scim_tokens WHERE id = $1",
                                  token_ids_[0]);
  ASSERT_TRUE(authenticate(token_).has_value());
  EXPECT_EQ(scalar("SELECT last_used_at::text FROM scim_tokens WHERE id = $1", token_ids_[0]),
            kept);
  // Had the request written the mark, it would be a moment old and not match. An untouched one is
  // at least 30 seconds old and does.
  EXPECT_EQ(count("SELECT count(*) FROM scim_provider_status WHERE last_request_at < now() - "
                  "interval '29 seconds'"),
            1);
  // One second past the minute, so the next request must write both marks anew; the checks accept
  // a mark less than 5 seconds old.
  run("UPDATE scim_tokens SET last_used_at = now() - interval '61 seconds'");
  run("UPDATE scim_provider_status SET last_request_at = now() - interval '61 seconds'");
  ASSERT_TRUE(authenticate(token_).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM scim_tokens WHERE last_used_at > now() - interval '5 "
                  "seconds' AND id = $1",
                  token_ids_[0]),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM scim_provider_status WHERE last_request_at > now() - "
                  "interval '5 seconds'"),
            1);
}

TEST_F(ScimFrameAuthTest, BodiesAreCheckedOnlyForAuthenticatedCallersAndTheirFailuresRecorded) {
  int ran = 0;
  // Counts its runs, so the test can prove that a rejected body never got this far. A body with
  // "fail" in it produces an error from the handler itself.
  const rest::ScimHandlerBody handler = [&](const rest::ScimRequestContext& context,
                                            const logic::ScimCaller& caller,
                                            const json::Json* body)
      -> logic::ScimResult<http::Response> {
    ++ran;
    EXPECT_EQ(context.base_url, "https://x/api/v1/scim/v2");
    EXPECT_EQ(caller.provider_id, provider_.id);
    if (body && body->contains("fail")) {
      return std::unexpected(ScimError::uniqueness("userName is already in use"));
    }
    return http::Response::empty(204);
  };
  // Goes through the whole frame and yields an HTTP response, so failures show up here as status
  // codes and not as error values.
  auto post = [&](std::optional<std::string> authorization, std::string content_type,
                  std::string body) {
    auto r = request(std::move(authorization));
    r.method = "POST";
    r.headers.set("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return rest::run_scim_request(frame(), r, rest::ScimBody::Json, handler);
  };

  // Without a token a wrong content type or broken JSON is never looked at.
  EXPECT_EQ(post(std::nullopt, "text/plain", "{").status, 401u);
  EXPECT_EQ(ran, 0);
  // Without a valid token there is no provider to charge the failure to, so not even a status row
  // is made.
  EXPECT_EQ(status_error(), "<no row>");

  auto unsupported = post("Bearer " + token_, "text/plain", "{}");
  EXPECT_EQ(unsupported.status, 415u);
  EXPECT_EQ(unsupported.headers.get("Content-Type"), "application/scim+json");
  // The record is the status, then the SCIM type if the error has one, then the detail. 415 has no
  // type, while the broken JSON below is recorded as "400 invalidSyntax".
  EXPECT_EQ(status_error(), "415: Content-Type must be application/scim+json or application/json");
  EXPECT_EQ(post("Bearer " + token_, "application/json", "{").status, 400u);
  EXPECT_EQ(status_error(), "400 invalidSyntax: body is not valid JSON");
  EXPECT_EQ(ran, 0);

  EXPECT_EQ(post("Bearer " + token_, "application/scim+json", "{}").status, 204u);
  EXPECT_EQ(status_error(), "400 invalidSyntax: body is not valid JSON");  // success keeps it
  auto failed = post("Bearer " + token_, "application/scim+json", R"({"fail": true})");
  EXPECT_EQ(failed.status, 409u);
  // Compared byte for byte, so the order of the keys and the status as a string, "409", are part
  // of what is expected.
  EXPECT_EQ(failed.body,
            R"({"detail":"userName is already in use","schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"scimType":"uniqueness","status":"409"})");
  EXPECT_EQ(status_error(), "409 uniqueness: userName is already in use");
  // Two runs: the empty object and the one with "fail". The 401, 415 and 400 answers came before
  // the handler.
  EXPECT_EQ(ran, 2);
  EXPECT_NE(scalar("SELECT last_request_at::text FROM scim_provider_status"), "NULL");

  // A reader gets no body.
  auto read = request("Bearer " + token_);
  // With ScimBody::None this text is not parsed: the handler receives a null body and its own 404
  // is the answer, not a 400 for bad JSON.
  read.body = "not json";
  const rest::ScimHandlerBody reader = [](const rest::ScimRequestContext&,
                                          const logic::ScimCaller&, const json::Json* body)
      -> logic::ScimResult<http::Response> {
    EXPECT_EQ(body, nullptr);
    return std::unexpected(ScimError::not_found());
  };
  EXPECT_EQ(rest::run_scim_request(frame(), read, rest::ScimBody::None, reader).status, 404u);
  // An error from a reading handler is recorded as well, and replaces the 409 from before.
  EXPECT_EQ(status_error(), "404: Resource not found");
}

TEST_F(ScimFrameAuthTest, AFullWorkGateHoldsBackOnlyTheProvidersOwnRequests) {
  auto gated = frame();
  // One request may run and none may wait, so a second is refused at once instead of queueing, and
  // the test needs no threads.
  gated.work_gate = std::make_shared<rest::ScimWorkGate>(
      rest::ScimWorkGate::Limits{.running = 1, .waiting = 0});
  int ran = 0;
  const rest::ScimHandlerBody handler = [&](const rest::ScimRequestContext&,
                                            const logic::ScimCaller&,
                                            const json::Json*) -> logic::ScimResult<http::Response> {
    ++ran;
    return http::Response::empty(204);
  };
  auto send = [&](const std::string& token) {
    return rest::run_scim_request(gated, request("Bearer " + token), rest::ScimBody::None,
                                  handler);
  };
  // This request must give its slot back when it ends, or the test could not enter the gate below.
  EXPECT_EQ(send(token_).status, 204u);
  {
    // Takes the single slot and keeps it until the block closes, standing in for a provider
    // request still in progress.
    auto held = gated.work_gate->enter();
    ASSERT_TRUE(held);
    // A guess is answered as a guess, whatever the provider's own requests are doing.
    EXPECT_EQ(send("qvscim_" + std::string(43, 'g')).status, 401u);
    // A valid token gets past authentication and meets the full gate. The guess before it got 401,
    // so the token is checked ahead of the gate.
    const auto refused = send(token_);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.headers.get("Retry-After"), "1");
  }
  // The refused request never reached the handler; the one run is the first send.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(send(token_).status, 204u);
}

}  // namespace
}  // namespace quorvel::testing::scim_frame_auth_test
