/*
 * Serves the version history of a flag: a page of versions, the diff of one version, and a
 * rollback to one. Both reads check access to the flag before they load any version. A short page
 * is answered as one text, while a long one is handed to VersionPageBody, which goes on pulling
 * from the same page writer after the handler has returned. The rollback reads the flag and the
 * version, passes the freeze check, writes in one transaction, and only then announces the flag
 * and hands over the override reasons.
 */
#include "rest/flags/feature_versions.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_rollback_tx.hpp"
#include "logic/flags/feature_version_response.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::int64_t kDefaultVersionPageSize = 50;
constexpr std::int64_t kMaxVersionPageSize = 200;

// Tied to the writer's piece size, so a change of that size also moves the point at which a page
// is streamed.
constexpr std::size_t kWholeVersionPageBytes = logic::FeatureVersionPageWriter::kPieceBytes;
constexpr std::string_view kVersionsLogTarget = "cindral_backend::rest::feature";

// The rest of a long page as the server pulls it, after the text already read.
class VersionPageBody final : public http::BodyStream {
 public:
  VersionPageBody(std::string head, logic::FeatureVersionPageWriter page)
      : head_(std::move(head)), page_(std::move(page)) {}

  // Gives out the head once, then one piece of the page per call; an empty optional from the
  // writer marks the end and is passed on as it is.
  std::expected<std::optional<std::string>, std::string> next() override {
    // The exchange leaves head_ empty for certain. A plain move would leave its content
    // unspecified, and the test above could then send the head a second time.
    if (!head_.empty()) return std::exchange(head_, std::string());
    auto piece = page_.next();
    if (!piece) {
      // The response was already built with status 200, so a failure can no longer become an error
      // answer: the details go to the log and the server gets only a short text.
      log::get(kVersionsLogTarget)->error("Version history ended early: {}", piece.error().debug());
      return std::unexpected(std::string("version history failed"));
    }
    return std::move(*piece);
  }

 private:
  std::string head_;
  logic::FeatureVersionPageWriter page_;
};

std::expected<Uuid, ApiError> version_route_feature_id(const http::RequestContext& context) {
  return parse_id(context.param("id").value_or(""), "feature id");
}

std::expected<Uuid, ApiError> version_route_version_id(const http::RequestContext& context) {
  return parse_id(context.param("version_id").value_or(""), "version id");
}

http::HandlerResult list_feature_versions(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultVersionPageSize, kMaxVersionPageSize);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto id = version_route_feature_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  // Stands before the window is read, so a refused caller causes no read of the versions.
  if (auto allowed = authorize_team_scoped_request(*id, context, logic::ResourceKind::Feature);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  auto window = app.features->list_feature_version_window(*id, bounds->offset, bounds->limit);
  if (!window) return std::unexpected(ApiError::from(std::move(window.error())));
  logic::FeatureVersionPageWriter page(app.features, *id, std::move(*window), bounds->offset,
                                       bounds->limit);
  // A page that ends within a piece or two is answered whole; a longer one is sent while the
  // rest is read, so that no more than a few pieces are held at a time.
  std::string head;
  // Suppose the limit is 100 bytes and the pieces have 60 and 50: after 60 the loop goes on, after
  // 110 it stops and streaming starts, even if nothing is left to read. A page that ends at 60
  // bytes is answered whole. An error found in this loop can still be answered as an error.
  while (head.size() < kWholeVersionPageBytes) {
    auto piece = page.next();
    if (!piece) return std::unexpected(ApiError::from(std::move(piece.error())));
    if (!*piece) return http::Response::text(200, std::move(head), "application/json");
    head += **piece;
  }
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  // The server pulls the stream after this function has returned, so the text read so far and the
  // writer, with its place in the page, must move into an object that outlives the locals.
  response.stream = std::make_shared<VersionPageBody>(std::move(head), std::move(page));
  return response;
}

http::HandlerResult get_feature_version_diff(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = version_route_feature_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  auto version_id = version_route_version_id(context);
  if (!version_id) return std::unexpected(std::move(version_id.error()));
  if (auto allowed = authorize_team_scoped_request(*id, context, logic::ResourceKind::Feature);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  // Access was checked for the flag id, and that same id goes into the lookup beside the version
  // id.
  auto row = app.features->get_feature_version(*id, *version_id);
  if (!row) return std::unexpected(ApiError::from(std::move(row.error())));
  // The diff is already JSON text, so it is sent as text with the JSON content type and not
  // serialised again.
  return http::Response::text(
      200, logic::version_diff_text(logic::feature_version_response(std::move(*row))),
      "application/json");
}

struct RollbackFeatureVersionRequest {
  bool archive_confirmation = false;
  std::optional<std::string> freeze_override_reason;
};

// Absent and null count as false and as no reason; other members are passed over.
json::Decoded<RollbackFeatureVersionRequest> decode_rollback_request(const json::Json& body) {
  auto confirmation = json::optional<bool>(body, "archiveConfirmation");
  if (!confirmation) return std::unexpected(std::move(confirmation.error()));
  auto reason = json::optional<std::string>(body, "freezeOverrideReason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  return RollbackFeatureVersionRequest{.archive_confirmation = confirmation->value_or(false),
                                       .freeze_override_reason = std::move(*reason)};
}

// The cheap refusals come first: body, ids and caller are settled before the first read of the
// flag.
http::HandlerResult rollback_feature_version(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_rollback_request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = version_route_feature_id(context);
  if (!id) return std::unexpected(std::move(id.error()));
  auto version_id = version_route_version_id(context);
  if (!version_id) return std::unexpected(std::move(version_id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));

  // The flag, then the version, then the environments of the stages the version describes: the
  // freeze check covers each of them before anything is written. Versions never change, so the
  // one read here is the one the transaction restores.
  auto flag = app.features->get_feature(id->to_string());
  if (!flag) return std::unexpected(ApiError::from(std::move(flag.error())));
  auto team_id = parse_id(flag->team_id, "feature team id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto version = app.features->get_feature_version(*id, *version_id);
  if (!version) return std::unexpected(ApiError::from(std::move(version.error())));
  auto environments = logic::snapshot_stage_environments(version->snapshot);
  if (!environments) return std::unexpected(ApiError::from(std::move(environments.error())));
  // The key passed here is the flag's present one, not the one the version holds. Overrides are
  // recorded during this check, outside the transaction below, so they stay even if the rollback
  // fails.
  auto overrides = check_configuration_freezes(app, *team_id, *id, flag->key, *environments,
                                               *caller, body->freeze_override_reason);
  if (!overrides) return std::unexpected(std::move(overrides.error()));

  const logic::FeatureActor actor{.name = caller->username, .id = caller->user_id};
  auto rolled_back = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::rollback_feature_version(tx, *app.activities, *id, *version_id,
                                           body->archive_confirmation, actor);
  });
  if (!rolled_back) return std::unexpected(std::move(rolled_back.error()));

  // The old key comes from the transaction, because the flag read earlier may have been renamed
  // since. If the flag is now "b" and the version restores "a", the removal of "b" goes out first
  // and the flag is then announced as "a"; without it, listeners would keep an entry under "b".
  if (rolled_back->feature.key != rolled_back->old_key) {
    app.features->publish_feature_removal(*team_id, rolled_back->old_key);
  }
  // Reads the flag again by id, so it has to follow the commit to announce the restored state.
  feature_handler_step(*app.features, *id);
  // A failed rollback has returned before this point, so its override reasons are not handed over.
  for (const auto& passed : *overrides) record_change_justification(app.judgments.get(), passed);

  // The flag's own fields come from the row the transaction returned; the stages, relationships
  // and variants are added by the load.
  auto answer = load_feature_for_handler(feature_record_from_row(rolled_back->feature),
                                         *app.features);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return http::Response::json(200, logic::to_json(*answer));
}

}  // namespace

// The placeholder names must match the "id" and "version_id" that the two version_route helpers
// ask for.
std::vector<http::Route> feature_version_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/versions",
       .operation = "list_feature_versions",
       .handler = list_feature_versions},
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/versions/{version_id}/diff",
       .operation = "get_feature_version_diff",
       .handler = get_feature_version_diff},
      {.method = "POST",
       .pattern = "/api/v1/features/{id}/versions/{version_id}/rollback",
       .operation = "rollback_feature_version",
       .handler = rollback_feature_version},
  };
}

}  // namespace quorvel::rest
