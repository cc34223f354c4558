// Credentials and access lookups held in memory: the SDK clients that gRPC callers name, the
// signing secrets that verify access tokens, live login sessions, system-client tokens and
// rows, and team memberships.
//
// They follow the change feed (database/delivery/change_feed.hpp) and keep its promise: nothing is
// answered from memory while the feed is not live; a note drops the entries the changed row
// may touch; a lost feed drops everything; an entry read from the database is kept only when
// no note arrived during the read. The in-process revocation channels drop entries as well, so
// a revocation is honoured in this process the moment it is announced.
//
// Only what can be tested again cheaply at each use is kept together with its limits: expiry
// times are compared with the clock at every use, never at the fill. Refusals are not kept
// (a wrong key, an unknown token, a dead session): each goes to the database again, as before,
// except the answer that an id names no system client, which most requests ask.
//
// Each cache is bounded; a full shard is emptied rather than grown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed.hpp"
#include "database/delivery/client.hpp"
#include "database/identity/jwt_secret.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/system_client.hpp"
#include "logic/access/policy.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

class JwtSecretLogic;

// How many entries one cache keeps at most.
inline constexpr std::size_t kCredentialCacheCapacity = 65536;

// SDK clients by id, as ClientRepository::get_client reads them.
class SdkClientCache {
 public:
  // `feed` null: a feed of its own that never goes live, so every call reads the database.
  SdkClientCache(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::ChangeFeed> feed,
                 std::size_t capacity = kCredentialCacheCapacity);
  ~SdkClientCache();
  SdkClientCache(const SdkClientCache&) = delete;
  SdkClientCache& operator=(const SdkClientCache&) = delete;

  // As ClientRepository::get_client: NotFound carrying the id when no client has it.
  Result<db::SdkClient> get_client(const Uuid& id) const;

  // The client whose key is `clear_key` (digested as the store digests keys), or none. Clients
  // found are kept (disabled ones too, so that their refusals cost no read); keys that name no
  // client are not.
  Result<std::optional<db::SdkClient>> find_by_key(std::string_view clear_key) const;
  // The same, as the entry the cache holds (a fresh one when read from the database); null when
  // no client has the key. A key that names an enabled client is kept among the keys passed on
  // this thread (passed_key), and found there while mark() is unchanged.
  Result<std::shared_ptr<const db::SdkClient>> find_entry_by_key(std::string_view clear_key) const;

  // The SDK keys that passed lately, for the callers that present the same key on every call
  // (the remote-evaluation key guard, gRPC's repeated callers): each thread keeps a bounded
  // number of keys that named an enabled client, with that client and the mark() they passed
  // under. Any change the cache hears of (a rotated key, a disabled or deleted client, a lost
  // feed) moves the mark on, so the next call is checked in full. Kept keys are compared in
  // constant time and wiped when their entry goes; refusals are never kept.
  struct PassedKey {
    std::shared_ptr<const db::SdkClient> client;
    std::string id_text;  // the client's id as Uuid::to_string writes it
  };
  // What `clear_key` passed as while mark() still gives `mark`, else null; valid until this
  // thread next asks for or keeps a key.
  const PassedKey* passed_key(std::string_view clear_key, std::uint64_t mark) const;
  // Keeps `clear_key` as passed as `client` when it is enabled (its key checked by the caller)
  // under `mark`, a value mark() gave before the check began, so that a change heard of during
  // the check is never kept past.
  void keep_passed_key(std::string_view clear_key, std::shared_ptr<const db::SdkClient> client,
                       std::uint64_t mark) const;

  // Whether an enabled Web client lists exactly this browser origin.
  Result<bool> web_origin_listed(std::string_view origin) const;

  // Deleted clients announced on the channel are dropped as they are announced.
  void follow(logic::ClientRevocations::Receiver revocations);

  // From now on every client that a change note names (deleted, re-keyed, disabled or otherwise
  // changed, by this process or another) is announced on `announce` once its entry is dropped,
  // so the update streams of this process check it again at once. Dropped first: a stream's
  // re-check reads the database, never the entry the change made stale.
  void announce_changes(logic::ClientRevocations::Sender announce);

  // Drops the client (or every client).
  void forget(const Uuid& id) const;
  void forget_all() const;

  // A mark of what the entries say: it changes after every drop of entries (a note on a client or
  // its origins, an announced revocation, a forget, a lost feed), and never takes a value it had
  // before, in this cache or any other. None while the feed is not live. An answer of get_client
  // asked for after mark() was read stays what get_client answers for as long as mark() gives the
  // same value, so a caller may keep what it concluded from it until then.
  std::optional<std::uint64_t> mark() const;

  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  db::ChangeFeed::Subscription subscription_;
};

// The signed-in caller's side: what the authentication guard and the access policy read on
// every request.
class CredentialCache final : public PolicyLookups {
 public:
  // `feed` null: as SdkClientCache. `secrets` answers the verification secrets.
  CredentialCache(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::ChangeFeed> feed,
                  std::shared_ptr<const JwtSecretLogic> secrets,
                  std::size_t capacity = kCredentialCacheCapacity);
  ~CredentialCache() override;
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // As JwtSecretLogic::get_verification_secret.
  Result<std::optional<std::string>> verification_secret(std::optional<Uuid> kid) const;
  // Whether verification_secret(kid) would answer exactly `secret`, without copying it out.
  Result<bool> verifies_with(std::optional<Uuid> kid, std::string_view secret) const;

  // As db::load_token_claims: the session of that digest while it is unrevoked, unexpired,
  // owned by `user_id` and its user enabled.
  Result<std::optional<db::TokenClaims>> live_session(std::string_view token_hash,
                                                      const Uuid& user_id) const;

  // As SystemClientTokenRepository::get_by_hash and SystemClientRepository::get_by_id.
  Result<std::optional<db::SystemClientTokenRow>> system_client_token(
      std::string_view token_hash) const;
  Result<db::SystemClientRow> system_client(const Uuid& client_id) const;
  // The same, as the entries the cache holds (a fresh one when read from the database): the
  // token's is null when no token has that digest.
  Result<std::shared_ptr<const db::SystemClientTokenRow>> system_client_token_entry(
      std::string_view token_hash) const;
  Result<std::shared_ptr<const db::SystemClientRow>> system_client_entry(
      const Uuid& client_id) const;

  // Where the system-client token and client entries stand: two equal stamps mean that no entry
  // was kept, replaced or dropped in between, so entries found under the first are still the
  // ones the cache would answer. Nothing while the feed is not live (every answer is read then).
  struct SystemClientStamp {
    std::uint64_t tokens_serial = 0;
    std::uint64_t tokens_changes = 0;
    std::uint64_t clients_serial = 0;
    std::uint64_t clients_changes = 0;
    bool operator==(const SystemClientStamp&) const = default;
  };
  std::optional<SystemClientStamp> system_client_stamp() const;

  // PolicyLookups.
  Result<bool> is_team_member(const Uuid& user_id, const Uuid& team_id) const override;
  Result<bool> is_system_client_of_team(const Uuid& client_id, const Uuid& team_id) const override;
  Result<bool> is_system_client(const Uuid& id) const override;

  // Revoked sessions announced on the channel are dropped as they are announced (all of them:
  // the signing secrets too, which an emergency deactivation revokes).
  void follow(logic::SessionRevocations::Receiver revocations);

  // A user's sessions and memberships, or everything.
  void forget_user(const Uuid& user_id) const;
  void forget_all() const;
  // The signing secrets, after a rotation or a deactivation by this process.
  void forget_secrets() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  db::ChangeFeed::Subscription subscription_;
};

}  // namespace quorvel::logic
