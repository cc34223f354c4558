#include "rest/insight/stream/stream_endpoint.hpp"

#include <memory>
#include <utility>

#include "app/app_state.hpp"
#include "http/websocket.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/insight/stream/stream_hub.hpp"
#include "rest/insight/stream/stream_session.hpp"

namespace quorvel::rest::stream {

http::HandlerResult stream_ws(http::RequestContext& context) {
  // The decoder's own account of the problem is not answered: the message never names a key.
  auto query = decode_stream_query(context.request().query);
  if (!query) return std::unexpected(ApiError::invalid_input("Invalid query parameters"));
  const auto kind = parse_stream_kind(query->stream);
  if (!kind) return std::unexpected(ApiError::invalid_input("Unknown stream type"));

  std::optional<logic::AuthenticatedUser> identity;
  if (const auto* caller = context.find_extension<logic::AuthenticatedUser>()) identity = *caller;

  if (const auto refusal = http::check_websocket_upgrade(context.request().headers)) {
    return http::websocket_refusal(*refusal);
  }

  const app::AppState& app = context.app();
  if (!app.stream_hub || !app.pool || !app.credentials) {
    return std::unexpected(ApiError::internal());
  }
  // A reader without an identity is refused by its session at once; it holds no seat.
  std::optional<StreamHub::Seat> seat;
  if (identity) {
    seat = app.stream_hub->take_seat(identity->user_id);
    if (!seat) {
      return std::unexpected(ApiError::too_many_requests(kStreamLimitRetryAfterSecs));
    }
  }
  // The session keeps the shared handles, so that it may outlive the request; the hub is held
  // apart, never by work that runs on the hub's own threads.
  StreamSession::Parts parts{
      .app = app.stream_handles.of(app),
      .hub = app.stream_hub,
      .kind = *kind,
      .query = app.stream_hub->share_query(*kind, std::move(*query)),
      .identity = std::move(identity),
      .evaluations = app.channels.evaluation_events.subscribe(),
      .approvals = app.channels.approval_events.subscribe(),
      .revocations = app.channels.session_revocations.subscribe(),
      .missed_events = app.channels.dashboard_refreshes.subscribe(),
      .seat = std::move(seat),
  };
  return http::websocket_accept(std::make_shared<StreamSession>(std::move(parts)));
}

std::vector<http::Route> stream_routes() {
  return {
      {.method = "GET", .pattern = "/api/v1/ws", .operation = "stream_ws", .handler = stream_ws}};
}

}  // namespace quorvel::rest::stream
