/*
 * Answers filtered and paged reads of SCIM groups, and separate reads of the members of given
 * groups. The same conditions are appended to the page statement and, where one is needed, to the
 * count, so both apply the same filter. The conditions refer to the group table as g, so a
 * statement head they are appended to must use that alias. Groups are ordered by creation time and
 * id, members by group and user id, which gives pages and batches definite boundaries.
 */
#include "database/identity/scim/scim_group_query.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/identity/scim/scim_group.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kGroupCount = "SELECT COUNT(*) FROM scim_groups g WHERE g.provider_id = ";

// The member counts are taken of the page's rows alone: counted in the same select as the
// order, they would be counted for every row skipped by the offset too, which makes a page
// deep in a large provider's list many times slower than its first.
constexpr std::string_view kGroupPageHead =
    "SELECT p.id, p.provider_id, p.display_name, p.external_id, p.created_at, p.updated_at, "
    "(SELECT COUNT(*) FROM scim_group_members mc WHERE mc.group_id = p.id) AS member_count "
    "FROM (SELECT g.id, g.provider_id, g.display_name, g.external_id, g.created_at, "
    "g.updated_at FROM scim_groups g WHERE g.provider_id = ";
// Closes the inner select and sorts again, because SQL does not promise that an outer SELECT keeps
// the order of its subquery.
constexpr std::string_view kGroupPageTail = ") p ORDER BY p.created_at, p.id";

// The LEFT JOIN keeps members that have no scim_users row, and COALESCE gives them an empty name,
// because decode_member reads user_name as a text that is not NULL.
constexpr std::string_view kGroupMembers = R"(
  SELECT m.group_id, m.user_id, COALESCE(s.user_name, '') AS user_name
  FROM scim_group_members m
  LEFT JOIN scim_users s ON s.user_id = m.user_id
  WHERE m.group_id = ANY($1::uuid[])
  ORDER BY m.group_id, m.user_id)";

constexpr std::string_view kGroupMemberBatch = R"(
  SELECT m.group_id, m.user_id, COALESCE(s.user_name, '') AS user_name
  FROM scim_group_members m
  LEFT JOIN scim_users s ON s.user_id = m.user_id
  WHERE m.group_id = ANY($1::uuid[])
  ORDER BY m.group_id, m.user_id
  LIMIT $2)";

// The pair comparison goes by group first and by user only within the same group, matching the
// ORDER BY. After (group 1, user 5) come user 6 of group 1 and then user 2 of group 2, although 2
// is less than 5. Comparing the two columns separately would lose that last row.
constexpr std::string_view kGroupMemberBatchAfter = R"(
  SELECT m.group_id, m.user_id, COALESCE(s.user_name, '') AS user_name
  FROM scim_group_members m
  LEFT JOIN scim_users s ON s.user_id = m.user_id
  WHERE m.group_id = ANY($1::uuid[]) AND (m.group_id, m.user_id) > ($2::uuid, $3::uuid)
  ORDER BY m.group_id, m.user_id
  LIMIT $4)";

ScimGroupMemberRow decode_member(const pqxx::row& row) {
  return ScimGroupMemberRow{.group_id = read_uuid(row["group_id"]),
                            .user_id = read_uuid(row["user_id"]),
                            .user_name = read_text(row["user_name"])};
}

// Each condition brings its own leading AND, so all of them must hold, and an empty list leaves
// the provider as the sole restriction. The head must therefore end just before the provider
// value.
QueryBuilder group_query_filtered(std::string_view head, const Uuid& provider_id,
                                  const std::vector<GroupFilterCondition>& conditions) {
  QueryBuilder statement;
  statement.push(head).push_bind(provider_id).push("::uuid");
  for (const auto& condition : conditions) push_group_filter_condition(statement, condition);
  return statement;
}

}  // namespace

// The value enters the statement only as a bound parameter; the SQL text comes from the literals
// below. A new attribute needs its own case, since one that matches none appends nothing and would
// not narrow the result.
void push_group_filter_condition(QueryBuilder& statement, const GroupFilterCondition& condition) {
  using Attribute = GroupFilterAttribute;
  switch (condition.attribute) {
    case Attribute::DisplayName:
    case Attribute::ExternalId:
      // A filter literal may spell a NUL ("\u0000"), which no stored text holds and PostgreSQL
      // refuses to receive: such a value matches nothing rather than failing the request.
      if (condition.value.find('\0') != std::string::npos) {
        statement.push(" AND FALSE");
      } else if (condition.attribute == Attribute::DisplayName) {
        statement.push(" AND g.display_name = ").push_bind(condition.value);
      } else {
        statement.push(" AND g.external_id = ").push_bind(condition.value);
      }
      return;
    case Attribute::Id:
    case Attribute::Member: {
      const auto id = Uuid::parse(condition.value);
      if (!id) {
        // Keeps the statement valid, so a malformed id gives an empty page and a total of 0
        // instead of a failed query.
        statement.push(" AND FALSE");
      } else if (condition.attribute == Attribute::Id) {
        statement.push(" AND g.id = ").push_bind(*id).push("::uuid");
      } else {
        // EXISTS tests membership without joining, so a group stays one row in both the page and
        // the count.
        statement
            .push(" AND EXISTS (SELECT 1 FROM scim_group_members m WHERE m.group_id = g.id AND "
                  "m.user_id = ")
            .push_bind(*id)
            .push("::uuid)");
      }
      return;
    }
  }
}

Result<ScimGroupPage> query_scim_groups(Executor& executor, const Uuid& provider_id,
                                        const std::vector<GroupFilterCondition>& conditions,
                                        std::int64_t offset, std::int64_t limit) {
  // PostgreSQL rejects a negative OFFSET or LIMIT, so both are raised to 0 first. A limit of 0
  // gives no rows but still the total, through the count below.
  const std::int64_t skipped = std::max<std::int64_t>(offset, 0);
  const std::int64_t size = std::max<std::int64_t>(limit, 0);
  auto page = group_query_filtered(kGroupPageHead, provider_id, conditions);
  page.push(" ORDER BY g.created_at, g.id OFFSET ")
      .push_bind(skipped)
      .push(" LIMIT ")
      .push_bind(size)
      .push(kGroupPageTail);
  auto rows = fetch_scim_group_rows(executor, page);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A page cut short by the end of the list says the total itself.
  const auto found = static_cast<std::int64_t>(rows->size());
  // With 20 skipped, a size of 10 and 4 rows found, the total is 24. A full page of 10 may have
  // more behind it, and an empty page after 20 skipped only shows that the list ended earlier, so
  // both need the count. An empty page with nothing skipped means a total of 0.
  if (found < size && (found > 0 || skipped == 0)) {
    return ScimGroupPage{.total = skipped + found, .rows = std::move(*rows)};
  }
  // This is a second statement: under read committed isolation, a group added or removed between
  // the two can make the total differ from what the page saw.
  const auto count = group_query_filtered(kGroupCount, provider_id, conditions);
  auto total = one_row(executor.exec_bound(count.sql, count.params));
  if (!total) return std::unexpected(std::move(total.error()));
  return decoded([&] {
    return ScimGroupPage{.total = (*total)[0].as<std::int64_t>(), .rows = std::move(*rows)};
  });
}

Result<std::vector<ScimGroupMemberRow>> fetch_scim_group_members(
    Executor& executor, const std::vector<Uuid>& group_ids) {
  if (group_ids.empty()) return std::vector<ScimGroupMemberRow>();
  return row_results::all<ScimGroupMemberRow>(executor.exec(kGroupMembers, group_ids),
                                              decode_member);
}

Result<std::vector<ScimGroupMemberRow>> fetch_scim_group_member_batch(
    Executor& executor, const std::vector<Uuid>& group_ids,
    const std::optional<ScimGroupMemberPosition>& after, std::int64_t limit) {
  if (group_ids.empty()) return std::vector<ScimGroupMemberRow>();
  const std::int64_t size = std::max<std::int64_t>(limit, 0);
  // The ids of a batch's last row serve as the position for the next batch; without a position,
  // reading starts at the first member.
  return row_results::all<ScimGroupMemberRow>(
      after ? executor.exec(kGroupMemberBatchAfter, group_ids, after->group_id, after->user_id,
                            size)
            : executor.exec(kGroupMemberBatch, group_ids, size),
      decode_member);
}

}  // namespace quorvel::db
