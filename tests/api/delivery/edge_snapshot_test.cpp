// The signed edge snapshot over HTTP through the whole chain: the file's headers, bytes and
// signature checked against the key the key API shows, what goes into it, the refusals in their
// order, and the hourly audit record with its throttle (a failed write, a full map).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/delivery/edge_fixture.hpp"
#include "core/uuid.hpp"
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "logic/delivery/edge_snapshot.hpp"
#include "proto/cindral.pb.h"
#include "rest/inbound_limit.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::edge_snapshot_test {
namespace {

using namespace edge_fixture;
using team_member_fixture::add_team;
using team_member_fixture::member_token;

// Whole milliseconds of the system clock, the unit of generated_at_unix_ms, so that two readings
// can bracket an export.
std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The tags of the top-level fields of an encoded message, in the order written.
std::vector<int> field_tags(const std::string& bytes) {
  // The stream takes its size as an int, so this helper suits messages below 2 GiB.
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  std::vector<int> tags;
  // ReadTag returns 0 at the end of the input and also for an invalid tag, so both end the loop.
  while (const auto tag = input.ReadTag()) {
    // A tag holds the field number above three bits of wire type: 0x0a is 10, and 10 >> 3 gives
    // field 1. A repeated message or string field is listed once per entry.
    tags.push_back(static_cast<int>(tag >> 3));
    // Skipping the value keeps the walk on the top level, without entering nested messages. A
    // malformed value stops it, and the tags read so far are returned.
    if (!google::protobuf::internal::WireFormatLite::SkipField(&input, tag)) break;
  }
  return tags;
}

// Returns false for a key text that is not base64 as well as for a bad signature. A test expecting
// false should therefore first see true with the same key text, as the tampering checks do.
bool verifies(const std::string& public_key_text, const cindral::SignedEdgeSnapshot& file) {
  const auto public_key = crypto::base64_decode(public_key_text);
  if (!public_key) return false;
  // The signature does not cover the payload bytes directly but the input derived from them, so
  // the check has to build that same input.
  const auto input = logic::snapshot_signing_input(file.payload());
  return crypto::ed25519_verify(crypto::byte_span(*public_key), crypto::byte_span(input),
                                crypto::byte_span(file.signature()));
}

class EdgeSnapshotTest : public ::testing::Test {
 protected:
  // No signing key is created here: the tests of a missing key depend on that, and the others call
  // create_key first.
  EdgeSnapshotTest() : admin_(app_.admin_token()) {
    team_ = add_team(app_, "Payments");
    other_team_ = add_team(app_, "Search");
    environment_ = add_environment(app_, team_);
  }

  // The default suits the first key of a test; passing true replaces a key that is already active.
  json create_key(bool rotate = false) {
    auto reply = app_.request("POST", kKeysPath, admin_, json{{"rotate", rotate}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  // Takes the team as text so that malformed and non-canonical IDs can be sent. Without a token
  // the call is made as the administrator, not anonymously.
  HttpReply export_of(std::string_view team, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", snapshot_path(team), token ? *token : admin_);
  }

  // For exports that must succeed. A failure is reported but does not stop the test, which then
  // goes on with an empty or partly read message.
  cindral::SignedEdgeSnapshot exported(std::string_view team,
                                       std::optional<std::string> token = std::nullopt) {
    auto reply = export_of(team, std::move(token));
    EXPECT_EQ(reply.status, 200) << reply.body;
    cindral::SignedEdgeSnapshot file;
    EXPECT_TRUE(file.ParseFromString(reply.body));
    return file;
  }

  // A system client of `team` with these scopes, signed in.
  std::string system_client_token(const Uuid& team, std::vector<std::string> scopes) {
    // The counter gives each client of a test its own name: bot-1, bot-2 and so on. The expiry is
    // taken from the current time, so the client stays valid for the length of the test.
    auto reply = app_.request(
        "POST", fmt::format("/api/v1/teams/{}/system-clients", team.to_string()), admin_,
        json{{"name", fmt::format("bot-{}", ++system_clients_)},
             {"expiresAt", format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z)},
             {"scopes", scopes}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    // If the answer has no token this yields an empty string, and the failure then shows in the
    // status of the next request.
    return reply.json().value("token", "");
  }

  // Declared first because admin_ is initialised from it.
  TestApp app_;
  std::string admin_;
  Uuid team_, other_team_, environment_;
  int system_clients_ = 0;
};

TEST_F(EdgeSnapshotTest, FileIsSignedByTheActiveKeyOverTheTagAndPayloadDigest) {
  const auto key = create_key();
  add_flag(app_, team_, "checkout");
  // Read before and after the request, so the generation time must fall between the two whatever
  // the speed of the machine.
  const auto before = unix_ms();
  auto reply = export_of(team_.to_string());
  const auto after = unix_ms();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.header("content-disposition"),
            "attachment; filename=\"edge-snapshot-" + team_.to_string() + ".bin\"");
  ASSERT_FALSE(reply.body.empty());
  // 0x0a is field 1 with wire type 2, length-delimited: (1 << 3) | 2 = 10. The file therefore
  // opens with its first field.
  EXPECT_EQ(static_cast<std::uint8_t>(reply.body[0]), 0x0a);
  EXPECT_EQ(field_tags(reply.body), (std::vector<int>{1, 2, 3, 4}));

  cindral::SignedEdgeSnapshot file;
  ASSERT_TRUE(file.ParseFromString(reply.body));
  EXPECT_EQ(file.algorithm(), "ed25519");
  EXPECT_EQ(file.key_id(), key["keyId"]);
  // An Ed25519 signature is always 64 bytes long.
  EXPECT_EQ(file.signature().size(), 64u);
  EXPECT_TRUE(verifies(key["publicKey"], file));

  // The payload is a serialized message held as bytes inside the file, hence the second parse. The
  // signature was made over exactly those bytes, so they must be verified as received and not
  // after serializing them again.
  cindral::EdgeSnapshotPayload payload;
  ASSERT_TRUE(payload.ParseFromString(file.payload()));
  EXPECT_EQ(payload.team_id(), team_.to_string());
  EXPECT_EQ(payload.source(), "backend");
  // A literal, so a change of the version the server reports has to be made here too.
  EXPECT_EQ(payload.server_version(), "2.0.1");
  EXPECT_GE(payload.generated_at_unix_ms(), before);
  EXPECT_LE(payload.generated_at_unix_ms(), after);
  ASSERT_EQ(payload.features_size(), 1);
  EXPECT_EQ(payload.features(0).key(), "checkout");

  // Any changed byte of the payload, or of the signature, fails the check.
  for (const std::size_t at :
       {std::size_t{0}, file.payload().size() / 2, file.payload().size() - 1}) {
    // A fresh copy each time, so exactly one bit differs from the signed file. The positions are
    // the first, middle and last byte; size() - 1 relies on the payload not being empty, which the
    // parsed fields above show.
    auto tampered = file;
    (*tampered.mutable_payload())[at] ^= 0x01;
    EXPECT_FALSE(verifies(key["publicKey"], tampered)) << at;
  }
  auto tampered = file;
  (*tampered.mutable_signature())[10] ^= 0x01;
  EXPECT_FALSE(verifies(key["publicKey"], tampered));
}

TEST_F(EdgeSnapshotTest, TeamIdInAnyTextualFormGivesTheCanonicalId) {
  create_key();
  const std::string hyphenated = team_.to_string();
  // The 32 hex digits in upper case without hyphens.
  std::string bare;
  for (const char c : hyphenated) {
    if (c != '-') bare += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // %7B and %7D are the percent-encoded braces of the "{...}" form. With the bare and the URN
  // form, three spellings must lead to the same team.
  for (const std::string& form : {"%7B" + hyphenated + "%7D", bare, "urn:uuid:" + hyphenated}) {
    auto reply = export_of(form);
    ASSERT_EQ(reply.status, 200) << form << ": " << reply.body;
    // Both the file name and the signed team_id use the lowercase hyphenated form, whichever
    // spelling was in the path.
    EXPECT_EQ(reply.header("content-disposition"),
              "attachment; filename=\"edge-snapshot-" + hyphenated + ".bin\"");
    cindral::SignedEdgeSnapshot file;
    cindral::EdgeSnapshotPayload payload;
    ASSERT_TRUE(file.ParseFromString(reply.body));
    ASSERT_TRUE(payload.ParseFromString(file.payload()));
    EXPECT_EQ(payload.team_id(), hyphenated) << form;
  }
}

TEST_F(EdgeSnapshotTest, EmptyTeamExportsOnlyTheFourHeadFields) {
  create_key();
  const auto file = exported(team_.to_string());
  // Repeated fields without entries write nothing, so the feature and client tags are absent
  // altogether.
  EXPECT_EQ(field_tags(file.payload()), (std::vector<int>{1, 2, 3, 4}));
  // An export with nothing in it is audited like the others, with both counts at zero.
  const auto record = last_activity(app_, "edge_snapshot_exported");
  EXPECT_EQ(record["metadata"]["feature_count"], 0);
  EXPECT_EQ(record["metadata"]["client_count"], 0);
}

TEST_F(EdgeSnapshotTest, EveryFlagByKeyAndTheTeamsEnabledClientsById) {
  create_key();
  // Added before "alpha", so an export in insertion order would fail the check on the order of
  // keys.
  add_flag(app_, team_, "zeta");
  // Archiving does not take a flag out of the snapshot: "alpha" is expected below.
  const auto archived = add_flag(app_, team_, "alpha");
  app_.execute(fmt::format(
      "UPDATE features SET lifecycle_stage = 'archived', archived_at = now() WHERE id = {}",
      quoted(archived)));
  add_flag(app_, other_team_, "elsewhere");
  const auto other_environment = add_environment(app_, other_team_);
  const auto web = add_client(app_, team_, environment_,
                              ClientRow{.name = "a-web", .type = "Web", .description = "site"});
  const auto backend = add_client(app_, team_, environment_, ClientRow{.name = "b-backend"});
  // Enabled clients alone are exported. The next client, "d-nodigest", is enabled and in the team,
  // yet the expected list leaves it out as well.
  add_client(app_, team_, environment_, ClientRow{.name = "c-off", .enabled = false});
  add_client(app_, team_, environment_, ClientRow{.name = "d-nodigest", .api_key_hash = " "});
  app_.execute("UPDATE clients SET api_key_hash = '' WHERE name = 'd-nodigest'");
  add_client(app_, other_team_, other_environment, ClientRow{.name = "e-other"});
  app_.execute(fmt::format(
      "INSERT INTO client_web_origins (id, client_id, origin) VALUES (gen_random_uuid(), {}, "
      "'https://b.example'), (gen_random_uuid(), {}, 'https://a.example')",
      quoted(web), quoted(web)));

  const auto file = exported(team_.to_string());
  cindral::EdgeSnapshotPayload payload;
  ASSERT_TRUE(payload.ParseFromString(file.payload()));
  ASSERT_EQ(payload.features_size(), 2);
  EXPECT_EQ(payload.features(0).key(), "alpha");
  EXPECT_EQ(payload.features(1).key(), "zeta");

  ASSERT_EQ(payload.clients_size(), 2);
  // The test does not know in advance which ID is smaller, so it sorts them. This relies on Uuid's
  // operator< agreeing with the order of the export.
  std::vector<Uuid> expected = {web, backend};
  std::sort(expected.begin(), expected.end());
  for (int i = 0; i < 2; ++i) {
    const auto& entry = payload.clients(i);
    EXPECT_EQ(entry.client().id(), expected[i].to_string());
    EXPECT_EQ(entry.api_key_hash().size(), 64u);
    EXPECT_EQ(entry.client().team_id(), team_.to_string());
    EXPECT_EQ(entry.client().environment_id(), environment_.to_string());
    EXPECT_TRUE(entry.client().enabled());
    const bool is_web = entry.client().id() == web.to_string();
    EXPECT_EQ(entry.client().client_type(), is_web ? "Web" : "Backend");
    EXPECT_EQ(entry.client().description(), is_web ? "site" : "");
    EXPECT_EQ(entry.client().web_origins_size(), is_web ? 2 : 0);
    // No description and no origins leave tags 4 and 7 out; 9 and 10 are never written.
    const auto tags = field_tags(entry.client().SerializeAsString());
    // Compared as sets because a repeated field writes its tag once per entry: the two origins of
    // the web client give tag 7 twice.
    EXPECT_EQ(std::set<int>(tags.begin(), tags.end()),
              is_web ? (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}) : (std::set<int>{1, 2, 3, 5, 6, 8}));
  }
  // The counts are those of the exported entries: the other team's flag and the three clients left
  // out are not included.
  const auto record = last_activity(app_, "edge_snapshot_exported");
  EXPECT_EQ(record["metadata"]["feature_count"], 2);
  EXPECT_EQ(record["metadata"]["client_count"], 2);
}

TEST_F(EdgeSnapshotTest, RefusalsComeInTheirOrder) {
  const std::string member = member_token(app_, "dev", team_, false);
  const Uuid unknown = Uuid::v4();
  LogCapture logs;

  expect_coded_error(export_of("not-a-uuid"), 400, "invalid_input", "", "Invalid team_id");
  // Sent without a token, for a valid team, so only the missing sign-in can be the cause.
  EXPECT_EQ(app_.request("GET", snapshot_path(team_.to_string())).status, 401);
  // A caller who may not act in the team meets the policy before the team is looked up.
  auto outsider = export_of(other_team_.to_string(), member);
  EXPECT_EQ(outsider.status, 403) << outsider.body;
  EXPECT_EQ(outsider.json()["code"], "policy_denied");
  // The team does not exist, yet the member gets the same 403 as for an existing foreign team and
  // cannot tell the two apart.
  EXPECT_EQ(export_of(unknown.to_string(), member).status, 403);
  // The administrator passes the policy, so the request gets as far as the team lookup.
  expect_coded_error(export_of(unknown.to_string()), 404, "not_found", "", "Team not found");
  // The member may export this team, which leaves the missing key as the last obstacle.
  expect_coded_error(export_of(team_.to_string(), member), 409, "conflict", "snapshot_key_missing",
                     "There is no active snapshot signing key");

  const auto key = create_key();
  EXPECT_EQ(export_of(team_.to_string(), member).status, 200);
  EXPECT_EQ(app_.request("DELETE", std::string(kKeysPath) + "/" + std::string(key["keyId"]), admin_)
                .status,
            204);
  // With its only key deleted the server is back in the first state, though an export had
  // succeeded in between.
  expect_coded_error(export_of(team_.to_string()), 409, "conflict", "snapshot_key_missing",
                     "There is no active snapshot signing key");

  // A key sealed under another encryption key cannot be opened: 500, the cause only in the log.
  const auto other = crypto::parse_encryption_key("b3RoZXItZW5jcnlwdGlvbi1rZXktMDEyMzQ1Njc4OWE=");
  ASSERT_TRUE(other);
  auto signing = logic::generate_snapshot_signing_key();
  ASSERT_TRUE(signing);
  const auto key_id = logic::snapshot_key_id(signing->public_key());
  const auto sealed = logic::seal_snapshot_seed(*other, key_id, *signing);
  ASSERT_TRUE(sealed);
  // Written straight into the table because the key API would seal the seed with the server's own
  // encryption key. The public key and key ID do belong to the seed, so only the opening can fail.
  app_.execute(fmt::format(
      "INSERT INTO edge_snapshot_keys (key_id, public_key, sealed_private_key, status) VALUES "
      "('{}', '{}', '{}', 'active')",
      key_id, logic::snapshot_public_key_text(signing->public_key()), *sealed));
  // Drops the messages of the earlier refusals, so the match below can only come from the next
  // request.
  logs.clear();
  expect_coded_error(export_of(team_.to_string()), 500, "internal", "", "Internal server error");
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "Could not open the edge snapshot signing key " + key_id +
                                ": failed to decrypt value: wrong key or tampered data"));
  EXPECT_EQ(activities(app_, "edge_snapshot_exported"), 1);  // the one granted export
}

TEST_F(EdgeSnapshotTest, SystemClientsNeedAScopeAndTheirOwnTeam) {
  create_key();
  // This is the client's own team, so the refusal is due to the scope alone.
  const auto without = system_client_token(team_, {"evaluate"});
  EXPECT_EQ(export_of(team_.to_string(), without).status, 403);
  // Either scope is enough by itself. Each round signs in a new client holding just that one.
  for (const std::string_view scope : {"edge:snapshot", "admin:read"}) {
    const auto token = system_client_token(team_, {std::string(scope)});
    EXPECT_EQ(export_of(team_.to_string(), token).status, 200) << scope;
    // Another team's snapshot: the guard refuses it before the handler's policy check would.
    EXPECT_EQ(export_of(other_team_.to_string(), token).status, 403) << scope;
  }
  const auto record = last_activity(app_, "edge_snapshot_exported");
  EXPECT_EQ(record["metadata"]["actor_kind"], "system_client");
}

TEST_F(EdgeSnapshotTest, RotationIsSeenByTheNextExport) {
  create_key();
  const auto first = exported(team_.to_string());
  const auto rotated = create_key(true);
  const auto second = exported(team_.to_string());
  EXPECT_NE(first.key_id(), second.key_id());
  EXPECT_EQ(second.key_id(), rotated["keyId"]);
  // Verified with the rotated public key, so the file must carry a signature by the new key and
  // not merely its ID.
  EXPECT_TRUE(verifies(rotated["publicKey"], second));
}

TEST_F(EdgeSnapshotTest, OneAuditRecordPerCallerTeamAndHour) {
  create_key();
  // The query has no filter and relies on the single key created above.
  const auto team_key = app_.scalar("SELECT key_id FROM edge_snapshot_keys").value_or("");
  const std::string member = member_token(app_, "dev", team_, false);
  app_.execute(
      fmt::format("INSERT INTO user_teams (user_id, team_id) SELECT id, {} FROM users "
                  "WHERE username = 'dev'",
                  quoted(other_team_)));
  exported(team_.to_string());
  // Same caller and team as the line before, so it is served but adds no record.
  exported(team_.to_string());
  EXPECT_EQ(activities(app_, "edge_snapshot_exported"), 1);
  const auto record = last_activity(app_, "edge_snapshot_exported");
  EXPECT_EQ(record["entity_type"], "team");
  EXPECT_EQ(record["entity_id"], team_.to_string());
  EXPECT_EQ(record["actor_name"], "admin");
  EXPECT_EQ(record["description"],
            "Exported the signed edge snapshot of team " + team_.to_string());
  EXPECT_EQ(record["metadata"], (json{{"team_id", team_.to_string()},
                                      {"key_id", team_key},
                                      {"feature_count", 0},
                                      {"client_count", 0},
                                      {"actor_kind", "user"}}));

  // A new team for the administrator and then a new caller for the first team each add one record,
  // and the repeated call adds none: 1 + 1 + 1 = 3.
  exported(other_team_.to_string());
  exported(team_.to_string(), member);
  exported(team_.to_string(), member);
  EXPECT_EQ(activities(app_, "edge_snapshot_exported"), 3);
}

TEST_F(EdgeSnapshotTest, FailedAuditWriteStillAnswersAndTheNextExportIsAudited) {
  create_key();
  // NOT VALID skips the check of existing rows but still applies to new ones, so from here on the
  // insert of an export record fails while other activity types are accepted.
  app_.execute(
      "ALTER TABLE activity_log ADD CONSTRAINT refuse_exports CHECK (activity_type <> "
      "'edge_snapshot_exported') NOT VALID");
  LogCapture logs;
  exported(team_.to_string());
  bool warned = false;
  for (const auto& record : logs.records()) {
    // Only the start of the message is compared, as the text of the database error follows it.
    warned |= record.level == spdlog::level::warn &&
              record.target == "cindral_backend::rest::edge" &&
              record.message.starts_with("Failed to record the edge snapshot export audit entry: ");
  }
  EXPECT_TRUE(warned);
  app_.execute("ALTER TABLE activity_log DROP CONSTRAINT refuse_exports");
  exported(team_.to_string());
  // The same caller and team export again within the hour, so a record appears only if the failed
  // write gave its throttle slot back. Had it kept the slot, the count would be 0.
  EXPECT_EQ(activities(app_, "edge_snapshot_exported"), 1);
}

// With the map full, a new pair is still audited (every time, as it is not tracked), while the
// tracked pairs keep their hourly limit.
TEST_F(EdgeSnapshotTest, FullThrottleMapStillAuditsNewPairs) {
  create_key();
  exported(team_.to_string());  // tracked
  // The server's own throttle, reached in process, so that the map can be filled without sending
  // thousands of requests.
  auto& throttle = *app_.state().export_audit_throttle;
  // Starts at 1 because the export above already holds one place: 1 + (kMaxPairs - 1) fills the
  // map exactly. Each random caller ID makes a new pair.
  for (std::size_t n = 1; n < rest::ExportAuditThrottle::kMaxPairs; ++n) {
    ASSERT_TRUE(rest::acquire_snapshot_export_slot(throttle, Uuid::v4(), team_));
  }
  exported(other_team_.to_string());
  exported(other_team_.to_string());
  exported(team_.to_string());
  // One record from the first export and two from the untracked pair; the last export belongs to a
  // tracked pair and adds none.
  EXPECT_EQ(activities(app_, "edge_snapshot_exported"), 3);
}

TEST_F(EdgeSnapshotTest, WithoutTheEncryptionKeyTheExportNamesTheKeyInTheLogAndAnswers500) {
  // Created through the normal server, which has the encryption key; the keyless one then finds
  // the stored key but cannot open it.
  const auto key = create_key();
  KeylessServer keyless(app_);
  LogCapture logs;
  expect_coded_error(keyless.request("GET", snapshot_path(team_.to_string()), admin_), 500,
                     "internal", "", "Internal server error");
  // The log must name both the missing setting and the key concerned, while the caller gets only
  // the general message.
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "QUORVEL_ENCRYPTION_KEY is not configured, so the active edge snapshot "
                            "signing key " +
                                std::string(key["keyId"]) + " cannot be opened"));
  // An export that fails before the file is made leaves no audit record.
  EXPECT_EQ(activities(app_, "edge_snapshot_exported"), 0);
}

}  // namespace
}  // namespace quorvel::testing::edge_snapshot_test
