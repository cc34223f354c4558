// The error every SCIM operation returns: an HTTP status, the SCIM error type where there is
// one, the detail the client reads, and the wait of a rate-limit refusal. The service errors of
// the stores reach SCIM clients only through map_scim_service_error, which keeps their causes
// in the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kScimLogicLogTarget = "cindral_backend::logic::scim";

// The SCIM error types this service answers with.
namespace scim_type {
inline constexpr std::string_view kInvalidFilter = "invalidFilter";
inline constexpr std::string_view kInvalidSyntax = "invalidSyntax";
inline constexpr std::string_view kInvalidValue = "invalidValue";
inline constexpr std::string_view kInvalidPath = "invalidPath";
inline constexpr std::string_view kUniqueness = "uniqueness";
inline constexpr std::string_view kTooMany = "tooMany";
}  // namespace scim_type

struct ScimError {
  std::uint16_t status = 500;
  std::optional<std::string_view> scim_type;  // one of scim_type::*
  std::string detail;
  std::optional<std::uint64_t> retry_after;  // seconds; only of a 429

  static ScimError bad_request(std::string_view type, std::string detail) {
    return {400, type, std::move(detail), std::nullopt};
  }
  static ScimError not_found() { return {404, std::nullopt, "Resource not found", std::nullopt}; }
  static ScimError uniqueness(std::string detail) {
    return {409, scim_type::kUniqueness, std::move(detail), std::nullopt};
  }
  static ScimError internal() {
    return {500, std::nullopt, "Internal server error", std::nullopt};
  }
  static ScimError too_many_requests(std::uint64_t retry_after_secs) {
    return {429, std::nullopt, "Too many requests", retry_after_secs};
  }
  static ScimError unauthorized() { return {401, std::nullopt, "Unauthorized", std::nullopt}; }

  bool operator==(const ScimError&) const = default;
};

template <class T>
using ScimResult = std::expected<T, ScimError>;

// NotFound: 404 "Resource not found"; a taken value (RecordAlreadyExists, or a database error
// of SQLSTATE 23505): 409 uniqueness "value already in use"; LastAdminRequired: 409 "last
// enabled admin"; EnforceSsoRequiresLocalAdmin: 409 with the SSO switch's own message. Anything
// else is 500 "Internal server error", its debug form logged as
// "SCIM request failed: ..." at error level. Refusals are not logged.
ScimError map_scim_service_error(ServiceError error);

// A store's outcome with its service error mapped.
template <class T>
ScimResult<T> scim_mapped(Result<T> outcome) {
  if (!outcome) return std::unexpected(map_scim_service_error(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace quorvel::logic
