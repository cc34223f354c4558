// GET /api/v1/ws: the dashboard live stream. The query names the kind of document and its
// filters; the endpoint decodes them, checks the upgrade, subscribes the connection to the event
// channels and hands everything to a stream session. It reads no database and sends nothing
// itself: filter problems, rights and loads are the session's, over the open socket.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest::stream {

http::HandlerResult stream_ws(http::RequestContext& context);

std::vector<http::Route> stream_routes();

}  // namespace quorvel::rest::stream
