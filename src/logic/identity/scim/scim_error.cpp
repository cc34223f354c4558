/*
 * Sorts service errors into refusals a client may read, with fixed 404 or 409 answers, and
 * failures that are logged in full and answered as a bare 500.
 */
#include "logic/identity/scim/scim_error.hpp"

#include "core/log.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kUniqueViolation = "23505";

}  // namespace

ScimError map_scim_service_error(ServiceError error) {
  switch (error.kind()) {
    case ErrorKind::NotFound:
      return ScimError::not_found();
    case ErrorKind::RecordAlreadyExists:
      return ScimError::uniqueness("value already in use");
    case ErrorKind::LastAdminRequired:
      return ScimError{409, std::nullopt, "last enabled admin", std::nullopt};
    case ErrorKind::EnforceSsoRequiresLocalAdmin:
      return ScimError{409, std::nullopt,
                       "Enforcing SSO requires at least one enabled administrator who was not "
                       "granted admin by SSO and has a password",
                       std::nullopt};
    case ErrorKind::DatabaseError:
      // The SQLSTATE is looked at only under this kind. Any other database failure leaves the
      // switch and is logged below like an unknown kind.
      if (error.database_failure().sqlstate == kUniqueViolation) {
        return ScimError::uniqueness("value already in use");
      }
      break;
    default:
      break;
  }
  // Every case that breaks out of the switch ends here; the refusals have returned before it.
  log::get(kScimLogicLogTarget)->error("SCIM request failed: {}", error.debug());
  return ScimError::internal();
}

}  // namespace quorvel::logic
