/*
 * Turns a stored user into the JSON answered to clients, in stages. user_to_response copies the
 * row and formats its times, build_user_responses adds what the role, team, identity and SCIM
 * repositories know, and serialize_user_response writes the result. The stages share the
 * UserResponse value, and a view serialized without the middle one shows those added fields as
 * they were. user_response_with_teams runs the first two stages for one user and attaches the
 * teams in between.
 */
#include "logic/identity/user_view.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/time.hpp"
#include "database/identity/role.hpp"
#include "database/identity/scim_user.hpp"
#include "database/identity/user.hpp"
#include "database/identity/user_identity.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

std::string rfc3339(Timestamp at) { return format_rfc3339(at, Rfc3339Style::PlusZero); }

// An absent time stays absent, so a user who never signed in gets null in the JSON and not an
// invented date.
std::optional<std::string> rfc3339(const std::optional<Timestamp>& at) {
  if (!at) return std::nullopt;
  return rfc3339(*at);
}

using json::or_null;

}  // namespace

// Fields not listed here, such as the teams, the SCIM link and the identities, keep their defaults
// until a later step fills them. Any stored source other than "sso" is reported as "local", so
// clients see just these two values.
UserResponse user_to_response(const User& user) {
  return UserResponse{
      .id = user.id.to_string(),
      .username = user.username,
      .first_name = user.first_name,
      .last_name = user.last_name,
      .email = user.email,
      .mobile_number = user.mobile_number,
      .is_admin = user.is_admin,
      .created_at = rfc3339(user.created_at),
      .updated_at = rfc3339(user.updated_at),
      .last_login = rfc3339(user.last_login),
      .is_temporary_password = user.is_temporary_password,
      .auth_source = user.auth_source == "sso" ? "sso" : "local",
      .enabled = user.enabled,
  };
}

Result<void> build_user_responses(std::vector<UserResponse>& views,
                                  const std::shared_ptr<db::Pool>& pool) {
  // An empty list needs no lookups and returns before the repositories are used.
  if (views.empty()) return {};

  // `view_ids` runs parallel to `views`, while `ids` holds just the parsed ones for the queries.
  // Three views with an unreadable second id give three entries in `view_ids`, the middle one
  // empty, and two in `ids`.
  std::vector<std::optional<Uuid>> view_ids;
  std::vector<Uuid> ids;
  view_ids.reserve(views.size());
  for (const auto& view : views) {
    auto id = Uuid::parse(view.id);
    view_ids.push_back(id ? std::optional<Uuid>(*id) : std::nullopt);
    if (id) ids.push_back(*id);
  }

  // Every query runs before any view changes, so a failure leaves the list as it was.
  const db::UserRepository users(pool);
  // Each lookup takes the whole id list, so a page of 50 users makes the same six repository calls
  // as a single user.
  auto sso_roles = db::RoleRepository(pool).sso_role_ids_of_users(ids);
  if (!sso_roles) return fail(std::move(sso_roles.error()));
  auto sso_teams = users.sso_team_ids_of_users(ids);
  if (!sso_teams) return fail(std::move(sso_teams.error()));
  auto admin_sources = users.admin_sources_of_users(ids);
  if (!admin_sources) return fail(std::move(admin_sources.error()));
  auto identities = db::UserIdentityRepository(pool).identities_of_users(ids);
  if (!identities) return fail(std::move(identities.error()));
  auto disabled = users.disabled_by_admin_of_users(ids);
  if (!disabled) return fail(std::move(disabled.error()));
  auto scim_links = db::ScimUserRepository(pool).list_scim_links(ids);
  if (!scim_links) return fail(std::move(scim_links.error()));

  for (std::size_t i = 0; i < views.size(); ++i) {
    // A view whose id did not parse is skipped whole: it keeps its earlier values and does not
    // fail the others.
    if (!view_ids[i]) continue;
    const Uuid& id = *view_ids[i];
    UserResponse& view = views[i];

    // Each added field is reset before it is filled, so running this twice on a view neither keeps
    // stale values nor doubles the lists. The source is looked up only for administrators; for
    // anyone else it stays absent even if the query returned one.
    view.admin_source = std::nullopt;
    if (view.is_admin) {
      for (const auto& source : *admin_sources) {
        if (source.user_id == id) {
          view.admin_source = source.admin_source;
          break;
        }
      }
    }

    view.sso_managed_role_ids.clear();
    // The results are scanned in full for every view, so the work grows with views times rows;
    // that matters if this is used for long lists.
    for (const auto& assignment : *sso_roles) {
      if (assignment.user_id == id)
        view.sso_managed_role_ids.push_back(assignment.role_id.to_string());
    }
    view.sso_managed_team_ids.clear();
    for (const auto& assignment : *sso_teams) {
      if (assignment.user_id == id)
        view.sso_managed_team_ids.push_back(assignment.team_id.to_string());
    }

    view.scim_managed = false;
    view.scim_provider_slug = std::nullopt;
    view.scim_active = std::nullopt;
    // The first link found for the user wins. Without one, the reset above stands: not managed,
    // with no slug and no active state.
    for (const auto& link : *scim_links) {
      if (link.user_id == id) {
        view.scim_managed = true;
        view.scim_provider_slug = link.provider_slug;
        view.scim_active = link.active;
        break;
      }
    }

    view.disabled_by_admin = false;
    for (const auto& disabled_id : *disabled) {
      if (disabled_id == id) view.disabled_by_admin = true;
    }

    view.identities.clear();
    for (const auto& identity : *identities) {
      if (identity.user_id != id) continue;
      view.identities.push_back({.provider_slug = identity.provider_slug,
                                 .subject = identity.subject,
                                 .email = identity.email,
                                 .last_login = rfc3339(identity.last_login)});
    }
  }
  return {};
}

// Reuses the list version with one element. The view is moved back before the result is returned,
// on failure too; otherwise the caller would be left with a moved-from view.
Result<void> build_user_response(UserResponse& view, const std::shared_ptr<db::Pool>& pool) {
  std::vector<UserResponse> views;
  views.push_back(std::move(view));
  auto built = build_user_responses(views, pool);
  view = std::move(views.front());
  return built;
}

nlohmann::ordered_json serialize_team_summary(const TeamResponse& team) {
  nlohmann::ordered_json json;
  json["id"] = team.id;
  json["name"] = team.name;
  json["description"] = or_null(team.description);
  return json;
}

nlohmann::ordered_json serialize_team_list(const std::vector<TeamResponse>& teams) {
  // Created as an array explicitly, because a default-constructed json value is null and a user
  // without teams would then get null instead of [].
  auto json = nlohmann::ordered_json::array();
  for (const auto& team : teams) json.push_back(serialize_team_summary(team));
  return json;
}

nlohmann::ordered_json serialize_identity_list(
    const std::vector<UserIdentityResponse>& identities) {
  auto json = nlohmann::ordered_json::array();
  for (const auto& identity : identities) {
    nlohmann::ordered_json entry;
    entry["providerSlug"] = identity.provider_slug;
    entry["subject"] = identity.subject;
    entry["email"] = or_null(identity.email);
    entry["lastLogin"] = or_null(identity.last_login);
    json.push_back(std::move(entry));
  }
  return json;
}

// The ordered json type keeps the keys in the order they are assigned here. Absent optionals are
// written as null, so the set of keys is the same for every user.
nlohmann::ordered_json serialize_user_response(const UserResponse& view) {
  nlohmann::ordered_json json;
  json["id"] = view.id;
  json["username"] = view.username;
  json["firstName"] = view.first_name;
  json["lastName"] = view.last_name;
  json["email"] = view.email;
  json["mobileNumber"] = or_null(view.mobile_number);
  json["isAdmin"] = view.is_admin;
  json["adminSource"] = or_null(view.admin_source);
  json["createdAt"] = view.created_at;
  json["updatedAt"] = view.updated_at;
  json["lastLogin"] = or_null(view.last_login);
  json["isTemporaryPassword"] = view.is_temporary_password;
  // Null means that no teams were attached to the view, while an empty array means that the user
  // has none.
  json["teamIds"] = or_null(view.team_ids);
  // The explicit json null gives both branches of the conditional the same type.
  json["teams"] = view.teams ? serialize_team_list(*view.teams) : nlohmann::ordered_json(nullptr);
  json["authSource"] = view.auth_source;
  json["ssoManagedRoleIds"] = view.sso_managed_role_ids;
  json["ssoManagedTeamIds"] = view.sso_managed_team_ids;
  json["identities"] = serialize_identity_list(view.identities);
  json["scimManaged"] = view.scim_managed;
  json["scimProviderSlug"] = or_null(view.scim_provider_slug);
  json["enabled"] = view.enabled;
  json["disabledByAdmin"] = view.disabled_by_admin;
  json["scimActive"] = or_null(view.scim_active);
  return json;
}

Result<UserResponse> user_response_with_teams(const UserLogic& users, const User& user,
                                              const std::shared_ptr<db::Pool>& pool) {
  auto teams = users.get_user_teams(user.id.to_string());
  if (!teams) return fail(std::move(teams.error()));
  auto view = user_to_response(user);
  std::vector<std::string> team_ids;
  team_ids.reserve(teams->size());
  // The ids are copied out before the list itself is moved into the view below; the other way
  // round, this loop would read a moved-from list.
  for (const auto& team : *teams) team_ids.push_back(team.id);
  view.team_ids = std::move(team_ids);
  view.teams = std::move(*teams);
  // A failed lookup fails the whole call, so the caller does not get a view whose SSO and SCIM
  // fields are only defaults.
  if (auto completed = build_user_response(view, pool); !completed) {
    return fail(std::move(completed.error()));
  }
  return view;
}

}  // namespace quorvel::logic
