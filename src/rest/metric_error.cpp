/*
 * Maps each kind of metric service failure to the REST error that answers it. Refusals carry the
 * service's own message, while store failures go through `internal_failure` and the remaining kind
 * ends in the generic internal error.
 */
#include "rest/metric_error.hpp"

namespace quorvel::rest {

ApiError metric_api_error(const logic::MetricError& error) {
  using Kind = logic::MetricErrorKind;
  switch (error.kind()) {
    case Kind::InvalidInput:
      // Tested before the general answer, because this one case of invalid input is answered as
      // not found.
      if (error.names_unknown_client()) return ApiError::not_found(error.message());
      return ApiError::invalid_input(error.message());
    case Kind::NotFound:
      return ApiError::not_found(error.message());
    case Kind::AlreadyExists:
      return ApiError::conflict(error.message());
    case Kind::Unauthenticated:
      return ApiError::unauthorized(error.message());
    case Kind::PermissionDenied:
      return ApiError::forbidden(error.message());
    case Kind::Database:
      return internal_failure("Metric store failed: ", error.database_error());
    case Kind::QuotaExceeded:
      return ApiError::too_many_requests(error.retry_after_secs());
    case Kind::Unavailable:
      // The service has logged the cause already.
      break;
  }
  return ApiError::internal();
}

}  // namespace quorvel::rest
