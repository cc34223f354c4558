/*
 * Turns the id and secret a gRPC caller sends into its client record, or into the status that ends
 * the call. The full check parses the id, fetches the record and then compares the secret. The
 * repeated check puts a shortcut before that path: it looks for a key that passed earlier and
 * stores a new one after a success, both under one mark of the client cache. Failed lookups and
 * the user-flag service's errors also become statuses here, with the underlying failure logged
 * under one target.
 */
#include "grpc/client_credentials.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "logic/delivery/client_secret.hpp"

namespace quorvel::rpc {
namespace {

constexpr std::string_view kCredentialsTarget = "cindral_backend::grpc";

// Whether `text` names the client a key passed as: callers send the usual form of the id,
// compared as it stands; any other is parsed.
bool names_client(std::string_view text, const logic::SdkClientCache::PassedKey& passed) {
  if (text == passed.id_text) return true;
  const auto parsed = Uuid::parse(text);
  // A text that is no UUID gives false here, not a refusal: the repeated check then goes on to the
  // full one, which answers InvalidArgument.
  return parsed && *parsed == passed.client->id;
}

// The database's own text goes to the log only; the caller learns nothing of it.
std::string credential_lookup_failure_text(const ServiceError& failure) {
  return failure.kind() == ErrorKind::DatabaseError ? failure.database_failure().message
                                                    : failure.message();
}

}  // namespace

RpcResult<db::SdkClient> check_client_credentials(const logic::SdkClientCache& clients,
                                                  std::string_view client_id,
                                                  std::string_view client_secret) {
  // With both texts empty, the caller hears of client_id only.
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
  // `refused` tests true when the credentials pass, so `!refused` is the branch that carries a
  // status.
  if (auto refused = client_credentials_error_message(*client, client_secret); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return std::move(*client);
}

RpcResult<CheckedClient> check_repeated_client_credentials(const logic::SdkClientCache& clients,
                                                           std::string_view client_id,
                                                           std::string_view client_secret) {
  // Taken before the check: a change the cache hears of during it moves the mark on, so what
  // the check concluded is never kept past that change.
  const std::optional<std::uint64_t> mark = clients.mark();
  // Without a mark, passed keys are neither looked up nor kept, and the call is checked in full.
  if (mark) {
    // A known secret sent with another client's id is not refused here; it falls through to the
    // full check, which words the answer.
    if (const auto* passed = clients.passed_key(client_secret, *mark);
        passed && names_client(client_id, *passed)) {
      const db::SdkClient& client = *passed->client;
      return CheckedClient{client.id, client.team_id, client.environment_id};
    }
  }
  auto client = check_client_credentials_after_presence(clients, client_id, client_secret);
  if (!client) return std::unexpected(std::move(client.error()));
  // Copied out before the record is moved into the shared pointer below, which leaves `client`
  // moved from.
  const CheckedClient checked{client->id, client->team_id, client->environment_id};
  if (mark) {
    // Kept under the mark read at the start: if that was 7 and the cache moved to 8 during the
    // check, a later call asking with 8 must not pass on this entry.
    clients.keep_passed_key(client_secret,
                            std::make_shared<const db::SdkClient>(std::move(*client)), *mark);
  }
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
  // Leaving the switch means the credentials pass, so a new ClientSecretCheck value that should
  // refuse needs a case that returns.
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
  // Three kinds hand on the service's own message; a missing client gets the same fixed text as in
  // client_lookup_status.
  switch (error.kind()) {
    case logic::UserFlagErrorKind::InvalidArgument:
      return std::unexpected(RpcStatus{RpcCode::InvalidArgument, error.message()});
    case logic::UserFlagErrorKind::ClientNotFound:
      return std::unexpected(RpcStatus{RpcCode::NotFound, "client not found"});
    case logic::UserFlagErrorKind::Unauthenticated:
      return std::unexpected(RpcStatus{RpcCode::Unauthenticated, error.message()});
    case logic::UserFlagErrorKind::PermissionDenied:
      return std::unexpected(RpcStatus{RpcCode::PermissionDenied, error.message()});
    // The only kind that goes on to the code below, where service_error() is read.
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
