/*
 * Translates failures of the metric service into REST errors. Refusals keep the service's own
 * message, while a store failure goes through internal_failure with its database error and an
 * unavailable collaborator leaves the switch.
 */
#include "rest/insight/metric_error.hpp"

namespace quorvel::rest {

ApiError api_error_from(const logic::MetricError& error) {
  switch (error.kind()) {
    case logic::MetricErrorKind::InvalidInput:
      return ApiError::invalid_input(error.message());
    case logic::MetricErrorKind::NotFound:
      return ApiError::not_found(error.message());
    case logic::MetricErrorKind::AlreadyExists:
      return ApiError::conflict(error.message());
    case logic::MetricErrorKind::Unauthenticated:
      return ApiError::unauthorized(error.message());
    case logic::MetricErrorKind::PermissionDenied:
      return ApiError::forbidden(error.message());
    case logic::MetricErrorKind::Database:
      return internal_failure("Metric store failed: ", error.database_error());
    case logic::MetricErrorKind::Unavailable:
      break;
  }
  // Carries no message from the error, so the client is told nothing about the collaborator.
  return ApiError::internal();
}

}  // namespace quorvel::rest
