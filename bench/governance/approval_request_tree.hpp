// The approval request page as the listing wrote it before it wrote its text straight into
// the answer: every item built as a JSON tree (its change payload and snapshots copied into
// it), the page's tree then dumped as the frame dumps an answer. Kept here as the baseline the
// page bench measures against, and as the text the written page must equal byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "logic/governance/approval_request_reads.hpp"
#include "rest/query.hpp"

namespace quorvel::bench {

// The page's text, or nothing when a read failed.
std::optional<std::string> approval_request_tree_page(
    const logic::ApprovalRequestReads& reads, const Uuid& team_id,
    const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
    const rest::PageBounds& bounds);

}  // namespace quorvel::bench
