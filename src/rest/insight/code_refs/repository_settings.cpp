/*
 * Changes the settings of one scanned repository and answers with its updated state. The handler
 * decodes the body, resolves the path, validates the settings and only then opens a transaction,
 * so a request refused in the earlier steps writes nothing. The changed record that comes out of
 * the transaction is turned into the answer together with a coverage cutoff computed from the
 * current time.
 */
#include "rest/insight/code_refs/repository_settings.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/json_record.hpp"
#include "core/time.hpp"
#include "logic/insight/code_refs/coverage.hpp"
#include "logic/insight/code_refs/repository_summary.hpp"
#include "rest/insight/code_refs.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

// Who may change the settings was decided by the guard; the handler only needs the user as the
// record's actor.
http::HandlerResult update_code_ref_repository(http::RequestContext& context) {
  const auto& app = context.app();
  // The body is read before the path, so a request with faults in both is answered for its body.
  auto request = read_json_body(context.request(), decode_update_code_ref_repository,
                                /*accept_sequence=*/true);
  if (!request) return std::unexpected(std::move(request).error());
  auto target = repository_target(context);
  if (!target) return std::unexpected(std::move(target).error());
  if (auto valid = logic::validate_repository_settings(*request); !valid) {
    return std::unexpected(ApiError::from(std::move(valid).error()));
  }

  // The closure returns the record for the answer, so no second read is needed after the
  // transaction.
  auto changed = in_repository_transaction(app, *target, "Repository", [&](db::Tx& tx) {
    return logic::change_repository_settings_for_answer(
        tx, *app.activities, target->team_id, target->repository_id, *request, target->actor);
  });
  if (!changed) return std::unexpected(std::move(changed).error());
  const auto cutoff = logic::coverage_cutoff(now(), app.config->code_refs.coverage_days);
  return http::Response::json(
      200, logic::build_repository_response(std::move(*changed), cutoff).to_json());
}

}  // namespace

json::Decoded<logic::UpdateCodeRefRepositoryRequest> decode_update_code_ref_repository(
    const json::Json& value) {
  // The positions here are the indexes used by the reads below and the order of the array form:
  // ["main", null, true] sets the default branch to "main", sends a null template and pins the
  // repository. Reordering the keys means changing both.
  static constexpr std::array<std::string_view, 3> kKeys = {"defaultBranch", "browseUrlTemplate",
                                                            "pinned"};
  auto fields = json::read_record(value, "UpdateCodeRefRepositoryRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::UpdateCodeRefRepositoryRequest body;
  fields->optional(0, body.default_branch, json::read_string);
  fields->maybe(1, body.browse_url_template, json::read_string);
  fields->optional(2, body.pinned, json::read_bool);
  // None of the three reads is checked on its own; a fault in one of them can reach the caller
  // only through finish.
  return fields->finish(std::move(body));
}

std::vector<http::Route> code_ref_repository_settings_routes() {
  return {
      {.method = "PATCH",
       .pattern = "/api/v1/teams/{team_id}/code-refs/repositories/{repo_id}",
       .operation = "update_code_ref_repository",
       .handler = update_code_ref_repository},
  };
}

}  // namespace quorvel::rest
