/*
 * Builds and signs edge snapshot files, and seals and reopens the seeds of the keys that sign
 * them. An export reads the team's flags and clients, encodes each as a separate message, and
 * passes the encoded entries to seal_edge_snapshot. That function computes the exact file size,
 * writes the payload in place, signs its digest and appends the signature fields. The size
 * computation and the writes must mirror each other field by field, because WireWriter aborts the
 * process on a mismatch.
 */
#include "logic/delivery/edge_snapshot.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <span>
#include <utility>

#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/pool.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "wire/client_info.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace quorvel::logic {
namespace {

// Wipes a text's bytes when it goes out of scope, whichever way the scope is left.
class WipedText {
 public:
  // Keeps a reference, so the text must outlive this object. Declaring it right after the text
  // ensures that, since locals are destroyed in reverse order.
  explicit WipedText(std::string& text) : text_(text) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  // OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimised
  // away.
  ~WipedText() { OPENSSL_cleanse(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

// The length is passed explicitly, so zero bytes inside a digest or signature are kept.
std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using Coded = google::protobuf::io::CodedOutputStream;

// Field numbers of SignedEdgeSnapshot and EdgeSnapshotPayload (proto/cindral.proto).
constexpr int kEnvelopePayload = cindral::SignedEdgeSnapshot::kPayloadFieldNumber;
constexpr int kEnvelopeAlgorithm = cindral::SignedEdgeSnapshot::kAlgorithmFieldNumber;
constexpr int kEnvelopeKeyId = cindral::SignedEdgeSnapshot::kKeyIdFieldNumber;
constexpr int kEnvelopeSignature = cindral::SignedEdgeSnapshot::kSignatureFieldNumber;
constexpr int kPayloadTeamId = cindral::EdgeSnapshotPayload::kTeamIdFieldNumber;
constexpr int kPayloadGeneratedAt = cindral::EdgeSnapshotPayload::kGeneratedAtUnixMsFieldNumber;
constexpr int kPayloadSource = cindral::EdgeSnapshotPayload::kSourceFieldNumber;
constexpr int kPayloadServerVersion = cindral::EdgeSnapshotPayload::kServerVersionFieldNumber;
constexpr int kPayloadFeatures = cindral::EdgeSnapshotPayload::kFeaturesFieldNumber;
constexpr int kPayloadClients = cindral::EdgeSnapshotPayload::kClientsFieldNumber;

// A length-delimited field of `length` bytes: its key, the varint length, the bytes. Every field
// written here has a tag below 16, so its key is one byte.
std::size_t field_size(std::size_t length) { return 1 + Coded::VarintSize64(length) + length; }

// Writes fields in the proto3 wire format into a buffer of a size known beforehand. Every field
// written is non-empty (proto3 leaves empty ones out; the callers never pass one).
class WireWriter {
 public:
  // The buffer has its final size from the start and never grows, so views from bytes() stay valid
  // during later writes.
  explicit WireWriter(std::size_t size) : bytes_(size, '\0') {}

  // Writes only the key and the length. For a nested message the caller then writes exactly
  // `length` bytes of inner fields through the same writer.
  void length_delimited_head(int tag, std::size_t length) {
    key(tag, google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    put_varint(length);
  }
  void text(int tag, std::string_view value) {
    length_delimited_head(tag, value.size());
    room_for(value.size());
    std::copy(value.begin(), value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += value.size();
  }
  void varint(int tag, std::uint64_t value) {
    key(tag, google::protobuf::internal::WireFormatLite::WIRETYPE_VARINT);
    put_varint(value);
  }
  std::size_t position() const { return at_; }
  std::string_view bytes() const { return bytes_; }
  // The buffer; every byte of it must have been written.
  std::string finish() && {
    // An explicit abort rather than an assert, so a short file is caught in release builds too.
    if (at_ != bytes_.size()) std::abort();
    return std::move(bytes_);
  }

 private:
  void key(int tag, google::protobuf::internal::WireFormatLite::WireType type) {
    // The key packs the field number and wire type as (tag << 3) | type: tag 1 with the
    // length-delimited type 2 gives the single byte 10.
    put_varint(google::protobuf::internal::WireFormatLite::MakeTag(tag, type));
  }
  // The sizes computed beforehand and the writes disagree: a fault of this file, never of input.
  void room_for(std::size_t count) const {
    // Subtracting from the size avoids the overflow that at_ + count could have. It cannot wrap,
    // because at_ never passes the end.
    if (count > bytes_.size() - at_) std::abort();
  }
  void put_varint(std::uint64_t value) {
    // Must come first, since WriteVarint64ToArray does no bounds check. It returns the position
    // after the last byte written: the value 300 takes two bytes, so at_ advances by 2.
    room_for(Coded::VarintSize64(value));
    auto* out = reinterpret_cast<std::uint8_t*>(bytes_.data()) + at_;
    at_ += static_cast<std::size_t>(Coded::WriteVarint64ToArray(value, out) - out);
  }

  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<crypto::Ed25519SigningKey> generate_snapshot_signing_key() {
  return crypto::Ed25519SigningKey::generate();
}

std::string snapshot_key_id(const crypto::Ed25519PublicKey& public_key) {
  // The first eight bytes of the key's SHA-256, in hexadecimal.
  return "esk_" + crypto::sha256_hex(as_text(public_key)).substr(0, 16);
}

std::string snapshot_public_key_text(const crypto::Ed25519PublicKey& public_key) {
  return crypto::base64_encode(public_key);
}

std::expected<std::string, crypto::SecretBoxError> seal_snapshot_seed(
    const crypto::EncryptionKey& cipher, std::string_view key_id,
    const crypto::Ed25519SigningKey& key) {
  std::string seed_text = crypto::base64_encode(key.seed());
  const WipedText wipe_seed_text(seed_text);
  // The key id is bound in as associated data, so open_signing_key has to present the same id. The
  // sealed result is complete before the wiper's destructor clears seed_text.
  return crypto::seal(cipher, seed_text, crypto::snapshot_key_associated_data(key_id));
}

std::expected<crypto::Ed25519SigningKey, crypto::SecretBoxError> open_signing_key(
    const crypto::EncryptionKey& cipher, const db::EdgeSnapshotKey& key) {
  // A sealed seed copied to a row with another key id fails here, because the associated data no
  // longer matches.
  auto opened = crypto::open(cipher, key.sealed_private_key,
                             crypto::snapshot_key_associated_data(key.key_id));
  if (!opened) return std::unexpected(opened.error());
  const WipedText wipe_opened(*opened);
  auto seed = crypto::base64_decode(*opened);
  if (!seed) return std::unexpected(crypto::SecretBoxError::DecryptFailed);
  const WipedText wipe_seed(*seed);
  if (seed->size() != crypto::kEd25519SeedSize) {
    return std::unexpected(crypto::SecretBoxError::DecryptFailed);
  }
  auto signing_key = crypto::Ed25519SigningKey::from_seed(crypto::byte_span(*seed));
  // Deriving the public key again catches a row whose two halves do not belong together. Without
  // this check an export could carry a signature that the stored public key does not verify.
  if (!signing_key || snapshot_public_key_text(signing_key->public_key()) != key.public_key) {
    return std::unexpected(crypto::SecretBoxError::DecryptFailed);
  }
  return std::move(*signing_key);
}

std::string snapshot_signing_input(std::string_view payload) {
  // Only the digest enters the signing input, so its length does not depend on the payload: 24 tag
  // bytes and 32 digest bytes, 56 in all.
  const auto digest = crypto::sha256(crypto::byte_span(payload));
  std::string input;
  input.reserve(kEdgeSnapshotSigningTag.size() + digest.size());
  input.append(kEdgeSnapshotSigningTag);
  input.append(as_text(digest));
  return input;
}

std::vector<cindral::EdgeSnapshotClient> build_snapshot_clients(std::vector<db::SdkClient> clients,
                                                                const Uuid& team_id) {
  // The filter runs on whatever list is passed in, so the result does not rely on the query having
  // selected by team or enabled state.
  std::erase_if(clients, [&](const db::SdkClient& client) {
    return !client.enabled || client.team_id != team_id || client.api_key_hash.empty();
  });
  // Sorting by raw id bytes makes the order of the entries independent of the order in which the
  // store returned them.
  std::stable_sort(
      clients.begin(), clients.end(),
      [](const db::SdkClient& a, const db::SdkClient& b) { return a.id.bytes() < b.id.bytes(); });
  std::vector<cindral::EdgeSnapshotClient> entries;
  entries.reserve(clients.size());
  for (auto& client : clients) {
    cindral::EdgeSnapshotClient entry;
    entry.set_api_key_hash(client.api_key_hash);
    *entry.mutable_client() = wire::to_client_info(client);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string seal_edge_snapshot(const Uuid& team_id, std::vector<std::string> features,
                               std::vector<std::string> clients, std::string_view key_id,
                               const crypto::Ed25519SigningKey& signing_key,
                               std::string_view server_version, std::int64_t generated_at_unix_ms) {
  const std::string team = team_id.to_string();
  // Example: a 36-character team id takes 38 bytes, the source "backend" 9 and a five-character
  // version 7, so 54 before the time and the entries.
  std::size_t payload_size = field_size(team.size()) + field_size(kEdgeSnapshotSource.size()) +
                             field_size(server_version.size());
  // Proto3 leaves out a zero value. The same condition guards the write below, and the two must
  // change together or the sizes disagree.
  if (generated_at_unix_ms != 0) {
    payload_size += 1 + Coded::VarintSize64(static_cast<std::uint64_t>(generated_at_unix_ms));
  }
  for (const auto& entry : features) payload_size += field_size(entry.size());
  for (const auto& entry : clients) payload_size += field_size(entry.size());
  // The payload is itself a field of the envelope, so its total must be final here. A payload of
  // 54 bytes takes 56 in the file, with one key byte and one length byte.
  const std::size_t file_size =
      field_size(payload_size) + field_size(kEdgeSnapshotAlgorithm.size()) +
      field_size(key_id.size()) + field_size(crypto::kEd25519SignatureSize);

  WireWriter file(file_size);
  file.length_delimited_head(kEnvelopePayload, payload_size);
  // Taken after the head is written, because the width of the length varint varies with the
  // payload size.
  const std::size_t payload_at = file.position();
  file.text(kPayloadTeamId, team);
  if (generated_at_unix_ms != 0) {
    file.varint(kPayloadGeneratedAt, static_cast<std::uint64_t>(generated_at_unix_ms));
  }
  file.text(kPayloadSource, kEdgeSnapshotSource);
  file.text(kPayloadServerVersion, server_version);
  for (auto& entry : features) {
    file.text(kPayloadFeatures, entry);
    // Swapping with an empty string releases the entry's memory at once, whereas clear() may keep
    // the capacity. The sizes were summed earlier because the entries are empty after this.
    std::string().swap(entry);
  }
  for (auto& entry : clients) {
    file.text(kPayloadClients, entry);
    std::string().swap(entry);
  }
  // The view is taken once the last client entry is written, so it covers the finished payload.
  // The fields added below land behind it and leave the signed bytes untouched.
  const std::string_view payload = file.bytes().substr(payload_at, payload_size);
  const std::string input = snapshot_signing_input(payload);
  const auto signature = signing_key.sign(crypto::byte_span(input));
  file.text(kEnvelopeAlgorithm, kEdgeSnapshotAlgorithm);
  file.text(kEnvelopeKeyId, key_id);
  file.text(kEnvelopeSignature, as_text(signature));
  return std::move(file).finish();
}

Result<EdgeSnapshotFile> build_edge_snapshot(const std::shared_ptr<db::Pool>& pool,
                                             const Uuid& team_id, std::string key_id,
                                             const crypto::Ed25519SigningKey& signing_key,
                                             std::string_view server_version,
                                             std::int64_t generated_at_unix_ms) {
  const db::FeatureRepository features(pool);
  const db::ClientRepository clients(pool);
  auto flags = features.list_team_features(team_id, std::nullopt, std::nullopt);
  if (!flags) return std::unexpected(std::move(flags).error());
  // Each batch's messages are encoded and dropped at once: the encoded entries take a fraction of
  // the messages' memory.
  std::vector<std::string> feature_entries;
  feature_entries.reserve(flags->size());
  // With 450 flags the batches are 0–199, 200–399 and 400–449; with none the loop does not run.
  // Moving elements out leaves the vector's size unchanged, so the bounds stay valid.
  for (std::size_t start = 0; start < flags->size(); start += kSnapshotFeatureBatch) {
    const auto end = std::min(flags->size(), start + kSnapshotFeatureBatch);
    std::vector<db::Feature> batch(std::make_move_iterator(flags->begin() + start),
                                   std::make_move_iterator(flags->begin() + end));
    auto built = build_snapshot_features(features, std::move(batch));
    if (!built) return std::unexpected(std::move(built).error());
    for (const auto& message : *built) feature_entries.push_back(message.SerializeAsString());
  }
  // Drops the moved-from flags before the clients are read.
  flags = {};

  auto team_clients = clients.list_team_clients(team_id, db::ClientFilter{.enabled = true});
  if (!team_clients) return std::unexpected(std::move(team_clients).error());
  std::vector<std::string> client_entries;
  for (const auto& entry : build_snapshot_clients(std::move(*team_clients), team_id)) {
    client_entries.push_back(entry.SerializeAsString());
  }

  // The counts are taken here because the next statement moves both vectors away.
  EdgeSnapshotFile file{.feature_count = feature_entries.size(),
                        .client_count = client_entries.size()};
  file.bytes = seal_edge_snapshot(team_id, std::move(feature_entries), std::move(client_entries),
                                  key_id, signing_key, server_version, generated_at_unix_ms);
  return file;
}

Result<void> record_snapshot_export(const db::ActivityLogRepository& activities,
                                    const ActingUser& actor, ActorKind actor_kind,
                                    const Uuid& team_id, std::string_view key_id,
                                    const EdgeSnapshotFile& file) {
  const std::string team = team_id.to_string();
  // The metadata describes the export by ids and counts; the file's bytes are not recorded.
  db::NewActivity activity{.activity_type = "edge_snapshot_exported",
                           .entity_type = "team",
                           .entity_id = team,
                           .actor_id = actor.id,
                           .actor_name = actor.username,
                           .description = "Exported the signed edge snapshot of team " + team,
                           .metadata = nlohmann::json{{"team_id", team},
                                                      {"key_id", key_id},
                                                      {"feature_count", file.feature_count},
                                                      {"client_count", file.client_count},
                                                      {"actor_kind", label(actor_kind)}}};
  auto written = activities.log_activity(std::move(activity));
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

Result<bool> snapshot_team_exists(db::Pool& pool, const Uuid& team_id) {
  // The store's function has the same name, so the db:: qualifier is what selects it.
  return db::snapshot_team_exists(pool, team_id);
}

Result<std::optional<db::EdgeSnapshotKey>> active_snapshot_key(
    const std::shared_ptr<db::Pool>& pool) {
  // A successful result can still hold no key, which is distinct from a failed read.
  return db::EdgeSnapshotKeyRepository(pool).active_key();
}

Result<std::vector<db::EdgeSnapshotKey>> list_snapshot_keys(const std::shared_ptr<db::Pool>& pool) {
  return db::EdgeSnapshotKeyRepository(pool).list_keys();
}

}  // namespace quorvel::logic
