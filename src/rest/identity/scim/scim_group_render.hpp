// The answer that carries one Group resource, after a read of the group or a write of it.
#pragma once

#include "core/uuid.hpp"
#include "http/message.hpp"
#include "logic/identity/scim/scim_caller.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"
#include "rest/identity/scim/scim_frame.hpp"

namespace quorvel::rest {

// The resource as the query selects it; a 201 also names it in "Location" when that text can
// be a header value.
http::Response scim_group_response(const ScimRequestContext& request,
                                   logic::GroupWithMembers group,
                                   const logic::ScimListQuery& query, unsigned status);

// The caller's group as committed, read on a connection of its own; 404 "Resource not found"
// when the caller's provider has no such group.
logic::ScimResult<http::Response> render_scim_group(const ScimRequestContext& request,
                                                    const logic::ScimCaller& caller,
                                                    const Uuid& group_id,
                                                    const logic::ScimListQuery& query,
                                                    unsigned status);

}  // namespace quorvel::rest
