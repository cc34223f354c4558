// The SCIM 2.0 service that identity providers call. Every entry starts with the SCIM token
// header and answers in "application/scim+json", errors included.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {
namespace {

// Each of the fifteen entries puts this first in its parameters and also sets Access::kScim. The
// final true marks the header as required. A new SCIM entry needs both, since neither one brings
// in the other.
Parameter scim_token_header() {
  return in_header("Authorization", str(), "`Bearer <SCIM token>`", true);
}

// The answers every SCIM entry shares, and the one of every entry with a body.
Response scim_unauthorized() { return scim(401, "Missing, unknown, revoked or expired SCIM token"); }
// Appears in all fifteen entries, the discovery reads included, so a provider has to be ready to
// wait and retry on any call. The delay is in seconds.
Response scim_rate_limited() { return scim(429, "Rate limited; `Retry-After` gives the seconds to wait"); }
// Belongs to the six entries that take a body: POST, PUT and PATCH on users and on groups. It uses
// bare, as the 204 answers do, where the other refusals use scim. A body of exactly 1 MiB still
// passes. The same limit is repeated in the text of every scim_body call, so a new limit has to be
// changed there too.
Response scim_too_large() { return bare(413, "Body larger than 1 MiB"); }

// Shared by the user and group lists. Counting starts at 1, so with a count of 100 the second page
// begins at startIndex 101, not 100.
constexpr const char* kScimStartIndex = "1-based index of the first result (default 1)";
// Describes the 200 of both PUT and PATCH on a user, as a success may be partial. If a request
// sets `active` to false and also sends a userName that is already taken, the user is deactivated
// and the name stays as it was, so a caller must compare the returned user with what it sent. The
// summary of patch_user states the same rule in short and has to stay in step. `active` may also
// read true for a user whom an administrator has disabled.
constexpr const char* kScimUpdatedUser =
    "The updated user. A deactivation sent together with a profile change is applied alone when "
    "the profile values are refused (`invalidValue`, `uniqueness`); malformed requests still "
    "fail whole. `active` is the identity provider's value, also for a user that an "
    "administrator disabled.";
// The 404 text of the four entries under Users/{id}. The lookup is bound to the token's provider,
// so an id that exists only under another provider gets the same answer as an unknown one.
constexpr const char* kScimNoUser = "No user of this provider with that id";
// The counterpart for the four entries under Groups/{id}, with the same limit to the token's
// provider.
constexpr const char* kScimNoGroup = "No group of this provider with that id";

// The name must stay `id` to match the {id} placeholder in the user paths.
Parameter scim_user_id() { return in_path("id", "User id"); }
// Has the same name as the user parameter, as the group paths use {id} too; only the description
// differs.
Parameter scim_group_id() { return in_path("id", "Group id"); }
// Used by the POST, PUT and PATCH of groups, which answer with the group they wrote. The parameter
// shapes that answer and not what is stored. Reads describe their own `attributes` in place, and
// the writes on users do not offer it.
Parameter scim_returned_attributes() {
  // No required flag is passed, so a caller may leave the parameter out.
  return in_query("attributes", str(), "Top-level attributes of the returned group");
}
// Goes with scim_returned_attributes in the same three group writes. Leaving out `members` spares
// the caller a long answer: a group written with 1000 members would otherwise list them all again.
Parameter scim_returned_excluded() {
  return in_query("excludedAttributes", str(),
                  "Top-level attributes to leave out of the returned group, for example `members`");
}

}  // namespace

// Three discovery reads come first, then the same six operations for users and for groups: list,
// create, get, replace, patch and delete. The refusals build up by kind of entry. All have 401 and
// 429; those with an {id} add 404; the lists add 400 for a bad filter; those with a body add 400,
// 413 and 415. Only writes on users document 409. The entries spell these lists out, so a new one
// has to collect the right helpers itself.
std::vector<Operation> scim_operations() {
  // The user list defaults to 100 results. The group list defaults to 20 when members are returned
  // and to 100 when they are left out; both stop at 200, and a count of 0 gives only the total.
  // Group writes have a second limit besides size, 1000 members, hence `tooMany` among their 400
  // codes. Deleting a user keeps the row and can be refused with 409 for the last enabled admin,
  // while deleting a group has no such check. The summaries of replace_group and patch_group
  // contain a real line break between their two pieces, where other joined texts use a space.
  return {
      {.method = "GET",
       .path = "/api/v1/scim/v2/ServiceProviderConfig",
       .operation_id = "get_service_provider_config",
       .tag = "SCIM",
       .summary = "Discovery: what this SCIM service supports.",
       .parameters = {scim_token_header()},
       .responses = {scim(200, "Service provider configuration (RFC 7643 section 5)"),
                     scim_unauthorized(), scim_rate_limited()},
       .access = Access::kScim},
      {.method = "GET",
       .path = "/api/v1/scim/v2/ResourceTypes",
       .operation_id = "get_resource_types",
       .tag = "SCIM",
       .summary = "Discovery: the resource types (`User`, `Group`).",
       .parameters = {scim_token_header()},
       .responses = {scim(200, "List of resource types"), scim_unauthorized(),
                     scim_rate_limited()},
       .access = Access::kScim},
      {.method = "GET",
       .path = "/api/v1/scim/v2/Schemas",
       .operation_id = "get_schemas",
       .tag = "SCIM",
       .summary = "Discovery: the User and Group schemas.",
       .parameters = {scim_token_header()},
       .responses = {scim(200, "List of schemas"), scim_unauthorized(), scim_rate_limited()},
       .access = Access::kScim},
      {.method = "GET",
       .path = "/api/v1/scim/v2/Users",
       .operation_id = "scim_list_users",
       .tag = "SCIM",
       .summary = "Users of the token's provider, filtered and paged.",
       .parameters = {scim_token_header(),
                      in_query("filter", str(),
                               "`<attr> eq \"<value>\"` joined by `and`; attributes `userName`, "
                               "`externalId`, `id`, `emails.value`, `active`"),
                      in_query("startIndex", i64(), kScimStartIndex),
                      in_query("count", i64(),
                               "Page size (default 100, at most 200; 0 returns only "
                               "`totalResults`)"),
                      in_query("attributes", str(), "Top-level attributes to return"),
                      in_query("excludedAttributes", str(), "Top-level attributes to leave out")},
       .responses = {scim(200, "ListResponse of users"), scim(400, "`invalidFilter`"),
                     scim_unauthorized(), scim_rate_limited()},
       .access = Access::kScim},
      {.method = "POST",
       .path = "/api/v1/scim/v2/Users",
       .operation_id = "scim_create_user",
       .tag = "SCIM",
       .summary = "Creates a user: a new one, a relinked one or an adopted local account.",
       .parameters = {scim_token_header()},
       .body = scim_body("SCIM User resource, at most 1 MiB; `application/json` is accepted too"),
       .responses = {scim(201, "User created; `Location` names it"),
                     scim(400, "`invalidValue` or `invalidSyntax`"), scim_unauthorized(),
                     scim(409, "`uniqueness`"), scim_too_large(), scim_rate_limited(),
                     scim(415, "Content-Type must be application/scim+json or application/json")},
       .access = Access::kScim},
      {.method = "GET",
       .path = "/api/v1/scim/v2/Users/{id}",
       .operation_id = "scim_get_user",
       .tag = "SCIM",
       .summary = "One user of the token's provider.",
       .parameters = {scim_token_header(), scim_user_id(),
                      in_query("attributes", str(), "Top-level attributes to return"),
                      in_query("excludedAttributes", str(),
                               "Top-level attributes to leave out, for example `groups`")},
       .responses = {scim(200, "User resource"), scim_unauthorized(), scim(404, kScimNoUser),
                     scim_rate_limited()},
       .access = Access::kScim},
      {.method = "PUT",
       .path = "/api/v1/scim/v2/Users/{id}",
       .operation_id = "replace_user",
       .tag = "SCIM",
       .summary = "Replaces the mapped attributes of a user. A missing `active` keeps the value.",
       .parameters = {scim_token_header(), scim_user_id()},
       .body = scim_body("SCIM User resource, at most 1 MiB"),
       .responses = {scim(200, kScimUpdatedUser), scim(400, "`invalidValue` or `invalidSyntax`"),
                     scim_unauthorized(), scim(404, kScimNoUser),
                     scim(409, "`uniqueness`, `last enabled admin`, or (SSO enforced) the last enabled local admin with a password"), scim_too_large(),
                     scim_rate_limited(),
                     scim(415, "Content-Type must be application/scim+json or application/json")},
       .access = Access::kScim},
      {.method = "PATCH",
       .path = "/api/v1/scim/v2/Users/{id}",
       .operation_id = "patch_user",
       .tag = "SCIM",
       .summary = "Applies PATCH operations to a user, all or none; a deactivation is applied "
                  "alone when the profile values are refused, and malformed requests fail whole.",
       .parameters = {scim_token_header(), scim_user_id()},
       .body = scim_body("SCIM PatchOp, at most 1 MiB"),
       .responses = {scim(200, kScimUpdatedUser),
                     scim(400, "`invalidPath`, `invalidValue` or `invalidSyntax`"),
                     scim_unauthorized(), scim(404, kScimNoUser),
                     scim(409, "`uniqueness`, `last enabled admin`, or (SSO enforced) the last enabled local admin with a password"), scim_too_large(),
                     scim_rate_limited(),
                     scim(415, "Content-Type must be application/scim+json or application/json")},
       .access = Access::kScim},
      {.method = "DELETE",
       .path = "/api/v1/scim/v2/Users/{id}",
       .operation_id = "delete_user",
       .tag = "SCIM",
       .summary = "Deactivates the user and removes the SCIM resource; the user row stays.",
       .parameters = {scim_token_header(), scim_user_id()},
       .responses = {bare(204, "User deactivated and unlinked"), scim_unauthorized(),
                     scim(404, kScimNoUser), scim(409, "`last enabled admin`, or (SSO enforced) the last enabled local admin with a password"),
                     scim_rate_limited()},
       .access = Access::kScim},
      {.method = "GET",
       .path = "/api/v1/scim/v2/Groups",
       .operation_id = "list_groups",
       .tag = "SCIM",
       .summary = "Groups of the token's provider, filtered and paged.",
       .parameters = {scim_token_header(),
                      in_query("filter", str(),
                               "`<attr> eq \"<value>\"` joined by `and`; attributes "
                               "`displayName`, `externalId`, `id`, and `members[value eq "
                               "\"<id>\"]`"),
                      in_query("startIndex", i64(), kScimStartIndex),
                      in_query("count", i64(),
                               "Page size (default 20 when members are returned, else 100; at "
                               "most 200; 0 returns only `totalResults`)"),
                      in_query("attributes", str(), "Top-level attributes to return"),
                      in_query("excludedAttributes", str(),
                               "Top-level attributes to leave out, for example `members`")},
       .responses = {scim(200, "ListResponse of groups"), scim(400, "`invalidFilter`"),
                     scim_unauthorized(), scim_rate_limited()},
       .access = Access::kScim},
      {.method = "POST",
       .path = "/api/v1/scim/v2/Groups",
       .operation_id = "create_group",
       .tag = "SCIM",
       .summary = "Creates a group; every member must be a live SCIM user of the provider.",
       .parameters = {scim_token_header(), scim_returned_attributes(), scim_returned_excluded()},
       .body = scim_body(
           "SCIM Group resource, at most 1 MiB and 1000 members; `application/json` is accepted "
           "too"),
       .responses = {scim(201, "Group created; `Location` names it"),
                     scim(400, "`invalidValue`, `invalidSyntax` or `tooMany`"),
                     scim_unauthorized(), scim_too_large(), scim_rate_limited(),
                     scim(415, "Content-Type must be application/scim+json or application/json")},
       .access = Access::kScim},
      {.method = "GET",
       .path = "/api/v1/scim/v2/Groups/{id}",
       .operation_id = "get_group",
       .tag = "SCIM",
       .summary = "One group of the token's provider.",
       .parameters = {scim_token_header(), scim_group_id(),
                      in_query("attributes", str(), "Top-level attributes to return"),
                      in_query("excludedAttributes", str(),
                               "Top-level attributes to leave out, for example `members`")},
       .responses = {scim(200, "Group resource"), scim_unauthorized(), scim(404, kScimNoGroup),
                     scim_rate_limited()},
       .access = Access::kScim},
      {.method = "PUT",
       .path = "/api/v1/scim/v2/Groups/{id}",
       .operation_id = "replace_group",
       .tag = "SCIM",
       .summary = "Replaces a group's `displayName` and `externalId`, and its members when the\n"
                  "body has `members`; without `members` the members stay.",
       .parameters = {scim_token_header(), scim_group_id(), scim_returned_attributes(),
                      scim_returned_excluded()},
       .body = scim_body("SCIM Group resource, at most 1 MiB and 1000 members"),
       .responses = {scim(200, "Updated group"),
                     scim(400, "`invalidValue`, `invalidSyntax` or `tooMany`"),
                     scim_unauthorized(), scim(404, kScimNoGroup), scim_too_large(),
                     scim_rate_limited(),
                     scim(415, "Content-Type must be application/scim+json or application/json")},
       .access = Access::kScim},
      {.method = "PATCH",
       .path = "/api/v1/scim/v2/Groups/{id}",
       .operation_id = "patch_group",
       .tag = "SCIM",
       .summary = "Applies PATCH operations to a group (`add` / `remove` / `replace` on\n"
                  "`members`, `replace` on `displayName` and `externalId`); all apply or none.",
       .parameters = {scim_token_header(), scim_group_id(), scim_returned_attributes(),
                      scim_returned_excluded()},
       .body = scim_body("SCIM PatchOp, at most 1 MiB and 1000 member values"),
       .responses = {scim(200, "Updated group"),
                     scim(400, "`invalidPath`, `invalidValue`, `invalidSyntax` or `tooMany`"),
                     scim_unauthorized(), scim(404, kScimNoGroup), scim_too_large(),
                     scim_rate_limited(),
                     scim(415, "Content-Type must be application/scim+json or application/json")},
       .access = Access::kScim},
      {.method = "DELETE",
       .path = "/api/v1/scim/v2/Groups/{id}",
       .operation_id = "delete_group",
       .tag = "SCIM",
       .summary = "Deletes a group; its former members are resynced.",
       .parameters = {scim_token_header(), scim_group_id()},
       .responses = {bare(204, "Group deleted"), scim_unauthorized(), scim(404, kScimNoGroup),
                     scim_rate_limited()},
       .access = Access::kScim},
  };
}

}  // namespace quorvel::openapi
