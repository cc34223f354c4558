#include "logic/delivery/edge_snapshot.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "crypto/base64.hpp"
#include "database/pool.hpp"
#include "grpc/client_info.hpp"
#include "grpc/feature_full.hpp"

namespace quorvel::logic {
namespace {

// Wipes a text's bytes when it goes out of scope, whichever way the scope is left.
class WipedText {
 public:
  explicit WipedText(std::string& text) : text_(text) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { OPENSSL_cleanse(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<crypto::Ed25519SigningKey> generate_snapshot_signing_key() {
  return crypto::Ed25519SigningKey::generate();
}

std::string snapshot_key_id(const crypto::Ed25519PublicKey& public_key) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const auto digest = crypto::sha256(public_key);
  std::string id = "esk_";
  for (std::size_t i = 0; i < 8; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

std::string snapshot_public_key_text(const crypto::Ed25519PublicKey& public_key) {
  return crypto::base64_encode(public_key);
}

std::expected<std::string, crypto::SecretBoxError> seal_snapshot_seed(
    const crypto::EncryptionKey& cipher, std::string_view key_id,
    const crypto::Ed25519SigningKey& key) {
  std::string seed_text = crypto::base64_encode(key.seed());
  const WipedText wipe_seed_text(seed_text);
  return crypto::seal(cipher, seed_text, crypto::snapshot_key_associated_data(key_id));
}

std::expected<crypto::Ed25519SigningKey, crypto::SecretBoxError> open_signing_key(
    const crypto::EncryptionKey& cipher, const db::EdgeSnapshotKey& key) {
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
  if (!signing_key || snapshot_public_key_text(signing_key->public_key()) != key.public_key) {
    return std::unexpected(crypto::SecretBoxError::DecryptFailed);
  }
  return std::move(*signing_key);
}

std::string snapshot_signing_input(std::string_view payload) {
  const auto digest = crypto::sha256(crypto::byte_span(payload));
  std::string input;
  input.reserve(kEdgeSnapshotSigningTag.size() + digest.size());
  input.append(kEdgeSnapshotSigningTag);
  input.append(as_text(digest));
  return input;
}

std::vector<cindral::EdgeSnapshotClient> build_snapshot_clients(std::vector<db::SdkClient> clients,
                                                                const Uuid& team_id) {
  std::erase_if(clients, [&](const db::SdkClient& client) {
    return !client.enabled || client.team_id != team_id || client.api_key_hash.empty();
  });
  std::stable_sort(
      clients.begin(), clients.end(),
      [](const db::SdkClient& a, const db::SdkClient& b) { return a.id.bytes() < b.id.bytes(); });
  std::vector<cindral::EdgeSnapshotClient> entries;
  entries.reserve(clients.size());
  for (auto& client : clients) {
    cindral::EdgeSnapshotClient entry;
    entry.set_api_key_hash(client.api_key_hash);
    *entry.mutable_client() = rpc::to_client_info(client);
    entries.push_back(std::move(entry));
  }
  return entries;
}

cindral::SignedEdgeSnapshot seal_edge_snapshot(const Uuid& team_id,
                                               std::vector<cindral::FeatureFull> features,
                                               std::vector<cindral::EdgeSnapshotClient> clients,
                                               std::string key_id,
                                               const crypto::Ed25519SigningKey& signing_key,
                                               std::string_view server_version,
                                               std::int64_t generated_at_unix_ms) {
  std::string payload_bytes;
  {
    cindral::EdgeSnapshotPayload payload;
    payload.set_team_id(team_id.to_string());
    payload.set_generated_at_unix_ms(generated_at_unix_ms);
    payload.set_source(std::string(kEdgeSnapshotSource));
    payload.set_server_version(std::string(server_version));
    payload.mutable_features()->Reserve(static_cast<int>(features.size()));
    for (auto& feature : features) *payload.add_features() = std::move(feature);
    features = {};
    payload.mutable_clients()->Reserve(static_cast<int>(clients.size()));
    for (auto& client : clients) *payload.add_clients() = std::move(client);
    clients = {};
    // The library sizes the message first and writes it into a buffer of exactly that size,
    // fields in tag order, empty and zero fields left out.
    payload.SerializeToString(&payload_bytes);
  }
  const std::string input = snapshot_signing_input(payload_bytes);
  const auto signature = signing_key.sign(crypto::byte_span(input));

  cindral::SignedEdgeSnapshot snapshot;
  snapshot.set_payload(std::move(payload_bytes));
  snapshot.set_algorithm(std::string(kEdgeSnapshotAlgorithm));
  snapshot.set_key_id(std::move(key_id));
  snapshot.set_signature(as_text(signature));
  return snapshot;
}

Result<EdgeSnapshotFile> build_edge_snapshot(const db::FeatureRepository& features,
                                             const db::ClientRepository& clients,
                                             const Uuid& team_id, std::string key_id,
                                             const crypto::Ed25519SigningKey& signing_key,
                                             std::string_view server_version,
                                             std::int64_t generated_at_unix_ms) {
  auto flags = features.list_team_features(team_id, std::nullopt, std::nullopt);
  if (!flags) return std::unexpected(std::move(flags).error());
  std::vector<cindral::FeatureFull> messages;
  messages.reserve(flags->size());
  for (std::size_t start = 0; start < flags->size(); start += kSnapshotFeatureBatch) {
    const auto end = std::min(flags->size(), start + kSnapshotFeatureBatch);
    std::vector<db::Feature> batch(std::make_move_iterator(flags->begin() + start),
                                   std::make_move_iterator(flags->begin() + end));
    auto built = rpc::build_snapshot_features(features, std::move(batch));
    if (!built) return std::unexpected(std::move(built).error());
    std::move(built->begin(), built->end(), std::back_inserter(messages));
  }
  flags = {};

  auto team_clients = clients.list_team_clients(team_id, db::ClientFilter{.enabled = true});
  if (!team_clients) return std::unexpected(std::move(team_clients).error());
  auto entries = build_snapshot_clients(std::move(*team_clients), team_id);

  EdgeSnapshotFile file{.feature_count = messages.size(), .client_count = entries.size()};
  const auto snapshot =
      seal_edge_snapshot(team_id, std::move(messages), std::move(entries), std::move(key_id),
                         signing_key, server_version, generated_at_unix_ms);
  snapshot.SerializeToString(&file.bytes);
  return file;
}

Result<bool> snapshot_team_exists(db::Pool& pool, const Uuid& team_id) {
  return db::snapshot_team_exists(pool, team_id);
}

Result<std::optional<db::EdgeSnapshotKey>> active_snapshot_key(
    const std::shared_ptr<db::Pool>& pool) {
  return db::EdgeSnapshotKeyRepository(pool).active_key();
}

Result<std::vector<db::EdgeSnapshotKey>> list_snapshot_keys(const std::shared_ptr<db::Pool>& pool) {
  return db::EdgeSnapshotKeyRepository(pool).list_keys();
}

}  // namespace quorvel::logic
