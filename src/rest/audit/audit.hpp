// The audit trail over REST, for system administrators: the event list with its page cursor
// (GET /api/v1/audit/events), the streamed CSV / NDJSON export (GET /api/v1/audit/export) and
// the catalogue of event types (GET /api/v1/audit/schema).
#pragma once

#include <expected>
#include <vector>

#include "core/error.hpp"
#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// Admits the caller to an audit endpoint: 401 without a caller, 403 `policy_denied` unless the
// policy lets it read the audit trail (system administrators only), 500 when the policy cannot
// decide.
std::expected<logic::AuthenticatedUser, ApiError> audit_read_access(
    const http::RequestContext& context);

// Logs "Audit log read failed: <error>" and answers the generic 500.
ApiError audit_read_failure(const ServiceError& error);

std::vector<http::Route> audit_routes();

}  // namespace quorvel::rest
