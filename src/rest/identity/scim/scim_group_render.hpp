// The answer that carries one Group resource, after a read of the group or a write of it.
#pragma once

#include "core/uuid.hpp"
#include "database/transaction.hpp"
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

// A read-only transaction that sees one snapshot throughout: a page of groups, its total and
// its members, read in several statements, then show the groups as they were at one moment.
// Logged as "transaction" when it cannot begin.
logic::ScimResult<db::Tx> begin_scim_group_read(const ScimRequestContext& request);

// The caller's group as committed, read in a snapshot of its own (begin_scim_group_read); 404 "Resource not found"
// when the caller's provider has no such group.
logic::ScimResult<http::Response> render_scim_group(const ScimRequestContext& request,
                                                    const logic::ScimCaller& caller,
                                                    const Uuid& group_id,
                                                    const logic::ScimListQuery& query,
                                                    unsigned status);

}  // namespace quorvel::rest
