#include "grpc/client_credentials.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "crypto/hash.hpp"
#include "logic/delivery/client_secret.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kCredentialsTarget = "cindral_backend::grpc";

// The two texts of a call as sent.
struct Presented {
  std::string_view client_id;
  std::string_view secret;
};

// The two texts of a call that passed, kept; the secret is wiped when they go.
struct PassedTexts {
  std::string client_id;
  std::string secret;

  PassedTexts(std::string_view client_id_in, std::string_view secret_in)
      : client_id(client_id_in), secret(secret_in) {}
  PassedTexts(const PassedTexts&) = delete;
  PassedTexts& operator=(const PassedTexts&) = delete;
  ~PassedTexts() { OPENSSL_cleanse(secret.data(), secret.size()); }

  Presented view() const { return {client_id, secret}; }
};

// By the secret alone: keys are random, so it tells kept texts apart as well as both do. Which
// texts share a bucket only decides which are compared, the secret in constant time, in full.
struct PresentedHash {
  using is_transparent = void;
  std::size_t operator()(const Presented& texts) const noexcept {
    return std::hash<std::string_view>{}(texts.secret);
  }
  std::size_t operator()(const PassedTexts& texts) const noexcept { return (*this)(texts.view()); }
};

struct PresentedEqual {
  using is_transparent = void;
  static bool same(const Presented& a, const Presented& b) noexcept {
    // The id is no secret; the secret is compared whatever the ids say.
    const bool secrets = crypto::same_secret(a.secret, b.secret);
    return secrets && a.client_id == b.client_id;
  }
  bool operator()(const PassedTexts& a, const PassedTexts& b) const noexcept {
    return same(a.view(), b.view());
  }
  bool operator()(const Presented& a, const PassedTexts& b) const noexcept {
    return same(a, b.view());
  }
  bool operator()(const PassedTexts& a, const Presented& b) const noexcept {
    return same(a.view(), b);
  }
};

// The credentials one thread saw pass lately. Only texts that passed are kept, so guessed keys
// cost no memory; past kCapacity the thread starts over.
class PassedCredentials {
 public:
  // The client the texts passed as, while the mark they passed under is the cache's now.
  std::optional<CheckedClient> find(const Presented& texts, std::uint64_t mark_now) {
    const auto found = entries_.find(texts);
    if (found == entries_.end()) return std::nullopt;
    if (found->second.mark != mark_now) {
      entries_.erase(found);
      return std::nullopt;
    }
    return found->second.client;
  }

  void keep(const Presented& texts, const CheckedClient& client, std::uint64_t mark) {
    if (const auto found = entries_.find(texts); found != entries_.end()) {
      found->second = Entry{client, mark};
      return;
    }
    if (entries_.size() >= kCapacity) entries_.clear();
    entries_.emplace(std::piecewise_construct,
                     std::forward_as_tuple(texts.client_id, texts.secret),
                     std::forward_as_tuple(Entry{client, mark}));
  }

 private:
  struct Entry {
    CheckedClient client;
    std::uint64_t mark = 0;
  };

  static constexpr std::size_t kCapacity = 64;
  std::unordered_map<PassedTexts, Entry, PresentedHash, PresentedEqual> entries_;
};

// The database's own text goes to the log only; the caller learns nothing of it.
std::string credential_lookup_failure_text(const ServiceError& failure) {
  return failure.kind() == ErrorKind::DatabaseError ? failure.database_failure().message
                                                    : failure.message();
}

}  // namespace

RpcResult<db::SdkClient> check_client_credentials(const logic::SdkClientCache& clients,
                                                  std::string_view client_id,
                                                  std::string_view client_secret) {
  if (client_id.empty()) {
    return std::unexpected(RpcStatus{RpcCode::InvalidArgument, "client_id is required"});
  }
  if (client_secret.empty()) {
    return std::unexpected(RpcStatus{RpcCode::InvalidArgument, "client_secret is required"});
  }
  return check_client_credentials_after_presence(clients, client_id, client_secret);
}

RpcResult<db::SdkClient> check_client_credentials_after_presence(
    const logic::SdkClientCache& clients, std::string_view client_id,
    std::string_view client_secret) {
  auto id = Uuid::parse(client_id);
  if (!id) {
    return std::unexpected(RpcStatus{RpcCode::InvalidArgument, "client_id must be a UUID"});
  }
  auto client = clients.get_client(*id);
  if (!client) return std::unexpected(client_lookup_status(*id, client.error()));
  if (auto refused = client_credentials_error_message(*client, client_secret); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return std::move(*client);
}

RpcResult<CheckedClient> check_repeated_client_credentials(const logic::SdkClientCache& clients,
                                                           std::string_view client_id,
                                                           std::string_view client_secret) {
  thread_local PassedCredentials passed;
  const Presented texts{client_id, client_secret};
  // Taken before the check: a change the cache hears of during it moves the mark on, so what
  // the check concluded is never kept past that change.
  const std::optional<std::uint64_t> mark = clients.mark();
  if (mark) {
    if (auto client = passed.find(texts, *mark)) return *client;
  }
  auto client = check_client_credentials_after_presence(clients, client_id, client_secret);
  if (!client) return std::unexpected(std::move(client.error()));
  const CheckedClient checked{client->id, client->team_id, client->environment_id};
  if (mark) passed.keep(texts, checked, *mark);
  return checked;
}

RpcStatus client_lookup_status(const Uuid& client_id, const ServiceError& failure) {
  if (failure.kind() == ErrorKind::NotFound) {
    return RpcStatus{RpcCode::NotFound, "client not found"};
  }
  log::log_limited(*log::get(kCredentialsTarget), spdlog::level::warn, "client lookup",
                   "gRPC: Could not look up client {}: {}", client_id.to_string(),
                   credential_lookup_failure_text(failure));
  return RpcStatus{RpcCode::Unavailable, "client lookup unavailable"};
}

std::expected<void, RpcStatus> client_credentials_error_message(const db::SdkClient& client,
                                                                std::string_view client_secret) {
  switch (logic::verify_client_secret(client, client_secret)) {
    case logic::ClientSecretCheck::Mismatch:
      return std::unexpected(RpcStatus{RpcCode::Unauthenticated, "invalid client_secret"});
    case logic::ClientSecretCheck::MatchedDisabled:
      return std::unexpected(RpcStatus{RpcCode::PermissionDenied, "client is disabled"});
    case logic::ClientSecretCheck::MatchedEnabled:
      break;
  }
  return {};
}

RpcResult<Uuid> user_flag_auth_status(logic::UserFlagResult<Uuid> answer) {
  if (answer) return *answer;
  const auto& error = answer.error();
  switch (error.kind()) {
    case logic::UserFlagErrorKind::InvalidArgument:
      return std::unexpected(RpcStatus{RpcCode::InvalidArgument, error.message()});
    case logic::UserFlagErrorKind::ClientNotFound:
      return std::unexpected(RpcStatus{RpcCode::NotFound, "client not found"});
    case logic::UserFlagErrorKind::Unauthenticated:
      return std::unexpected(RpcStatus{RpcCode::Unauthenticated, error.message()});
    case logic::UserFlagErrorKind::PermissionDenied:
      return std::unexpected(RpcStatus{RpcCode::PermissionDenied, error.message()});
    case logic::UserFlagErrorKind::Service:
      break;
  }
  const auto& failure = error.service_error();
  log::log_limited(*log::get(kCredentialsTarget), spdlog::level::warn, "client authentication",
                   "gRPC: Could not authenticate client: {}",
                   credential_lookup_failure_text(failure));
  return std::unexpected(RpcStatus{RpcCode::Unavailable, "client lookup unavailable"});
}

}  // namespace quorvel::rpc
