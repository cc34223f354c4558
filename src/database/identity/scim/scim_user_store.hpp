// The writes of SCIM user provisioning and the reads they decide on, each one statement on the
// caller's transaction: the link of a new account, the locked reads of a link and of an
// account, the provider's values of a link, its soft delete, a user's group memberships, and
// the listing of a provider's live users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"
#include "database/identity/scim/scim_user_lookup.hpp"
#include "database/identity/user.hpp"

namespace quorvel::db {

// A new link takes the same values as one made live again.
using NewScimUser = ScimRelink;

// A live link, inserted. A second link of the account, or a name or external id a live link of
// the provider holds, fails on a unique index (SQLSTATE 23505); failures are unmapped.
Result<ScimUserRow> insert_scim_user(Executor& tx, const NewScimUser& user);

// The account with its administrator's disable, locked FOR UPDATE until the transaction ends.
struct LockedUserRow {
  User user;
  bool disabled_by_admin = false;
  bool operator==(const LockedUserRow&) const = default;
};
// NotFound with the id when no account has it; failures through the shared error mapping.
Result<LockedUserRow> lock_user_for_update(Executor& tx, const Uuid& user_id);

// The provider's live link of the user, locked FOR UPDATE, read with its account (which stays
// unlocked); nothing for a deleted link or one of another provider. Failures unmapped.
Result<std::optional<ScimUserJoinedRow>> lock_scim_user_account(Executor& tx,
                                                                const Uuid& provider_id,
                                                                const Uuid& user_id);

// The identity values of the user's link as the provider last sent them.
struct ScimUserValuesUpdate {
  Uuid user_id;
  std::optional<std::string> external_id;
  std::string user_name;
  std::optional<std::string> display_name;
  bool active = true;
};
Result<void> update_scim_user_values(Executor& tx, const ScimUserValuesUpdate& values);

// Marks the live link deleted at `at`; NotFound with the user id when there is none. The link
// and its account stay, for a later creation to bring back.
Result<void> soft_delete_scim_user(Executor& tx, const Uuid& user_id, Timestamp at);

// Removes the user from every SCIM group and answers the groups, in no particular order.
Result<std::vector<Uuid>> remove_user_group_memberships(Executor& tx, const Uuid& user_id);

// Whether an account other than `user_id` (any, without one) has this e-mail in any letter case.
Result<bool> email_taken_by_other_user(Executor& executor, std::string_view email,
                                       const std::optional<Uuid>& user_id);

// Takes the transaction's lock on the blocked-deactivation record of this user, then answers
// whether one was written in the last 24 hours: so that of two refused deactivations at once
// only one records it.
Result<bool> lock_recent_blocked_deactivation(Executor& tx, std::string_view activity_type,
                                              const Uuid& user_id);

// The provider's live users matching every condition: their number, and the page of them from
// `offset` (at most `limit`), oldest link first, then by user id; the number is counted unless
// the page, cut short by the end of the list, already tells it. Every value is bound; a
// negative offset or limit counts as 0. Failures unmapped.
Result<ScimUserPage> list_scim_user_page(Executor& executor, const Uuid& provider_id,
                                         const std::vector<UserFilterCondition>& conditions,
                                         std::int64_t offset, std::int64_t limit);

// The memberships of these users in the provider's groups, by user id, then by the group's
// creation time and id; one statement for all. Failures unmapped.
Result<std::vector<ScimUserGroupRow>> load_scim_user_groups(Executor& executor,
                                                            const Uuid& provider_id,
                                                            const std::vector<Uuid>& user_ids);

}  // namespace quorvel::db
