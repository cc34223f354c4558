// The API error and its one JSON body, the answer of every refusal and failure the frame and
// the handlers give:
//   {"error": <name>, "message": <text>, "code": <text|null>, "details": <json|null>}
// Service errors convert into it; the frame turns it into the response.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "http/message.hpp"

namespace quorvel::http {

// Declaration order fixes status and name (see status_code / error_name).
enum class ApiErrorKind {
  NotFound,
  InvalidInput,
  Conflict,
  Unauthorized,
  AccountDisabled,
  SelfApprovalNotAllowed,
  LastAdminRequired,
  SsoManaged,
  SsoUserNoLocalPassword,
  EnforceSsoRequiresLocalAdmin,
  ScimManaged,
  ScimRequiresLocalAdmin,
  ScimTokenLimit,
  ScimTokenRequired,
  SamlMetadataInvalid,
  SamlCertificateInvalid,
  SamlUnavailable,
  SamlRequiresPublicBaseUrl,
  SamlLastCertificate,
  EncryptionKeyMissing,
  InvalidRefreshToken,
  RefreshTokenReused,
  SsoRequired,
  InvalidSsoCode,
  Forbidden,
  TooManyRequests,
  PayloadTooLarge,
  Unavailable,
  Internal,
};

class ApiError {
 public:
  // General kinds (NotFound, InvalidInput, Conflict, Unauthorized, Forbidden, Unavailable,
  // Internal).
  static ApiError not_found(std::string message, std::optional<std::string> code = {},
                            std::optional<nlohmann::json> details = {});
  static ApiError invalid_input(std::string message, std::optional<std::string> code = {},
                                std::optional<nlohmann::json> details = {});
  static ApiError conflict(std::string message, std::optional<std::string> code = {},
                           std::optional<nlohmann::json> details = {});
  static ApiError unauthorized(std::string message, std::optional<std::string> code = {},
                               std::optional<nlohmann::json> details = {});
  static ApiError forbidden(std::string message, std::optional<std::string> code = {},
                            std::optional<nlohmann::json> details = {});
  // 503: a bound of the server is reached for now; Retry-After says when to look again.
  static ApiError unavailable(std::string message, std::optional<std::string> code,
                              std::uint64_t retry_after_secs);
  static ApiError internal(std::string message = "Internal server error",
                           std::optional<std::string> code = {},
                           std::optional<nlohmann::json> details = {});
  // Message kinds (AccountDisabled ... InvalidSsoCode, PayloadTooLarge).
  static ApiError with_message(ApiErrorKind kind, std::string message);
  static ApiError too_many_requests(std::uint64_t retry_after_secs);

  // The conversion of a service error; never fails.
  static ApiError from(ServiceError error);
  // Allows `return fail(service_error)` style code in handlers.
  ApiError(ServiceError error);  // NOLINT(google-explicit-constructor)

  ApiErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::optional<nlohmann::json>& details() const { return details_; }
  std::uint64_t retry_after_secs() const { return retry_after_secs_; }

  unsigned status_code() const;
  std::string_view error_name() const;  // "not_found", "rate_limited", ...
  std::string_view title() const;       // "Not found", ...

  // The body with its four keys in order.
  nlohmann::ordered_json body() const;
  // Status, Retry-After for TooManyRequests and Unavailable, JSON body.
  Response to_response() const;

 private:
  ApiError(ApiErrorKind kind, std::string message, std::optional<std::string> code,
           std::optional<nlohmann::json> details);

  ApiErrorKind kind_;
  std::string message_;
  std::optional<std::string> code_;
  std::optional<nlohmann::json> details_;
  std::uint64_t retry_after_secs_ = 0;
};

// A server-side failure whose detail must stay in the log: writes "{context}{detail}" at error
// level and answers the generic 500 (a 500 body never carries a database or library text).
// E.g. internal_failure("Failed to begin transaction: ", error).
ApiError internal_failure(std::string_view context, const ServiceError& error);

}  // namespace quorvel::http
