/*
 * Creates, locks, changes, soft-deletes and lists the links between an identity provider's users
 * and local accounts. Functions that take a `tx` rely on the caller's transaction: the row and
 * advisory locks taken here last until it ends, so a caller locks first and then does the
 * dependent reads and writes in the same transaction. Listings build their SQL from filter
 * conditions with bound values, then decode link and account together into one joined row. Query
 * failures and decoding exceptions alike come back as errors in the Result.
 */
#include "database/identity/scim/scim_user_store.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <pqxx/result>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {
namespace {

// RETURNING lists the columns in the order decode_scim_user_row reads them by position; reordering
// them here would mix up fields.
constexpr std::string_view kInsertScimUser = R"(
  INSERT INTO scim_users (user_id, provider_id, external_id, user_name, display_name, adopted, active)
  VALUES ($1, $2, $3, $4, $5, $6, $7)
  RETURNING user_id, provider_id, external_id, user_name, display_name, adopted,
            deleted_at, created_at, updated_at)";

// FOR UPDATE makes other transactions that want to change or lock this account wait until the
// current one ends, so decisions based on the row stay valid up to the commit.
constexpr std::string_view kLockUserForUpdate = R"(
  SELECT id, username, password_hash, first_name, last_name, email, mobile_number, is_admin,
         enabled, created_at, updated_at, last_login, is_temporary_password, auth_source,
         disabled_by_admin
  FROM users WHERE id = $1 FOR UPDATE)";

// Locks the link row alone; the account in `users` stays unlocked, and lock_user_for_update is
// there for that.
constexpr std::string_view kLockLiveLink = R"(
  SELECT user_id FROM scim_users
  WHERE provider_id = $1 AND user_id = $2 AND deleted_at IS NULL FOR UPDATE)";

// Both tables have `created_at` and `updated_at`. The link's pair is renamed because decode_joined
// reads by name and could not tell them apart otherwise.
#define QUORVEL_JOINED_COLUMNS                                                                \
  "su.user_id, su.provider_id, su.external_id, su.user_name, su.display_name, su.adopted, "   \
  "su.deleted_at, su.created_at AS scim_created_at, su.updated_at AS scim_updated_at, "       \
  "su.active, u.first_name, u.last_name, u.email, u.enabled, u.disabled_by_admin, "           \
  "u.username, u.created_at, u.updated_at"
// Ends right after the equals sign, so whatever is appended must start with the provider's
// parameter.
#define QUORVEL_LIVE_LINKS \
  " FROM scim_users su JOIN users u ON u.id = su.user_id WHERE su.provider_id = "

constexpr std::string_view kJoinedLiveLink =
    "SELECT " QUORVEL_JOINED_COLUMNS QUORVEL_LIVE_LINKS
    "$1 AND su.user_id = $2 AND su.deleted_at IS NULL";
// A page is chosen on the links alone, along the listing index, and only its rows are joined
// with their accounts: joined before the offset, every row skipped would be joined too. An
// account exists for every link (the link's foreign key), so the join drops none.
constexpr std::string_view kPageSelect =
    "SELECT " QUORVEL_JOINED_COLUMNS
    " FROM (SELECT su.user_id, su.created_at FROM scim_users su";
// The order is stated again because a join does not promise to keep the order of its subquery. It
// must stay the same as the order that picks the page in list_scim_user_page.
constexpr std::string_view kPageJoin =
    ") p JOIN scim_users su ON su.user_id = p.user_id JOIN users u ON u.id = su.user_id "
    "ORDER BY p.created_at, p.user_id";
constexpr std::string_view kPageCount = "SELECT COUNT(*) FROM scim_users su";
// Serves both the page's inner select and the count, since each names the link table `su`. The `u`
// it adds is the alias the e-mail condition refers to.
constexpr std::string_view kWithAccounts = " JOIN users u ON u.id = su.user_id";

#undef QUORVEL_JOINED_COLUMNS
#undef QUORVEL_LIVE_LINKS

// Neither provider nor deletion is tested, so the caller has to have established that this is the
// live link it means, for instance through lock_scim_user_account.
constexpr std::string_view kUpdateScimUserValues = R"(
  UPDATE scim_users SET external_id = $2, user_name = $3, display_name = $4, active = $5,
         updated_at = now()
  WHERE user_id = $1)";

// Both columns take the same instant from the caller. The null test keeps a second deletion from
// moving the first one's time.
constexpr std::string_view kSoftDeleteScimUser = R"(
  UPDATE scim_users SET deleted_at = $2, updated_at = $2
  WHERE user_id = $1 AND deleted_at IS NULL)";

constexpr std::string_view kRemoveMemberships =
    R"(DELETE FROM scim_group_members WHERE user_id = $1 RETURNING group_id)";

// IS DISTINCT FROM treats null as a value. Without a user id, every account with the e-mail counts
// as another's; with `<>` the comparison would be null and no account would ever count.
constexpr std::string_view kEmailTakenByOther = R"(
  SELECT EXISTS(SELECT 1 FROM users WHERE lower(email) = lower($1) AND id IS DISTINCT FROM $2::uuid)
    AS exists)";

// Advisory locks belong to no row, which suits a check for an entry that may not exist yet. The
// key is hashed to 32 bits, so two different keys can collide; the cost is an unneeded wait, not a
// wrong answer.
constexpr std::string_view kLockBlockedDeactivation =
    "SELECT pg_advisory_xact_lock(hashtext($1))";

// The window is measured by the database clock at the start of the transaction, not by a time the
// caller passes.
constexpr std::string_view kRecentActivityExists = R"(
  SELECT EXISTS(SELECT 1 FROM activity_log WHERE activity_type = $1 AND entity_id = $2
                AND created_at > now() - interval '24 hours') AS exists)";

// Joining through the groups limits the answer to this provider's groups. The order keeps one
// user's groups together, oldest first.
constexpr std::string_view kUserGroups = R"(
  SELECT m.user_id, g.id AS group_id, g.display_name
  FROM scim_group_members m
  JOIN scim_groups g ON g.id = m.group_id
  WHERE g.provider_id = $1 AND m.user_id = ANY($2::uuid[])
  ORDER BY m.user_id, g.created_at, g.id)";

// Runs code that reads columns, or that throws on purpose, and turns any standard exception into a
// database error, so callers of this file see a Result and not a throw. `decode` must return the
// plain value, not a Result.
template <class F>
auto decoding(F&& decode) -> Result<std::invoke_result_t<F>> {
  try {
    return decode();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

// Reads by name, so the order of the joined columns is free but their aliases are not.
ScimUserJoinedRow decode_joined(const pqxx::row& row) {
  return ScimUserJoinedRow{
      .user_id = read_uuid(row["user_id"]),
      .provider_id = read_uuid(row["provider_id"]),
      .external_id = read_optional_text(row["external_id"]),
      .user_name = read_text(row["user_name"]),
      .display_name = read_optional_text(row["display_name"]),
      .adopted = row["adopted"].as<bool>(),
      .deleted_at = read_optional_timestamp(row["deleted_at"]),
      .scim_created_at = read_timestamp(row["scim_created_at"]),
      .scim_updated_at = read_timestamp(row["scim_updated_at"]),
      .active = row["active"].as<bool>(),
      .first_name = read_text(row["first_name"]),
      .last_name = read_text(row["last_name"]),
      .email = read_text(row["email"]),
      .enabled = row["enabled"].as<bool>(),
      .disabled_by_admin = row["disabled_by_admin"].as<bool>(),
      .username = read_text(row["username"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

// The condition as a fragment with its value bound; a value of the wrong kind, or an id that
// is no UUID, matches nobody.
void push_condition(QueryBuilder& query, const UserFilterCondition& condition) {
  // One of the two pointers is set, according to what the filter's value holds; the cases below
  // test the one their attribute needs.
  const auto* text = std::get_if<std::string>(&condition.value);
  const auto* flag = std::get_if<bool>(&condition.value);
  // A filter literal may spell a NUL ("\u0000"), which no stored text holds and which would be
  // cut short where it is bound: such a value matches nothing.
  if (text && text->find('\0') != std::string::npos) {
    // Adding a false condition rather than returning early keeps the statement valid and lets the
    // page and the count agree on zero matches.
    query.push(" AND FALSE");
    return;
  }
  // A case that succeeds returns; one that cannot use the value breaks out and reaches the AND
  // FALSE at the end. A new attribute has to follow the same pattern, or its condition would match
  // nobody.
  switch (condition.attribute) {
    case UserFilterAttribute::UserName:
      if (!text) break;
      query.push(" AND lower(su.user_name) = lower(").push_bind(*text).push(")");
      return;
    case UserFilterAttribute::ExternalId:
      if (!text) break;
      query.push(" AND su.external_id = ").push_bind(*text);
      return;
    case UserFilterAttribute::Id: {
      if (!text) break;
      // Parsed here so that a malformed id, such as "abc", gives an empty result; handed to the
      // database as a uuid it would fail the whole query.
      const auto id = Uuid::parse(*text);
      if (!id) break;
      query.push(" AND su.user_id = ").push_bind(*id).push("::uuid");
      return;
    }
    case UserFilterAttribute::Email:
      if (!text) break;
      query.push(" AND lower(u.email) = lower(").push_bind(*text).push(")");
      return;
    case UserFilterAttribute::Active:
      if (!flag) break;
      query.push(" AND su.active = ").push_bind(*flag).push("::boolean");
      return;
    // Accepted as a filter, but it matches nobody whatever its value.
    case UserFilterAttribute::Manager:
      break;
  }
  query.push(" AND FALSE");
}

// Whether a condition reads the account rather than the link.
bool reads_account(const UserFilterCondition& condition) {
  // An attribute whose condition names `u` must be listed here, or filtered leaves out the join
  // and the query fails on an unknown alias.
  return condition.attribute == UserFilterAttribute::Email;
}

// `head` (which names scim_users as su), the accounts when a condition reads them, and the
// provider's live links that meet every condition.
QueryBuilder filtered(std::string_view head, const Uuid& provider_id,
                      const std::vector<UserFilterCondition>& conditions) {
  // For the count with one e-mail condition this builds: SELECT COUNT(*) FROM scim_users su JOIN
  // users u ON u.id = su.user_id WHERE su.provider_id = (bound) ::uuid AND su.deleted_at IS NULL
  // AND lower(u.email) = lower((bound)).
  QueryBuilder query;
  query.push(head);
  // The join is added once however many conditions need it, since a repeated alias would be an SQL
  // error. Without such a condition the accounts are not touched while rows are being chosen.
  if (std::any_of(conditions.begin(), conditions.end(), reads_account)) query.push(kWithAccounts);
  query.push(" WHERE su.provider_id = ")
      .push_bind(provider_id)
      .push("::uuid AND su.deleted_at IS NULL");
  for (const auto& condition : conditions) push_condition(query, condition);
  return query;
}

}  // namespace

Result<ScimUserRow> insert_scim_user(Executor& tx, const NewScimUser& user) {
  auto rows = tx.exec(kInsertScimUser, user.user_id, user.provider_id, user.external_id,
                      user.user_name, user.display_name, user.adopted, user.active);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty())
    return fail(ServiceError::database(DatabaseFailure{.message = "INSERT returned no row"}));
  return decoding([&] { return decode_scim_user_row((*rows)[0]); });
}

// Reads the flag `disabled_by_admin` beside the decoded user, from the same locked row, so the two
// cannot disagree.
Result<LockedUserRow> lock_user_for_update(Executor& tx, const Uuid& user_id) {
  auto row = one_row(tx.exec(kLockUserForUpdate, user_id), user_id);
  if (!row) return fail(std::move(row.error()));
  return decoded([&] {
    return LockedUserRow{.user = decode_user(*row),
                         .disabled_by_admin = (*row)["disabled_by_admin"].as<bool>()};
  });
}

Result<std::optional<ScimUserJoinedRow>> lock_scim_user_account(Executor& tx,
                                                                const Uuid& provider_id,
                                                                const Uuid& user_id) {
  // Locking comes before reading. If another transaction holds the link, this waits for it, and at
  // the READ COMMITTED level the second statement then sees what that transaction committed. An
  // empty result means the provider has no live link for the user.
  auto locked = tx.exec(kLockLiveLink, provider_id, user_id);
  if (!locked) return fail(std::move(locked.error()));
  if (locked->empty()) return std::optional<ScimUserJoinedRow>();
  auto rows = tx.exec(kJoinedLiveLink, provider_id, user_id);
  if (!rows) return fail(std::move(rows.error()));
  return decoding([&] {
    if (rows->empty()) return std::optional<ScimUserJoinedRow>();
    return std::optional<ScimUserJoinedRow>(decode_joined((*rows)[0]));
  });
}

// Succeeds even when no row matched, unlike soft_delete_scim_user, so a missing link goes
// unreported here.
Result<void> update_scim_user_values(Executor& tx, const ScimUserValuesUpdate& values) {
  auto rows = tx.exec(kUpdateScimUserValues, values.user_id, values.external_id,
                      values.user_name, values.display_name, values.active);
  if (!rows) return fail(std::move(rows.error()));
  return {};
}

Result<void> soft_delete_scim_user(Executor& tx, const Uuid& user_id, Timestamp at) {
  auto rows = tx.exec(kSoftDeleteScimUser, user_id, at);
  if (!rows) return fail(std::move(rows.error()));
  // No changed row means the user has no link or that it was deleted before; both are answered as
  // not found.
  if (rows->affected_rows() == 0) return fail(ServiceError::not_found(user_id));
  return {};
}

// Returns the id of every group the user was removed from, so the caller knows which groups
// changed. A user without memberships gives an empty list, not an error.
Result<std::vector<Uuid>> remove_user_group_memberships(Executor& tx, const Uuid& user_id) {
  auto rows = tx.exec(kRemoveMemberships, user_id);
  if (!rows) return fail(std::move(rows.error()));
  return decoding([&] {
    std::vector<Uuid> groups;
    groups.reserve(rows->size());
    for (const auto& row : *rows) groups.push_back(read_uuid(row["group_id"]));
    return groups;
  });
}

// Pass the user's own id when changing an account, so its current e-mail does not count as taken,
// and no id when creating one.
Result<bool> email_taken_by_other_user(Executor& executor, std::string_view email,
                                       const std::optional<Uuid>& user_id) {
  auto rows = executor.exec(kEmailTakenByOther, email, user_id);
  if (!rows) return fail(std::move(rows.error()));
  return decoding([&] {
    if (rows->empty()) throw std::runtime_error("EXISTS returned no row");
    return (*rows)[0]["exists"].as<bool>();
  });
}

Result<bool> lock_recent_blocked_deactivation(Executor& tx, std::string_view activity_type,
                                              const Uuid& user_id) {
  // The id is used as text in the lock key and in the comparison with `entity_id`.
  const std::string id = user_id.to_string();
  // Takes the lock before looking. Otherwise two simultaneous refusals for one user could both
  // find no recent entry and both record one. The caller must write its entry in this same
  // transaction, because the lock is released when it ends. The key joins type and id with a
  // colon, so different users or types normally do not wait for each other.
  if (auto locked = tx.exec(kLockBlockedDeactivation, std::string(activity_type) + ":" + id);
      !locked) {
    return fail(std::move(locked.error()));
  }
  auto rows = tx.exec(kRecentActivityExists, activity_type, id);
  if (!rows) return fail(std::move(rows.error()));
  return decoding([&] {
    if (rows->empty()) throw std::runtime_error("EXISTS returned no row");
    return (*rows)[0]["exists"].as<bool>();
  });
}

Result<ScimUserPage> list_scim_user_page(Executor& executor, const Uuid& provider_id,
                                         const std::vector<UserFilterCondition>& conditions,
                                         std::int64_t offset, std::int64_t limit) {
  // Negative offsets and limits are raised to 0, as PostgreSQL rejects them. A limit of 0 returns
  // no rows but still the total.
  const std::int64_t skipped = std::max<std::int64_t>(offset, 0);
  const std::int64_t size = std::max<std::int64_t>(limit, 0);
  auto page = filtered(kPageSelect, provider_id, conditions);
  // The user id breaks ties between links created at the same instant; without it a row could show
  // up on two pages or on none.
  page.push(" ORDER BY su.created_at, su.user_id OFFSET ")
      .push_bind(skipped)
      .push(" LIMIT ")
      .push_bind(size)
      .push(kPageJoin);
  auto rows = executor.exec_bound(page.sql, page.params);
  if (!rows) return fail(std::move(rows.error()));
  const auto found = static_cast<std::int64_t>(rows->size());
  // A page cut short by the end of the list says the total itself (the last page of a large
  // provider, which its client reads last, is then one scan instead of two); otherwise it is
  // counted.
  std::optional<std::int64_t> known;
  // With offset 100 and limit 50, 20 rows found mean a total of 120. A full page of 50 may have
  // more behind it, and an empty page at offset 100 shows only that the total is at most 100, so
  // both are counted. An empty first page with a limit above 0 does prove a total of 0.
  if (found < size && (found > 0 || skipped == 0)) known = skipped + found;
  Result<pqxx::result> total;
  if (!known) {
    // Built from the same provider and conditions as the page, so that both select the same set of
    // links.
    auto count = filtered(kPageCount, provider_id, conditions);
    total = executor.exec_bound(count.sql, count.params);
    if (!total) return fail(std::move(total.error()));
  }
  return decoding([&] {
    ScimUserPage result;
    // `total` holds a query result only when the count ran, so it must not be read when `known` is
    // set.
    result.total = known ? *known : (*total)[0][0].as<std::int64_t>();
    result.rows.reserve(rows->size());
    for (const auto& row : *rows) result.rows.push_back(decode_joined(row));
    return result;
  });
}

Result<std::vector<ScimUserGroupRow>> load_scim_user_groups(Executor& executor,
                                                            const Uuid& provider_id,
                                                            const std::vector<Uuid>& user_ids) {
  // An empty list of users matches nothing. Users without groups have no row in the answer, so the
  // caller has to treat absence as no groups.
  auto rows = executor.exec(kUserGroups, provider_id, user_ids);
  if (!rows) return fail(std::move(rows.error()));
  return decoding([&] {
    std::vector<ScimUserGroupRow> groups;
    groups.reserve(rows->size());
    for (const auto& row : *rows) {
      groups.push_back(ScimUserGroupRow{.user_id = read_uuid(row["user_id"]),
                                        .group_id = read_uuid(row["group_id"]),
                                        .display_name = read_text(row["display_name"])});
    }
    return groups;
  });
}

}  // namespace quorvel::db
