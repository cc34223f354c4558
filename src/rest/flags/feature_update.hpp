// PATCH /api/v1/features/{id}: the whole shape of a flag replaced in one transaction.
#pragma once

#include "http/route.hpp"

namespace quorvel::rest {

http::HandlerResult update_feature(http::RequestContext& context);

}  // namespace quorvel::rest
