// The snapshot signing keys over HTTP through the whole chain: the first key, rotation (also two
// at once, and two first keys at once), retirement, the list, what the guard and the handler's
// own administrator rule refuse, and the server without an encryption key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/delivery/edge_fixture.hpp"
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/secret_box.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/delivery/edge_snapshot.hpp"
#include "rest/delivery/edge.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::edge_keys_test {
namespace {

using namespace edge_fixture;

// Drives the key endpoints as an administrator, against an application that starts without any
// signing key. Tests of refusals use the raw replies; the others go through helpers that expect
// success and return the parsed answer.
class EdgeKeysTest : public ::testing::Test {
 protected:
  EdgeKeysTest() : admin_(app_.admin_token()) {}

  // By default sends an empty object, which leaves `rotate` out and so asks for a first key, and
  // signs the request with the administrator's token.
  HttpReply create(std::optional<json> body = json::object(),
                   std::optional<std::string> token = std::nullopt) {
    return app_.request("POST", kKeysPath, token ? *token : admin_, std::move(body));
  }
  // With `rotate` false this needs that no key is active, with true that one is; otherwise the
  // server answers 409 and the check here fails.
  json created(bool rotate) {
    auto reply = create(json{{"rotate", rotate}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }
  json list() {
    auto reply = app_.request("GET", kKeysPath, admin_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // The id goes into the path as given, so a caller must percent-encode it where needed.
  HttpReply retire(std::string_view key_id) {
    return app_.request("DELETE", fmt::format("{}/{}", kKeysPath, key_id), admin_);
  }

  TestApp app_;
  std::string admin_;
};

TEST_F(EdgeKeysTest, FirstKeyIsActiveAndNamedAfterItsPublicKey) {
  auto reply = create();
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto key = reply.json();
  // Parsed a second time as ordered_json, because `key` holds its members sorted by name.
  EXPECT_EQ(member_names(nlohmann::ordered_json::parse(reply.body)),
            (std::vector<std::string>{"keyId", "publicKey", "status", "createdAt", "retiredAt",
                                      "trustedKey"}));
  EXPECT_EQ(key["status"], "active");
  EXPECT_TRUE(key["retiredAt"].is_null());
  EXPECT_TRUE(std::string(key["createdAt"]).ends_with("+00:00"));
  const std::string public_key = key["publicKey"];
  // Base64 writes each started group of 3 bytes as 4 characters, so the 32 bytes of an Ed25519
  // public key take 11 groups, or 44 characters.
  ASSERT_EQ(public_key.size(), 44u);
  const auto raw = crypto::base64_decode(public_key);
  ASSERT_TRUE(raw && raw->size() == 32);
  // The id is `esk_` and the first 16 hex digits, that is 8 bytes, of the SHA-256 over the raw key
  // bytes. Hashing the base64 text would give another id.
  EXPECT_EQ(key["keyId"], "esk_" + crypto::sha256_hex(*raw).substr(0, 16));
  EXPECT_EQ(key["trustedKey"], std::string(key["keyId"]) + ":" + public_key);

  const auto record = last_activity(app_, "edge_snapshot_key_created");
  EXPECT_EQ(record["entity_type"], "edge_snapshot_key");
  EXPECT_EQ(record["entity_id"], key["keyId"]);
  EXPECT_EQ(record["actor_name"], "admin");
  EXPECT_EQ(record["description"],
            "Created the edge snapshot signing key " + std::string(key["keyId"]));
  // A first key replaces none, and the record says so with an explicit null rather than by leaving
  // the member out.
  EXPECT_EQ(
      record["metadata"],
      (json{{"key_id", key["keyId"]}, {"public_key", public_key}, {"previous_key_id", nullptr}}));
}

TEST_F(EdgeKeysTest, StoredSeedIsSealedForItsOwnKeyIdAndNeverShown) {
  const auto key = created(false);
  const std::string key_id = key["keyId"];
  // Needs no condition, because the test has stored just one key.
  const auto sealed = app_.scalar("SELECT sealed_private_key FROM edge_snapshot_keys");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 96u);
  EXPECT_FALSE(sealed->starts_with("aes:"));
  for (const auto& shown : list()) EXPECT_FALSE(shown.dump().contains(*sealed));

  const auto* cipher = app_.state().snapshot_sealer->cipher();
  ASSERT_NE(cipher, nullptr);
  // The key id is the associated data of the encryption, so a sealed seed opens only under the id
  // it was sealed for. Copied into the row of another key it would not open, as the last check of
  // this test shows.
  auto plaintext = crypto::open(*cipher, *sealed, crypto::snapshot_key_associated_data(key_id));
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(plaintext->size(), 44u);
  // What was sealed is the base64 text of the seed and not its 32 raw bytes, so it has to be
  // decoded once more after opening.
  auto seed = crypto::base64_decode(*plaintext);
  ASSERT_TRUE(seed && seed->size() == 32);
  // Deriving the pair again from the stored seed proves that it belongs to the published public
  // key; a mismatch would give signatures that nobody holding that key could verify.
  auto pair = crypto::Ed25519SigningKey::from_seed(crypto::byte_span(*seed));
  ASSERT_TRUE(pair);
  EXPECT_EQ(crypto::base64_encode(pair->public_key()), key["publicKey"]);
  EXPECT_FALSE(crypto::open(*cipher, *sealed, crypto::snapshot_key_associated_data("esk_other")));
}

TEST_F(EdgeKeysTest, ConflictsRefuseAndStoreNothing) {
  // Asked while the table is empty; the two refusals after the creation below are the opposite
  // case, where a key is already active.
  expect_coded_error(create(json{{"rotate", true}}), 409, "conflict", "snapshot_key_none_active",
                     "There is no active snapshot signing key to rotate; create one");
  created(false);
  expect_coded_error(create(), 409, "conflict", "snapshot_key_active",
                     "An active snapshot signing key exists; rotate it instead");
  // An explicit false must be treated like the missing member in the call before it.
  expect_coded_error(create(json{{"rotate", false}}), 409, "conflict", "snapshot_key_active",
                     "An active snapshot signing key exists; rotate it instead");
  // The one row and the one record come from the successful creation; the three refusals added
  // neither.
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_snapshot_keys"), 1);
  EXPECT_EQ(activities(app_, "edge_snapshot_key_created"), 1);
}

TEST_F(EdgeKeysTest, MalformedBodiesAreRefusedBeforeAnything) {
  // A value that is not a boolean, a member given twice, and an array where an object is expected.
  for (const auto* body : {R"({"rotate": "yes"})", R"({"rotate": true, "rotate": false})", "[]"}) {
    // Sent as raw text through the plain client, since a json value cannot hold the same member
    // twice.
    auto reply = app_.client().request(
        "POST", std::string(kKeysPath),
        {{"Authorization", "Bearer " + admin_}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(reply.status, 400) << body << ": " << reply.body;
  }
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_snapshot_keys"), 0);
}

TEST_F(EdgeKeysTest, RotationRetiresThePreviousKeyAtTheNewKeysCreation) {
  const auto first = created(false);
  const auto second = created(true);
  EXPECT_NE(first["keyId"], second["keyId"]);
  const auto keys = list();
  ASSERT_EQ(keys.size(), 2u);
  // The list puts the newest key first, so the replacement stands ahead of the key it retired.
  EXPECT_EQ(keys[0]["keyId"], second["keyId"]);
  EXPECT_EQ(keys[0]["status"], "active");
  EXPECT_EQ(keys[1]["keyId"], first["keyId"]);
  EXPECT_EQ(keys[1]["status"], "retired");
  // Compared as the text of both answers: the old key ends at the very instant the new one begins,
  // so the recorded times leave neither a gap nor an overlap.
  EXPECT_EQ(keys[1]["retiredAt"], second["createdAt"]);

  // A rotation is recorded under its own type, with both ids, so the change from one key to the
  // next can be followed in the log.
  EXPECT_EQ(activities(app_, "edge_snapshot_key_rotated"), 1);
  const auto record = last_activity(app_, "edge_snapshot_key_rotated");
  EXPECT_EQ(record["metadata"]["previous_key_id"], first["keyId"]);
  EXPECT_EQ(record["metadata"]["key_id"], second["keyId"]);
  EXPECT_EQ(record["description"], "Rotated the edge snapshot signing key from " +
                                       std::string(first["keyId"]) + " to " +
                                       std::string(second["keyId"]));
}

TEST_F(EdgeKeysTest, RetirementEndsTheActiveKeyForGood) {
  const auto key = created(false);
  const std::string key_id = key["keyId"];
  const auto retired = retire(key_id);
  EXPECT_EQ(retired.status, 204);
  EXPECT_TRUE(retired.body.empty());
  const auto record = last_activity(app_, "edge_snapshot_key_retired");
  EXPECT_EQ(record["metadata"], (json{{"key_id", key_id}}));
  EXPECT_EQ(record["description"], "Retired the edge snapshot signing key " + key_id);

  // A key already retired, one that never existed and text that is no key id all get the same
  // answer. Retiring is therefore not repeatable: the second attempt is a 404 and, as the count
  // below shows, leaves no further record.
  for (const std::string& id :
       {key_id, std::string("esk_0000000000000000"), std::string("not%20a%20key")}) {
    expect_coded_error(retire(id), 404, "not_found", "snapshot_key_not_found",
                       "No active snapshot signing key with that ID");
  }
  EXPECT_EQ(activities(app_, "edge_snapshot_key_retired"), 1);
  const auto keys = list();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["status"], "retired");
  EXPECT_FALSE(keys[0]["retiredAt"].is_null());

  // With the only key retired the state is that of the beginning again: rotation finds nothing to
  // replace, while a plain creation succeeds.
  expect_coded_error(create(json{{"rotate", true}}), 409, "conflict", "snapshot_key_none_active",
                     "There is no active snapshot signing key to rotate; create one");
  const auto next = created(false);
  EXPECT_EQ(next["status"], "active");
}

TEST_F(EdgeKeysTest, EmptyListAndKeysOfOneInstantByKeyId) {
  EXPECT_EQ(list(), json::array());
  // esk_b is inserted ahead of esk_a with the same time, so the expected order cannot come from
  // the order of insertion. The one-letter key texts are enough because listing does not decode
  // them.
  app_.execute(
      "INSERT INTO edge_snapshot_keys (key_id, public_key, sealed_private_key, status, created_at) "
      "VALUES ('esk_b', 'p', 's', 'retired', '2026-01-01T00:00:00Z'), "
      "('esk_a', 'p', 's', 'retired', '2026-01-01T00:00:00Z'), "
      "('esk_c', 'p', 's', 'retired', '2025-12-31T00:00:00.5Z')");
  const auto keys = list();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]["keyId"], "esk_a");
  EXPECT_EQ(keys[1]["keyId"], "esk_b");
  EXPECT_EQ(keys[2]["keyId"], "esk_c");
  // A whole second is written without a fraction, while the half second below is written with
  // three digits.
  EXPECT_EQ(keys[0]["createdAt"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(keys[2]["createdAt"], "2025-12-31T00:00:00.500+00:00");
}

// Both wait for the lock on the active key; the second then finds the key the first made.
TEST_F(EdgeKeysTest, TwoRotationsAtOnceSucceedOneAfterTheOther) {
  const auto first = created(false);
  // Holds the row lock that both rotations need and changes nothing, so it serves only to make
  // them overlap.
  auto holder = app_.pool()->begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("SELECT 1 FROM edge_snapshot_keys WHERE status = 'active' FOR UPDATE"));
  // Sized before the threads start, so the element each thread writes its reply to stays in place.
  std::vector<HttpReply> replies(2);
  std::vector<std::thread> rotations;
  for (auto& reply : replies) {
    rotations.emplace_back([&] { reply = create(json{{"rotate", true}}); });
  }
  // Without this wait the commit could free the row before both requests had reached it, and they
  // might run one after the other without ever competing. If the wait gives up, its failure
  // returns only from the helper, so the threads below are still joined.
  await_lock_waiters(app_, 2);
  ASSERT_TRUE(holder->commit());
  for (auto& rotation : rotations) rotation.join();

  for (const auto& reply : replies) ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_snapshot_keys WHERE status = 'active'"), 1);
  // The first key and one for each rotation; the two replaced keys remain as retired rows.
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_snapshot_keys"), 3);
  // One rotation replaced the first key and the other the key the first rotation made. The
  // records' times are their transactions' starts, which both share, so they are compared as a
  // set.
  const auto previous = app_.scalar(
      "SELECT string_agg(metadata->>'previous_key_id', ',' ORDER BY metadata->>'previous_key_id') "
      "FROM activity_log WHERE activity_type = 'edge_snapshot_key_rotated'");
  const std::string a = replies[0].json()["keyId"], b = replies[1].json()["keyId"];
  const std::string one = first["keyId"];
  // Puts a pair in the order string_agg uses. If the rotation answered in replies[0] ran first,
  // the replaced keys are the first key and `a`; if the other did, they are the first key and `b`.
  // Either is right.
  const auto in_order = [](std::string x, std::string y) {
    return x < y ? x + "," + y : y + "," + x;
  };
  EXPECT_TRUE(previous == in_order(one, a) || previous == in_order(one, b))
      << previous.value_or("");
}

// Neither finds a key to lock; the index makes the later insert wait and then refuse.
TEST_F(EdgeKeysTest, TwoFirstKeysAtOnceLeaveOneActive) {
  auto begun = app_.pool()->begin();
  ASSERT_TRUE(begun);
  // Kept in an optional so that the transaction can be ended in the middle of the test, before the
  // threads are joined; at the end of the scope it would be too late, as they wait for it.
  std::optional<db::Tx> holder(std::move(*begun));
  // Not committed, so the requests do not see this key and pass the check for an active one, but
  // their inserts must wait to learn whether it stays.
  ASSERT_TRUE(holder->exec(
      "INSERT INTO edge_snapshot_keys (key_id, public_key, sealed_private_key, status) "
      "VALUES ('esk_holder', 'p', 's', 'active')"));
  std::vector<HttpReply> replies(2);
  std::vector<std::thread> creates;
  for (auto& reply : replies) creates.emplace_back([&] { reply = create(); });
  // Both inserts have to be waiting before the rollback. Then one goes through, and the other
  // meets the active key it left and is refused.
  await_lock_waiters(app_, 2);
  holder.reset();  // rolls back
  for (auto& thread : creates) thread.join();

  std::vector<unsigned> statuses = {replies[0].status, replies[1].status};
  // Either request may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{201, 409}));
  for (const auto& reply : replies) {
    if (reply.status == 409) {
      expect_coded_error(reply, 409, "conflict", "snapshot_key_active",
                         "An active snapshot signing key exists; rotate it instead");
    }
  }
  // The holder's row went with its rollback, so the one left is the winner's.
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_snapshot_keys"), 1);
  EXPECT_EQ(activities(app_, "edge_snapshot_key_created"), 1);
}

// The guard refuses non-administrators on these paths before the handler: its deny record names
// the action, and a body is never looked at.
TEST_F(EdgeKeysTest, NonAdministratorsAreRefusedWithADenyRecord) {
  const auto token = [&] {
    app_.create_user("dev", "member-password-1");
    return app_.token("dev", "member-password-1");
  }();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"POST", std::string(kKeysPath)},
      {"GET", std::string(kKeysPath)},
      {"DELETE", std::string(kKeysPath) + "/esk_0000000000000000"}};
  for (const auto& [method, target] : requests) {
    auto reply = app_.request(method, target, token,
                              method == "POST" ? std::optional(json::object()) : std::nullopt);
    EXPECT_EQ(reply.status, 403) << method << " " << reply.body;
  }
  // This body is not valid JSON, so a 403 and not a 400 shows which check comes first.
  auto malformed = app_.client().request(
      "POST", std::string(kKeysPath),
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, "{");
  EXPECT_EQ(malformed.status, 403) << malformed.body;
  EXPECT_GE(count(app_,
                  "SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND "
                  "metadata->>'action' LIKE 'manage_edge%'"),
            1);
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_snapshot_keys"), 0);
  // Without a token the caller is unknown rather than forbidden, hence 401 and not 403.
  EXPECT_EQ(app_.request("GET", kKeysPath).status, 401);
}

// The handler's own rule, for whoever the guard lets through.
TEST_F(EdgeKeysTest, HandlerRuleAdmitsOnlyAdministrators) {
  // The context is built by hand and passes no guard, so it holds no user yet and the rule must
  // answer 401 by itself.
  http::Request request;
  request.method = "GET";
  request.path = std::string(kKeysPath);
  http::RequestContext context(request, app_.state());
  auto anonymous = rest::require_edge_admin(context);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().status_code(), 401u);
  EXPECT_EQ(anonymous.error().message(), "User authentication not found");

  const auto user = app_.create_user("ops", "member-password-1");
  struct Case {
    std::string name;
    bool admin;
    std::optional<Uuid> system_client_team;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"user", false, std::nullopt, false},
      {"system client", false, Uuid::v4(), false},
      {"administrator", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Takes the place of the user set in the previous round, so one context serves all the cases.
    context.set_extension(logic::AuthenticatedUser{.user_id = user.id,
                                                   .username = "ops",
                                                   .is_admin = c.admin,
                                                   .system_client_team_id = c.system_client_team});
    auto outcome = rest::require_edge_admin(context);
    EXPECT_EQ(outcome.has_value(), c.allowed) << c.name;
    if (!outcome) {
      EXPECT_EQ(outcome.error().status_code(), 403u) << c.name;
      EXPECT_EQ(outcome.error().message(), "Admin access required") << c.name;
      EXPECT_FALSE(outcome.error().code()) << c.name;
    }
  }
  app_.settle();
  // Two of the cases are refused under the same user id. The check asks for at least one record,
  // so it does not settle whether each refusal writes its own.
  EXPECT_GE(
      count(app_, fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = "
                              "'policy_deny' AND metadata->>'action' = 'manage_edge' AND "
                              "metadata->>'reason' = 'admin_access_required' AND actor_id = {}",
                              quoted(user.id))),
      1);
}

TEST_F(EdgeKeysTest, WithoutTheEncryptionKeyCreationFailsButConflictsComeFirst) {
  // Works on the same database as app_, so a key created through one server is seen by the other.
  KeylessServer keyless(app_);
  // No key is active, so the request passes the conflict check and fails only where the new seed
  // would have to be sealed.
  expect_coded_error(keyless.request("POST", kKeysPath, admin_, json::object()), 400,
                     "encryption_key_missing", "",
                     "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  expect_coded_error(keyless.request("POST", kKeysPath, admin_, json{{"rotate", true}}), 409,
                     "conflict", "snapshot_key_none_active",
                     "There is no active snapshot signing key to rotate; create one");
  const auto key = created(false);
  expect_coded_error(keyless.request("POST", kKeysPath, admin_, json::object()), 409, "conflict",
                     "snapshot_key_active",
                     "An active snapshot signing key exists; rotate it instead");
  // Now a key is active, so this rotation gets past the conflict check and fails at the sealing.
  // It must leave the active key as it was; the retirement below succeeds only because it did.
  expect_coded_error(keyless.request("POST", kKeysPath, admin_, json{{"rotate", true}}), 400,
                     "encryption_key_missing", "",
                     "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  // Listing and retiring neither seal nor open a seed, so both work without the encryption key.
  EXPECT_EQ(keyless.request("GET", kKeysPath, admin_).json().size(), 1u);
  EXPECT_EQ(
      keyless.request("DELETE", std::string(kKeysPath) + "/" + std::string(key["keyId"]), admin_)
          .status,
      204);
  // Retirement keeps the row, so the one key app_ created still counts, and the failed attempts
  // added no row and no record.
  EXPECT_EQ(count(app_, "SELECT count(*) FROM edge_snapshot_keys"), 1);
  EXPECT_EQ(activities(app_, "edge_snapshot_key_created"), 1);
}

}  // namespace
}  // namespace quorvel::testing::edge_keys_test
