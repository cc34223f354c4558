// How a provisioned user is shown: the values rebuilt from its stored link and account (never
// from a request), the User resource with its groups, and the users filter of a listing.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_user_values.hpp"

namespace quorvel::logic {

// The stored user as the provider sees it: its link's names and external id, the account's
// first and last names, the account's e-mail as the one primary work entry, and the link's
// `active` (the provider's word, whatever an administrator did).
ScimUserValues scim_values_from_record(const db::ScimUserJoinedRow& record);

// The later of the link's and the account's last change.
Timestamp scim_user_last_modified(const db::ScimUserJoinedRow& record);

struct ScimGroupRef {
  Uuid id;
  std::string display_name;
};

inline constexpr std::string_view kScimUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";

// The User resource; with a query, only the top-level attributes it asks for.
json::Json build_scim_user_resource(const db::ScimUserJoinedRow& record,
                                    const std::vector<ScimGroupRef>& groups,
                                    std::string_view base_url, const ScimListQuery* projection);

// The conditions of a users filter: userName, externalId, id, emails.value (also written
// emails[type eq "work"].value), active (true or false, unquoted) and manager, which matches
// nobody.
ScimResult<std::vector<db::UserFilterCondition>> parse_user_filter(
    const std::vector<FilterToken>& tokens);

}  // namespace quorvel::logic
