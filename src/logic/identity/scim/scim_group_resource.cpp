/*
 * Reads a provider's groups with their members and turns them into SCIM Group JSON. A listing runs
 * the page query, cuts the page to a member budget, and only then loads the members of the rows
 * that are left, so a dropped group costs no member reads. A single group takes the same path as a
 * listing of one row filtered by id. Filter tokens become database conditions through a table of
 * attribute spellings and integer codes. Database failures come back as SCIM errors, and the JSON
 * is built from values already read, without the database.
 */
#include "logic/identity/scim/scim_group_resource.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "database/identity/scim/scim_group_query.hpp"

namespace quorvel::logic {
namespace {

using GroupAttribute = db::GroupFilterAttribute;

// Members are read this many at a time: a page of ordinary groups in one statement, a group of
// a hundred thousand members without a database result of them all.
constexpr std::int64_t kMemberBatch = 10'000;
// What a group's member list is sized for ahead, whatever count the page reported.
constexpr std::int64_t kMembersReserved = 1'000'000;

// The integers that the filter parser hands back with each condition; group_attribute_of turns
// them into the database's attributes, so a new code needs a case there as well.
enum GroupFilterCode : int { kGroupName, kGroupExternalId, kGroupId, kGroupMember };

// The three member spellings share one code, so whichever a client writes ends in the same
// database condition. The table is built on the first call and shared afterwards.
const std::vector<FilterAttribute>& group_filter_attributes() {
  static const std::vector<FilterAttribute> attributes = {
      {"displayname", kGroupName, false},     {"externalid", kGroupExternalId, false},
      {"id", kGroupId, false},                {"members", kGroupMember, false},
      {"members.value", kGroupMember, false}, {"members[value", kGroupMember, true},
  };
  return attributes;
}

// The default branch serves kGroupName, but it also catches a code without a case of its own,
// which would then filter by display name without an error.
GroupAttribute group_attribute_of(int code) {
  switch (code) {
    case kGroupExternalId:
      return GroupAttribute::ExternalId;
    case kGroupId:
      return GroupAttribute::Id;
    case kGroupMember:
      return GroupAttribute::Member;
    default:
      return GroupAttribute::DisplayName;
  }
}

}  // namespace

// Whole seconds: a client comparing times must not see a change the second did not make.
std::string scim_group_meta_time(Timestamp at) {
  // Floor goes back to the start of the second, also for times before 1970: 10:00:05.900 is shown
  // as 10:00:05, never as 10:00:06.
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(at), Rfc3339Style::Z);
}

json::Json build_scim_group_resource(const GroupWithMembers& group, std::string_view base_url,
                                     const ScimListQuery* projection) {
  // Trimmed once here because each link below adds its own slash: a base ending in "/scim/" gives
  // "/scim/Groups/<id>" and not "/scim//Groups/<id>".
  const std::string base(text::trim_trailing_slashes(base_url));
  const std::string id = group.id.to_string();
  json::Json members = json::Json::array();
  for (const auto& member : group.members) {
    const std::string user_id = member.user_id.to_string();
    members.push_back({{"$ref", base + "/Users/" + user_id},
                       {"display", member.user_name},
                       {"value", user_id}});
  }
  json::Json resource = {
      {"displayName", group.display_name},
      {"id", id},
      {"members", std::move(members)},
      {"meta",
       {{"created", scim_group_meta_time(group.created_at)},
        {"lastModified", scim_group_meta_time(group.updated_at)},
        {"location", base + "/Groups/" + id},
        {"resourceType", "Group"}}},
      {"schemas", json::Json::array({kScimGroupSchema})},
  };
  // A group without an external id has no "externalId" key at all, rather than a null one.
  if (group.external_id) resource["externalId"] = *group.external_id;
  // Runs last so that the optional externalId is subject to the requested attributes too; a null
  // projection leaves the resource whole.
  if (projection) keep_requested_attributes(resource, *projection);
  return resource;
}

ScimResult<std::vector<db::GroupFilterCondition>> parse_group_filter(
    const std::vector<FilterToken>& tokens) {
  auto parsed = parse_filter_conditions(tokens, group_filter_attributes());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::vector<db::GroupFilterCondition> conditions;
  conditions.reserve(parsed->size());
  // The conditions keep the order in which the parser returned them; the values are moved out, so
  // `parsed` is spent afterwards.
  for (auto& condition : *parsed) {
    conditions.push_back({group_attribute_of(condition.code), std::move(condition.value)});
  }
  return conditions;
}

ScimResult<std::vector<GroupWithMembers>> attach_scim_group_members(
    db::Executor& executor, const std::vector<db::ScimGroupSummaryRow>& rows, bool with_members) {
  std::vector<GroupWithMembers> groups;
  groups.reserve(rows.size());
  for (const auto& row : rows) {
    groups.push_back({row.group.id, row.group.display_name, row.group.external_id,
                      row.group.created_at, row.group.updated_at, {}});
  }
  // An empty page stops here as well, so the member query is not sent with an empty id list.
  if (!with_members || groups.empty()) return groups;
  std::vector<Uuid> ids;
  ids.reserve(groups.size());
  // From a group's id to its index in `groups`. One batch can hold members of several groups, and
  // each member finds its group here. The same index is used for `rows` below, which works because
  // the groups were pushed in row order.
  std::unordered_map<Uuid, std::size_t> at;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    ids.push_back(groups[i].id);
    at.emplace(groups[i].id, i);
    // The count was taken by the page's statement; the members read may differ a little.
    groups[i].members.reserve(static_cast<std::size_t>(std::max<std::int64_t>(
        0, std::min<std::int64_t>(rows[i].member_count, kMembersReserved))));
  }
  // Where the next batch resumes: none for the first, then the group and user of the last row
  // read. A group larger than a batch therefore simply continues in the next one, its members
  // appended in the order read.
  std::optional<db::ScimGroupMemberPosition> after;
  while (true) {
    auto batch =
        scim_mapped(db::fetch_scim_group_member_batch(executor, ids, after, kMemberBatch));
    if (!batch) return std::unexpected(std::move(batch.error()));
    for (auto& member : *batch) {
      if (auto found = at.find(member.group_id); found != at.end()) {
        groups[found->second].members.push_back({member.user_id, std::move(member.user_name)});
      }
    }
    // A batch that is not full is the last. With 25,000 members the reads give 10,000, 10,000 and
    // 5,000; with exactly 20,000 a third, empty read ends the loop. Leaving here also keeps back()
    // below from being called on an empty batch.
    if (static_cast<std::int64_t>(batch->size()) < kMemberBatch) break;
    after = db::ScimGroupMemberPosition{batch->back().group_id, batch->back().user_id};
  }
  return groups;
}

ScimResult<ScimGroupListing> list_scim_groups(db::Executor& executor, const Uuid& provider_id,
                                              const std::vector<db::GroupFilterCondition>& conditions,
                                              std::int64_t offset, std::int64_t limit,
                                              bool with_members, std::int64_t member_budget) {
  auto page = scim_mapped(db::query_scim_groups(executor, provider_id, conditions, offset, limit));
  if (!page) return std::unexpected(std::move(page.error()));
  if (with_members) {
    // A page may end early, as a list may (its itemsPerPage says so), but never before its
    // first group.
    std::int64_t members = 0;
    // Counts the leading rows to keep. With a budget of 100,000 and groups of 60,000, 30,000 and
    // 20,000 members the sums are 60,000, 90,000 and 110,000, so two are kept. A first group of
    // 250,000 is kept alone, since the budget is not tested at index 0.
    std::size_t kept = 0;
    for (; kept < page->rows.size(); ++kept) {
      members += page->rows[kept].member_count;
      if (kept > 0 && members > member_budget) break;
    }
    page->rows.resize(kept);
  }
  auto groups = attach_scim_group_members(executor, page->rows, with_members);
  if (!groups) return std::unexpected(std::move(groups.error()));
  // The total is passed on as the query gave it, not lowered for groups cut from the page, so a
  // client can tell that more remain.
  return ScimGroupListing{.total = page->total, .groups = std::move(*groups)};
}

// Asks the listing for one row at offset 0 with the id as the condition. The provider id goes
// along, so a group of another provider looks the same as a missing one. The member budget cannot
// drop the group, because a page's first row always stays.
ScimResult<std::optional<GroupWithMembers>> read_scim_group(db::Executor& executor,
                                                            const Uuid& provider_id,
                                                            const Uuid& group_id,
                                                            bool with_members) {
  auto listing = list_scim_groups(
      executor, provider_id,
      {db::GroupFilterCondition{db::GroupFilterAttribute::Id, group_id.to_string()}}, 0, 1,
      with_members);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // A missing group is a successful empty answer, not an error; what to reply is left to the
  // caller.
  if (listing->groups.empty()) return std::optional<GroupWithMembers>();
  return std::optional<GroupWithMembers>(std::move(listing->groups.front()));
}

}  // namespace quorvel::logic
