// The credential check of gRPC callers: every call of the FeatureEvaluation service names its
// SDK client with `client_id` and `client_secret` (the client's API key). The check turns the
// two texts into the client's record, or into the status that ends the call.
//
// It knows nothing of the gRPC library: a refusal is a code and a message that the service
// hands to the library as they are. The failure behind a refusal (a database error, say) only
// reaches the log, never the caller; the secret is never logged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "database/delivery/client.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/user_flag.hpp"

namespace quorvel::rpc {

// gRPC status codes (the numbers are the wire's).
enum class RpcCode : int {
  Ok = 0,
  InvalidArgument = 3,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  Internal = 13,
  Unavailable = 14,
  Unauthenticated = 16,
};

struct RpcStatus {
  RpcCode code = RpcCode::Ok;
  std::string message;

  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

template <class T>
using RpcResult = std::expected<T, RpcStatus>;

// The whole check, in this order: `client_id` present ("client_id is required"), `client_secret`
// present ("client_secret is required"), `client_id` a UUID in any standard text form ("client_id
// must be a UUID"), the client looked up (client_lookup_status), the secret and the enabled flag
// (client_credentials_error_message). The client comes from memory while the change feed is
// live, so a rotated key, a disabled or deleted client is refused from the commit on.
RpcResult<db::SdkClient> check_client_credentials(const logic::SdkClientCache& clients,
                                                  std::string_view client_id,
                                                  std::string_view client_secret);

// The same check for calls that have already tested (and worded) the two required texts
// themselves: from the UUID form on.
RpcResult<db::SdkClient> check_client_credentials_after_presence(
    const logic::SdkClientCache& clients, std::string_view client_id,
    std::string_view client_secret);

// Who passed a credential check, as the calls that only evaluate for it need it.
struct CheckedClient {
  Uuid id;
  Uuid team_id;
  Uuid environment_id;

  friend bool operator==(const CheckedClient&, const CheckedClient&) = default;
};

// check_client_credentials_after_presence for calls that come again and again with the same two
// texts. A secret that passed lately (SdkClientCache::passed_key, the keys that passed on this
// thread, shared with the remote-evaluation key guard) passes again with neither a digest nor a
// lookup while the client cache's mark is unchanged and `client_id` names the client it passed
// as; the usual form of the id is compared as sent, any other parsed. Any change the cache hears
// of (a rotated key, a disabled or deleted client, a lost feed) moves the mark on, and the next
// call is checked in full, as before; so is every refusal, and nothing is kept of one.
RpcResult<CheckedClient> check_repeated_client_credentials(const logic::SdkClientCache& clients,
                                                           std::string_view client_id,
                                                           std::string_view client_secret);

// A failed lookup: NotFound "client not found" for a client that does not exist (nothing
// logged); any other failure is logged as a warning with the client id and the failure's text,
// and answers Unavailable "client lookup unavailable".
RpcStatus client_lookup_status(const Uuid& client_id, const ServiceError& failure);

// The secret first, then the enabled flag: a wrong secret is Unauthenticated "invalid
// client_secret" whatever the client's state; a right one of a disabled client is
// PermissionDenied "client is disabled". Nothing when both pass.
std::expected<void, RpcStatus> client_credentials_error_message(const db::SdkClient& client,
                                                                std::string_view client_secret);

// The answer of the user-flag service's authentication as the calls that authenticate through it
// give it: the team id, or the status. A failed lookup is logged as a warning and answered
// Unavailable "client lookup unavailable"; its text never reaches the caller.
RpcResult<Uuid> user_flag_auth_status(logic::UserFlagResult<Uuid> answer);

}  // namespace quorvel::rpc
