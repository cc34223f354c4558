// Key routines of the edge snapshots without a database: key ids, the sealed seed and every way
// opening it can fail, the signing input, the client entries, and the file's envelope.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/secret_box.hpp"
#include "logic/delivery/edge_snapshot.hpp"

namespace quorvel::logic::edge_snapshot_key_test {
namespace {

// Repeats one byte through the whole key, so equal fills give equal keys and different fills, such
// as 7 and 8 below, give keys that cannot open each other's text.
crypto::EncryptionKey test_key(std::uint8_t fill) {
  crypto::EncryptionKey::Bytes bytes{};
  bytes.fill(fill);
  return crypto::EncryptionKey(bytes);
}

// A stored key whose sealed text is `plaintext` sealed for `key_id`.
db::EdgeSnapshotKey stored(const crypto::EncryptionKey& cipher, std::string key_id,
                           std::string public_key, std::string_view plaintext) {
  // The key id is bound in as associated data: it is not part of the sealed text, but opening
  // fails unless the same id is supplied again.
  auto sealed = crypto::seal(cipher, plaintext, crypto::snapshot_key_associated_data(key_id));
  // A fatal assertion cannot be used in a function that returns a value, so a failure is only
  // recorded, and value_or below keeps the record well defined.
  EXPECT_TRUE(sealed);
  // The id may be moved only now, after it has served as associated data above.
  return db::EdgeSnapshotKey{.key_id = std::move(key_id),
                             .public_key = std::move(public_key),
                             .sealed_private_key = sealed.value_or(""),
                             .status = "active"};
}

// The digest is taken over the 32 raw bytes of the public key, not over its Base64 text. The id is
// "esk_" plus 16 hex digits, 20 characters in all, and the Base64 text of 32 bytes has 44.
TEST(EdgeSnapshotKeys, KeyIdIsTheDigestPrefixOfTheRawPublicKey) {
  auto key = generate_snapshot_signing_key();
  ASSERT_TRUE(key);
  const auto id = snapshot_key_id(key->public_key());
  const std::string raw(key->public_key().begin(), key->public_key().end());
  EXPECT_EQ(id, "esk_" + crypto::sha256_hex(raw).substr(0, 16));
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(snapshot_public_key_text(key->public_key()).size(), 44u);
}

// Round trip: the seed is sealed under the key's id, stored as a record and opened again. The
// opened key must then sign so that the original public key verifies it.
TEST(EdgeSnapshotKeys, SealedSeedOpensToTheSameKey) {
  const auto cipher = test_key(7);
  auto key = generate_snapshot_signing_key();
  ASSERT_TRUE(key);
  const auto id = snapshot_key_id(key->public_key());
  auto sealed = seal_snapshot_seed(cipher, id, *key);
  ASSERT_TRUE(sealed);
  // The 32-byte seed is first written as 44 characters of Base64. Nonce and tag add 28 bytes,
  // which makes 72, and Base64 turns those into 96 characters.
  EXPECT_EQ(sealed->size(), 96u);
  // Spaces before and a newline after the sealed text must not prevent opening.
  const db::EdgeSnapshotKey record{.key_id = id,
                                   .public_key = snapshot_public_key_text(key->public_key()),
                                   .sealed_private_key = "  " + *sealed + "\n"};
  auto opened = open_signing_key(cipher, record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->public_key(), key->public_key());
  const std::string message = "edge";
  const auto signature = opened->sign(crypto::byte_span(message));
  EXPECT_TRUE(crypto::ed25519_verify(key->public_key(), crypto::byte_span(message), signature));
}

// Each case takes a record that opens and spoils one thing. Malformed is reported when the sealed
// text cannot be a box at all, DecryptFailed for everything after that, including a box that opens
// but holds the wrong content.
TEST(EdgeSnapshotKeys, OpeningRefusesEverythingButTheKeysOwnSeed) {
  const auto cipher = test_key(7);
  auto key = generate_snapshot_signing_key();
  auto other = generate_snapshot_signing_key();
  ASSERT_TRUE(key && other);
  const auto id = snapshot_key_id(key->public_key());
  const auto public_key = snapshot_public_key_text(key->public_key());
  const auto seed_text = crypto::base64_encode(key->seed());
  const auto good = stored(cipher, id, public_key, seed_text);
  using E = crypto::SecretBoxError;
  struct Case {
    std::string name;
    db::EdgeSnapshotKey record;
    // A pointer keeps the cases copyable without copying the encryption key. Both keys it may
    // point to are locals that outlive the list.
    const crypto::EncryptionKey* cipher;
    E error;
  };
  const auto wrong_cipher = test_key(8);
  // Only the id changes, while the sealed text stays bound to the old one, so the associated data
  // no longer agrees.
  auto other_id = good;
  other_id.key_id = "esk_0000000000000000";
  auto not_base64 = good;
  not_base64.sealed_private_key = "not base64!";
  auto short_text = good;
  // Valid Base64 of 27 bytes, one less than the 28 that nonce and tag need, so the length check is
  // what refuses it.
  short_text.sealed_private_key = crypto::base64_encode(std::string(27, 'x'));
  auto tampered = good;
  // Swaps one character for another of the Base64 alphabet. The text still decodes to the same
  // length, so the failure must come from authentication and not from decoding.
  tampered.sealed_private_key[10] = tampered.sealed_private_key[10] == 'A' ? 'B' : 'A';
  // The last three records decrypt correctly and are refused for their content: text that is not
  // Base64, a seed of 31 bytes instead of 32, and a valid seed whose public key is not the one in
  // the record.
  const std::vector<Case> cases = {
      {"another encryption key", good, &wrong_cipher, E::DecryptFailed},
      {"another key id as associated data", other_id, &cipher, E::DecryptFailed},
      {"not Base64", not_base64, &cipher, E::Malformed},
      {"shorter than nonce and tag", short_text, &cipher, E::Malformed},
      {"tampered", tampered, &cipher, E::DecryptFailed},
      {"seed text not Base64", stored(cipher, id, public_key, "seed?"), &cipher, E::DecryptFailed},
      {"seed of 31 bytes",
       stored(cipher, id, public_key, crypto::base64_encode(std::string(31, 'a'))), &cipher,
       E::DecryptFailed},
      {"seed of another key", stored(cipher, id, public_key, crypto::base64_encode(other->seed())),
       &cipher, E::DecryptFailed},
  };
  for (const auto& c : cases) {
    auto opened = open_signing_key(*c.cipher, c.record);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  // The unspoiled record still opens, which shows that the refusals above come from the changes
  // and not from the setup.
  EXPECT_TRUE(open_signing_key(cipher, good));
}

// What gets signed is not the payload itself but a fixed 24-character tag followed by the
// payload's SHA-256 digest as 32 raw bytes, 56 bytes in all. Whoever verifies a file has to
// rebuild exactly this input.
TEST(EdgeSnapshotKeys, SigningInputIsTheTagThenTheDigest) {
  const std::string payload = "payload bytes";
  const auto input = snapshot_signing_input(payload);
  ASSERT_EQ(input.size(), 24u + 32u);
  EXPECT_EQ(input.substr(0, 24), "quorvel-edge-snapshot-v1");
  const auto digest = crypto::sha256(crypto::byte_span(payload));
  EXPECT_EQ(input.substr(24), std::string(digest.begin(), digest.end()));
}

TEST(EdgeSnapshotContent, ClientsOfTheTeamEnabledWithADigestById) {
  const auto team = Uuid::v4();
  // Leaves the client type unset, so the "Backend" expected at the end is the default of the
  // record.
  const auto make = [&](std::string name, Uuid id, bool enabled, Uuid in_team, std::string hash) {
    return db::SdkClient{.id = id,
                         .team_id = in_team,
                         .environment_id = Uuid::v4(),
                         .name = std::move(name),
                         .enabled = enabled,
                         .api_key_hash = std::move(hash)};
  };
  // Only the first byte differs between these ids, so it alone decides their order.
  const auto id = [](std::uint8_t first) {
    Uuid::Bytes bytes{};
    bytes[0] = first;
    return Uuid(bytes);
  };
  // The input is deliberately not in id order: 3, 1, 0, 2, 4. Three clients each fail one
  // condition: "off" is disabled, "other" belongs to another team and "no digest" has no key
  // digest. That leaves 3 and 1, which must come out as 1, 3.
  std::vector<db::SdkClient> clients = {
      make("a", id(3), true, team, std::string(64, 'a')),
      make("b", id(1), true, team, std::string(64, 'b')),
      make("off", id(0), false, team, std::string(64, 'c')),
      make("other", id(2), true, Uuid::v4(), std::string(64, 'd')),
      make("no digest", id(4), true, team, ""),
  };
  const auto entries = build_snapshot_clients(std::move(clients), team);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].client().name(), "b");
  EXPECT_EQ(entries[1].client().name(), "a");
  EXPECT_EQ(entries[0].api_key_hash(), std::string(64, 'b'));
  EXPECT_EQ(entries[0].client().client_type(), "Backend");
}

// Entries are carried as given, in order, and the file is exactly what the library would write.
TEST(EdgeSnapshotContent, EntriesAreCarriedInOrderAndSized) {
  auto key = generate_snapshot_signing_key();
  ASSERT_TRUE(key);
  cindral::FeatureFull first, second;
  first.set_key("alpha");
  // 300 does not fit in the seven bits of one varint byte, so its length is written as 0xAC 0x02.
  // A hand-written encoder that handled only short lengths would break here.
  second.set_key(std::string(300, 'z'));  // a length of two varint bytes
  cindral::EdgeSnapshotClient client;
  client.set_api_key_hash(std::string(64, 'a'));
  client.mutable_client()->set_name("sdk");
  const auto team = Uuid::v4();
  // Features and clients go in already serialized, so the envelope embeds their bytes without
  // building the messages again.
  const auto bytes =
      seal_edge_snapshot(team, {first.SerializeAsString(), second.SerializeAsString()},
                         {client.SerializeAsString()}, "esk_0123456789abcdef", *key, "2.0.1", 5);
  cindral::SignedEdgeSnapshot file;
  ASSERT_TRUE(file.ParseFromString(bytes));
  // Parsing and writing again must give identical bytes, for the envelope here and for the payload
  // below. A different field order or an explicitly written default value would show up as a
  // difference.
  EXPECT_EQ(file.SerializeAsString(), bytes);
  cindral::EdgeSnapshotPayload payload;
  ASSERT_TRUE(payload.ParseFromString(file.payload()));
  EXPECT_EQ(payload.SerializeAsString(), file.payload());
  ASSERT_EQ(payload.features_size(), 2);
  EXPECT_EQ(payload.features(0).key(), "alpha");
  EXPECT_EQ(payload.features(1).key(), std::string(300, 'z'));
  ASSERT_EQ(payload.clients_size(), 1);
  EXPECT_EQ(payload.clients(0).client().name(), "sdk");
  // The signature is checked against the payload bytes as they stand in the file, not against a
  // payload encoded again.
  const auto input = snapshot_signing_input(file.payload());
  EXPECT_TRUE(crypto::ed25519_verify(key->public_key(), crypto::byte_span(input),
                                     crypto::byte_span(file.signature())));
}

// With no features and no clients, the payload holds just its descriptive fields, each of which is
// read back from the signed bytes.
TEST(EdgeSnapshotContent, EnvelopeCarriesThePayloadAsSigned) {
  auto key = generate_snapshot_signing_key();
  ASSERT_TRUE(key);
  const auto team = Uuid::v4();
  const auto bytes =
      seal_edge_snapshot(team, {}, {}, "esk_0123456789abcdef", *key, "2.0.1", 1'700'000'000'123);
  cindral::SignedEdgeSnapshot file;
  ASSERT_TRUE(file.ParseFromString(bytes));
  // The same message encoded by the library gives the same bytes.
  EXPECT_EQ(file.SerializeAsString(), bytes);
  EXPECT_EQ(file.algorithm(), "ed25519");
  EXPECT_EQ(file.key_id(), "esk_0123456789abcdef");
  const auto input = snapshot_signing_input(file.payload());
  EXPECT_TRUE(crypto::ed25519_verify(key->public_key(), crypto::byte_span(input),
                                     crypto::byte_span(file.signature())));
  cindral::EdgeSnapshotPayload payload;
  ASSERT_TRUE(payload.ParseFromString(file.payload()));
  EXPECT_EQ(payload.team_id(), team.to_string());
  EXPECT_EQ(payload.generated_at_unix_ms(), 1'700'000'000'123);
  EXPECT_EQ(payload.server_version(), "2.0.1");
  EXPECT_EQ(payload.source(), "backend");
  // Hand-encoded head: team id (tag 1) first, then the time (tag 2, varint).
  EXPECT_EQ(static_cast<std::uint8_t>(file.payload()[0]), 0x0a);
  // The first byte, 0x0a, is field 1 with a length prefix (1 << 3 | 2), and 36 is the length of a
  // UUID in text form.
  EXPECT_EQ(static_cast<std::uint8_t>(file.payload()[1]), 36);
  // The id's text fills bytes 2 to 37, so the next tag stands at 38: field 2 as a varint, 2 << 3 |
  // 0 = 0x10.
  EXPECT_EQ(static_cast<std::uint8_t>(file.payload()[38]), 0x10);
}

}  // namespace
}  // namespace quorvel::logic::edge_snapshot_key_test
