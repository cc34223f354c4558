#include "rest/insight/code_refs/uploads.hpp"

#include <malloc.h>

#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "database/transaction.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/insight/code_refs/upload.hpp"
#include "rest/access/caller.hpp"
#include "rest/insight/code_refs/upload_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

nlohmann::ordered_json upload_answer(const logic::UploadCodeRefsOutcome& outcome) {
  nlohmann::ordered_json answer;
  answer["repositoryId"] = outcome.repository_id.to_string();
  answer["branch"] = outcome.branch;
  answer["refCount"] = outcome.ref_count;
  answer["featuresReferenced"] = outcome.features_referenced;
  answer["unknownKeys"] = outcome.unknown_keys;
  answer["deletedKeys"] = outcome.deleted_keys;
  return answer;
}

// Who may upload was decided by the guard for the team of the path; nothing is written before
// the document passed every rule.
http::HandlerResult upload_code_refs(http::RequestContext& context) {
  const auto& app = context.app();
  const auto& settings = app.config->code_refs;
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id).error());
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller).error());

  // The body, the document and the rows built from it live only in here.
  auto stored = [&]() -> std::expected<logic::UploadCodeRefsOutcome, ApiError> {
    auto body = read_upload_body(context.request(), settings.max_upload_bytes);
    if (!body) return std::unexpected(std::move(body).error());
    auto request = decode_upload_request(*body);
    // The document is held once decoded; its text is let go before the work that follows.
    std::string().swap(*body);
    if (!request) {
      return std::unexpected(ApiError::invalid_input("invalid upload body: " + request.error()));
    }
    logic::normalize_upload(*request);
    if (auto valid = logic::validate_upload(*request, settings.max_refs_per_upload); !valid) {
      return std::unexpected(ApiError::from(std::move(valid).error()));
    }

    auto uploader = logic::resolve_code_ref_uploader(*app.pool, *caller, app.credentials.get());
    if (!uploader) return std::unexpected(ApiError::internal());

    return in_own_transaction(app, [&](db::Tx& tx) {
      return logic::store_code_ref_upload_tx(tx, *team_id, std::move(*request), *uploader,
                                             settings.max_context_lines);
    });
  }();
  // An upload takes many times its size while it is read and stored, in the arena of whichever
  // worker ran it; handing the freed pages back keeps the server's footprint at one upload's
  // worth instead of one per worker.
  ::malloc_trim(0);
  if (!stored) return std::unexpected(std::move(stored).error());
  return http::Response::json(201, upload_answer(*stored));
}

}  // namespace

std::vector<http::Route> code_ref_upload_routes() {
  return {
      {.method = "POST",
       .pattern = std::string(kCodeRefUploadPattern),
       .operation = "upload_code_refs",
       .handler = upload_code_refs,
       .takes_raw_body = true},
  };
}

}  // namespace quorvel::rest
