/*
 * Turns one Group into a SCIM answer, from a group already in hand or from one read here.
 * render_scim_group opens a read-only snapshot, reads the group in it and passes it to
 * scim_group_response, which writes the text and the Location of a new group.
 */
#include "rest/identity/scim/scim_group_render.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "database/pool.hpp"
#include "rest/identity/scim/scim_group_text.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::rest {

http::Response scim_group_response(const ScimRequestContext& request,
                                   logic::GroupWithMembers group,
                                   const logic::ScimListQuery& query, unsigned status) {
  // Copied first, because group is moved into the resource text before Location needs the id.
  const Uuid id = group.id;
  auto response = scim_group_text_response(
      status, ScimGroupText::resource(std::move(group), request.base_url, query));
  if (status == 201) {
    // Trailing slashes are trimmed so that one slash joins the parts: a base ending in "/v2/"
    // gives "/v2/Groups/" and the id, not "/v2//Groups/".
    const std::string location = std::string(text::trim_trailing_slashes(request.base_url)) +
                                 "/Groups/" + id.to_string();
    // Otherwise the header is left out and the 201 still goes out with its body.
    if (is_scim_header_text(location)) response.headers.set("Location", location);
  }
  return response;
}

logic::ScimResult<db::Tx> begin_scim_group_read(const ScimRequestContext& request) {
  auto tx = request.pool->begin();
  if (!tx) return std::unexpected(log_scim_internal_error("transaction", tx.error()));
  // Must stay the first statement after begin, since the isolation level cannot be changed once
  // the transaction has run a query.
  if (auto set = tx->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !set) {
    return std::unexpected(log_scim_internal_error("transaction", set.error()));
  }
  return std::move(*tx);
}

logic::ScimResult<http::Response> render_scim_group(const ScimRequestContext& request,
                                                    const logic::ScimCaller& caller,
                                                    const Uuid& group_id,
                                                    const logic::ScimListQuery& query,
                                                    unsigned status) {
  // A transaction of its own does not see uncommitted rows, so a write must be committed before
  // its group is rendered here. It only reads, so it is dropped at the end without a commit.
  auto snapshot = begin_scim_group_read(request);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Members are asked for only when the query's attribute selection includes them.
  auto group = logic::read_scim_group(
      *snapshot, caller.provider_id, group_id,
      logic::is_scim_attribute_requested(query, "members", logic::kScimGroupSchema));
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::unexpected(logic::ScimError::not_found());
  return scim_group_response(request, std::move(**group), query, status);
}

}  // namespace quorvel::rest
