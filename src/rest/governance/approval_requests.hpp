// The approval request endpoints: a team's requests page by page, and approve, reject and cancel
// of one request, each answered with the request in its one JSON form.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/governance/approval_records.hpp"
#include "http/route.hpp"
#include "logic/governance/approval_request_reads.hpp"
#include "rest/error.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {

// Which read of a page failed, and why.
struct ApprovalPageFailure {
  enum class Step { Requests, Votes };
  Step step;
  ServiceError error;
};

// The text of one page of the team's requests as the listing and the live stream answer it
// ({items, meta}), every item written in turn; the access check is the caller's. A failed policy
// load leaves that policy null (logged); a failed listing or vote read fails the page.
std::expected<std::string, ApprovalPageFailure> approval_request_page(
    const logic::ApprovalRequestReads& reads, const Uuid& team_id,
    const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
    const PageBounds& bounds);

std::vector<http::Route> approval_request_routes();

}  // namespace quorvel::rest
