// The handlers answer with the frame's API error (http/error.hpp); these are its names where the
// handlers live.
#pragma once

#include "http/error.hpp"

namespace quorvel::rest {

using http::ApiError;
using http::ApiErrorKind;
using http::internal_failure;

}  // namespace quorvel::rest
