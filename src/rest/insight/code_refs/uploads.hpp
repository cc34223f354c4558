// POST /api/v1/teams/{team_id}/code-refs/uploads: a CI scan of one branch of one repository,
// stored in place of the branch's earlier scan. The route takes its body as sent, bounded by
// the configured upload size (code_refs.max_upload_bytes), plain or gzip-compressed.
#pragma once

#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kCodeRefUploadPattern =
    "/api/v1/teams/{team_id}/code-refs/uploads";

std::vector<http::Route> code_ref_upload_routes();

}  // namespace quorvel::rest
