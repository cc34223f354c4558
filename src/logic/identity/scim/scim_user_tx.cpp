/*
 * Carries out a SCIM provider's create, replace, patch and delete of a user as chains of steps on
 * one open transaction, where an error is handed up through ScimResult. A create validates the
 * body, then brings back a deleted link, adopts an account with the same e-mail, or inserts a new
 * account. An update locks the stored user, works out the wanted values, classifies the difference
 * and writes nothing, the deactivation alone, or the whole change. The link keeps the provider's
 * active as sent, while the account's enabled also depends on disabled_by_admin. The record of a
 * blocked deactivation uses its own transaction.
 */
#include "logic/identity/scim/scim_user_tx.hpp"

#include <exception>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "database/identity/scim/scim_user_lookup.hpp"
#include "database/identity/scim/scim_user_store.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/identity/user_identity.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/scim/scim_user_resource.hpp"
#include "logic/identity/sso/scim_group_tx.hpp"
#include "logic/identity/user_tx.hpp"

namespace quorvel::logic {
namespace {

// The limit is inclusive and counted with text::char_count: 255 characters pass, 256 are refused.
// It holds for the e-mail and the userName alike.
constexpr std::size_t kMostScimChars = 255;
// Serves both as the type of the written record and as the key of the search for a recent one, so
// the two must stay the same or the limit on repeated records stops working.
constexpr std::string_view kBlockedDeactivation = "scim_deactivation_blocked";

// Also used for a userName that is too long. The invalidValue type matters: is_profile_refusal
// recognises it, which lets a deactivation go through without the refused profile.
ScimError email_refusal(std::string detail) {
  return ScimError::bad_request(scim_type::kInvalidValue, std::move(detail));
}

// No chosen e-mail gives nullopt, which differs from any present address, so gaining or losing the
// e-mail counts as a change while a change of letter case does not.
std::optional<std::string> lowered_email(const ScimUserValues& values) {
  const ScimEmail* email = chosen_email(values);
  if (!email) return std::nullopt;
  return text::unicode_lower(email->value);
}

// What two sets of values are compared by: the names as they would be derived for the account and
// the e-mail in lower case, not the raw input. A field added here takes part in
// classify_scim_change through the defaulted equality, and changed_scim_attributes needs the
// matching test by hand.
struct ComparisonView {
  std::string user_name;
  std::optional<std::string> external_id;
  std::optional<std::string> display_name;
  PersonNames names;
  std::optional<std::string> email;
  bool active = true;
  bool operator==(const ComparisonView&) const = default;
};

// The values are given by position, so their order must follow the fields of ComparisonView;
// user_name, external_id and display_name are compared exactly, letter case included.
ComparisonView comparison_view(const ScimUserValues& values) {
  return {values.user_name, values.external_id,    values.display_name,
          derive_names_from_scim_values(values), lowered_email(values), values.active};
}

std::string slug_text(const ScimWrite& write) { return write.caller.provider_slug; }

// The account as a SCIM view before a re-link or adoption changes it.
ScimUserValues account_view(const db::LockedUserRow& locked, std::string user_name,
                            std::optional<std::string> external_id,
                            std::optional<std::string> display_name,
                            std::optional<std::string> email_type) {
  // The names, e-mail and active come from the locked account, not from the link, so a later
  // comparison shows what really changes on the account. The link's own fields are left to the
  // caller to supply.
  return ScimUserValues{
      .user_name = std::move(user_name),
      .external_id = std::move(external_id),
      .display_name = std::move(display_name),
      .given_name = locked.user.first_name,
      .family_name = locked.user.last_name,
      .emails = {ScimEmail{
          .value = locked.user.email, .type = std::move(email_type), .primary = true}},
      .active = locked.user.enabled,
  };
}

// The disabled_by_admin member is written only when true; its absence means that no
// administrator's block was in force.
json::Json change_metadata(const ScimUserValues& before, const ScimUserValues& after,
                           bool disabled_by_admin) {
  json::Json metadata = describe_scim_change(changed_scim_attributes(before, after));
  if (disabled_by_admin) metadata["disabled_by_admin"] = true;
  return metadata;
}

// The link's values from the body, under the caller's provider.
db::ScimRelink link_values(const ScimWrite& write, const Uuid& user_id,
                           const ScimUserValues& values, bool adopted) {
  // The active stored here is the provider's word even when an administrator has disabled the
  // account. The account's own state is worked out separately in take_over_account.
  return db::ScimRelink{.user_id = user_id,
                        .provider_id = write.caller.provider_id,
                        .external_id = values.external_id,
                        .user_name = values.user_name,
                        .display_name = values.display_name,
                        .adopted = adopted,
                        .active = values.active};
}

// The body applied to an existing account, enabled as the provider says unless an
// administrator disabled it, and its activity with what changed against `before`.
ScimResult<void> take_over_account(const ScimWrite& write, const db::LockedUserRow& locked,
                                   const ScimUserValues& values, const ScimUserValues& before,
                                   std::string_view activity_type, std::string description) {
  // With active true and disabled_by_admin true this is false: the link says active, the account
  // stays disabled. With active false it is false whatever the administrator did.
  const bool target_enabled = values.active && !locked.disabled_by_admin;
  // Only a failure matters here. The answer whether anything was written is dropped, so a re-link
  // or adoption is recorded even if the account already matched.
  if (auto applied = apply_scim_profile(write.tx, locked, values, target_enabled); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // The record compares account state with account state, so active is replaced by what was really
  // applied. For an account disabled by an administrator and a body with active true, both sides
  // are false and "active" is not listed as changed.
  ScimUserValues after = values;
  after.active = target_enabled;
  return record_scim_activity(write, activity_type, locked.user.id, std::move(description),
                              change_metadata(before, after, locked.disabled_by_admin));
}

// Brings a deleted link back to life for the account it already points at. The link is rewritten
// first, then the account is locked and given the body's values; the link's earlier adopted flag
// is carried over rather than set anew.
ScimResult<ScimCreated> relink_deleted(const ScimWrite& write, const ScimUserValues& values,
                                       const db::ScimUserRow& deleted) {
  const Uuid& id = deleted.user_id;
  if (auto relinked = scim_mapped(
          db::relink_scim_user(write.tx, link_values(write, id, values, deleted.adopted)));
      !relinked) {
    return std::unexpected(std::move(relinked.error()));
  }
  auto account = scim_mapped(db::fetch_user_in(write.tx, id));
  if (!account) return std::unexpected(std::move(account.error()));
  // The last administrator is guarded only when this write would really switch an enabled account
  // off. An account that is already disabled, or a body that is active, skips the guard.
  auto locked = lock_last_admins(write.tx, id, account->enabled && !values.active);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // The link has already been overwritten at this point, so its former names must come from the
  // copy read before the re-link.
  const ScimUserValues before =
      account_view(*locked, deleted.user_name, deleted.external_id, deleted.display_name, "work");
  // Only a real step from disabled to enabled counts. An active body for an account that an
  // administrator disabled, or that was enabled all along, is recorded as updated.
  const bool reactivated =
      values.active && !locked->disabled_by_admin && !locked->user.enabled;
  const std::string_view word = reactivated ? "reactivated" : "updated";
  if (auto done = take_over_account(
          write, *locked, values, before,
          reactivated ? "scim_user_reactivated" : "scim_user_updated",
          "SCIM provider '" + slug_text(write) + "' relinked and " + std::string(word) +
              " user '" + locked->user.username + "'");
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return ScimCreated{.user_id = id, .existing_account = true};
}

// Takes an existing account under the provider's care. The checks run once before the link is
// written and the adoptable test once more on the locked row; if that second test fails, the link
// written in between goes with the caller's rollback.
ScimResult<ScimCreated> adopt_account(const ScimWrite& write, const ScimUserValues& values,
                                      const db::User& account) {
  const Uuid& id = account.id;
  // The search is by account alone, without a provider, so a link held by another provider is
  // found too.
  auto link = scim_mapped(db::find_scim_user_by_user_id(write.tx, id));
  if (!link) return std::unexpected(std::move(link.error()));
  auto adoptable = is_adoptable_sso_user(write.tx, account, write.caller.provider_id);
  if (!adoptable) return std::unexpected(std::move(adoptable.error()));
  if (!*adoptable) return std::unexpected(email_not_managed_error());
  // A link that is still live bars the adoption, whichever provider holds it. Only an account with
  // no link or a deleted one goes on.
  if (*link && !(*link)->deleted_at) return std::unexpected(email_not_managed_error());
  // The last argument marks the link as adopted, in contrast to create_account, which passes
  // false.
  const auto link_of_body = link_values(write, id, values, true);
  // A deleted link moves over from whichever provider held it.
  ScimResult<void> linked = {};
  // An existing row is rewritten rather than joined by a second one; a new row is inserted only
  // when the account has no link.
  if (*link) {
    linked = scim_mapped(db::relink_scim_user(write.tx, link_of_body));
  } else if (auto inserted = scim_mapped(db::insert_scim_user(write.tx, link_of_body)); !inserted) {
    linked = std::unexpected(std::move(inserted.error()));
  }
  if (!linked) return std::unexpected(std::move(linked.error()));
  // No guard for the last administrator is asked for, even if the body is inactive, because
  // is_adoptable_sso_user turns administrators away before and after this lock.
  auto locked = lock_last_admins(write.tx, id, false);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Read again under the lock: the account may have changed since it was found by e-mail.
  auto still = is_adoptable_sso_user(write.tx, locked->user, write.caller.provider_id);
  if (!still) return std::unexpected(std::move(still.error()));
  if (!*still) return std::unexpected(email_not_managed_error());
  // The userName, externalId and displayName are taken from the body itself, so they never show up
  // as changed. The record can list only "name", "emails" and "active", the parts that belong to
  // the account.
  const ScimUserValues before = account_view(*locked, values.user_name, values.external_id,
                                             values.display_name, std::nullopt);
  if (auto done = take_over_account(write, *locked, values, before, "scim_user_adopted",
                                    "SCIM provider '" + slug_text(write) + "' took over user '" +
                                        locked->user.username + "'");
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return ScimCreated{.user_id = id, .existing_account = true};
}

// Inserts the account first, since the link needs its id, and then the link. The e-mail passed in
// is the one validate_chosen_email returned.
ScimResult<ScimCreated> create_account(const ScimWrite& write, const ScimUserValues& values,
                                       const std::string& email) {
  // The account's username is made from the userName and the e-mail and then made unique, so it
  // can differ from the userName, which the link keeps as sent.
  auto username =
      scim_mapped(unique_username_candidate(write.tx, username_base_from_email(values.user_name, email)));
  if (!username) return std::unexpected(std::move(username.error()));
  const PersonNames names = derive_names_from_scim_values(values);
  auto account = scim_mapped(db::insert_sso_user(
      write.tx, db::NewSsoUser{.username = *username,
                               .first_name = names.first_name,
                               .last_name = names.last_name,
                               .email = email,
                               .last_login = std::nullopt}));
  if (!account) return std::unexpected(std::move(account.error()));
  auto link = scim_mapped(
      db::insert_scim_user(write.tx, link_values(write, account->id, values, false)));
  if (!link) return std::unexpected(std::move(link.error()));
  // The insert is given no enabled state, so an inactive user is switched off in a second step.
  // Names and e-mail were just written from the same values, which leaves only the enabled state
  // to differ.
  if (!values.active) {
    const db::LockedUserRow fresh{.user = *account, .disabled_by_admin = false};
    if (auto applied = apply_scim_profile(write.tx, fresh, values, false); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  // A new account has nothing to compare with, so the extra metadata is empty and carries no
  // "changed" list.
  if (auto recorded = record_scim_activity(
          write, "scim_user_created", account->id,
          "SCIM provider '" + slug_text(write) + "' created user '" + *username + "'",
          json::Json::object());
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return ScimCreated{.user_id = account->id, .existing_account = false};
}

// The link's values as the provider sent them, written when any differs from the stored ones.
ScimResult<void> store_scim_values(db::Executor& tx, const db::ScimUserJoinedRow& record,
                                   const ScimUserValues& next) {
  // Compares with the stored link exactly, so a userName that differs only in letter case is
  // written. A change that touches only the account, such as a new e-mail, leaves the link row
  // alone.
  if (next.user_name == record.user_name && next.external_id == record.external_id &&
      next.display_name == record.display_name && next.active == record.active) {
    return {};
  }
  return scim_mapped(db::update_scim_user_values(
      tx, db::ScimUserValuesUpdate{.user_id = record.user_id,
                                   .external_id = next.external_id,
                                   .user_name = next.user_name,
                                   .display_name = next.display_name,
                                   .active = next.active}));
}

// Switches the user off and changes nothing else. It serves both a plain deactivation and one
// whose profile was refused; in the second case the refusal comes in as `refused` and is noted in
// the record.
ScimResult<void> deactivate_alone(const ScimWrite& write, const db::ScimUserJoinedRow& record,
                                  const db::LockedUserRow& locked,
                                  const std::optional<ScimError>& refused) {
  // The names and external id are the stored ones, not those of the body, so refused values cannot
  // slip into the link.
  if (auto stored = scim_mapped(db::update_scim_user_values(
          write.tx, db::ScimUserValuesUpdate{.user_id = record.user_id,
                                             .external_id = record.external_id,
                                             .user_name = record.user_name,
                                             .display_name = record.display_name,
                                             .active = false}));
      !stored) {
    return stored;
  }
  // An account that is already disabled, for instance by an administrator, needs no write. The
  // link still turns inactive and the activity is still recorded.
  if (locked.user.enabled) {
    auto updated = scim_mapped(
        revoke_user_sessions(write.tx, db::UserUpdate{.id = record.user_id, .enabled = false}));
    if (!updated) return std::unexpected(std::move(updated.error()));
  }
  json::Json metadata = describe_scim_change({"active"});
  // Keeps the reason with the deactivation, as only the error's type; a missing type becomes an
  // empty string.
  if (refused) {
    metadata["profile_change_skipped"] = "invalid";
    metadata["profile_error"] = std::string(refused->scim_type.value_or(""));
  }
  if (record.disabled_by_admin) metadata["disabled_by_admin"] = true;
  return record_scim_activity(
      write, "scim_user_deactivated", record.user_id,
      "SCIM provider '" + slug_text(write) + "' deactivated user '" + locked.user.username + "'",
      metadata);
}

// Writes the account first and the link second, then one activity. The caller must have run
// check_scim_profile on `next`, because an e-mail without "@" or a userName in use is not looked
// for here.
ScimResult<void> full_update(const ScimWrite& write, const db::ScimUserJoinedRow& record,
                             const db::LockedUserRow& locked, const ScimUserValues& current,
                             const ScimUserValues& next, bool deactivating) {
  // Unlike `next.active`, which goes to the link unchanged, this is what the account gets.
  const bool target_enabled = next.active && !record.disabled_by_admin;
  if (auto applied = apply_scim_profile(write.tx, locked, next, target_enabled); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (auto stored = store_scim_values(write.tx, record, next); !stored) return stored;
  std::string_view type = "scim_user_updated";
  std::string_view word = "updated";
  // The two branches cannot compete: `deactivating` comes with an inactive `next`, which makes
  // target_enabled false. A provider's reactivation held back by an administrator falls through
  // both and is recorded as updated.
  if (!locked.user.enabled && target_enabled) {
    type = "scim_user_reactivated";
    word = "reactivated";
  } else if (deactivating) {
    type = "scim_user_deactivated";
    word = "deactivated";
  }
  // Here `next` keeps the provider's own active, unlike in take_over_account. If the provider goes
  // from inactive to active on an account an administrator disabled, "active" is listed as changed
  // and disabled_by_admin tells why the account stayed off.
  return record_scim_activity(write, type, record.user_id,
                              "SCIM provider '" + slug_text(write) + "' " + std::string(word) +
                                  " user '" + locked.user.username + "'",
                              change_metadata(current, next, record.disabled_by_admin));
}

// Tells errors about the sent values from the rest. Only these two types let a deactivation go
// ahead alone; an error of another type, or without one, ends the update.
bool is_profile_refusal(const ScimError& error) {
  return error.scim_type == scim_type::kInvalidValue || error.scim_type == scim_type::kUniqueness;
}

// The refusal is recognised by its exact text together with the status and the missing type. If
// the wording changes where the refusal is made, it must change here too, or blocked deactivations
// are no longer recorded.
bool is_last_admin_refusal(const ScimError& error) {
  return error.status == 409 && !error.scim_type && error.detail == "last enabled admin";
}


}  // namespace

db::NewActivity scim_activity(const ScimCaller& caller, std::string_view activity_type,
                              std::string_view entity_type, std::string entity_id,
                              std::string description, const json::Json& extra) {
  json::Json metadata = {{"provider_id", caller.provider_id.to_string()},
                         {"token_id", caller.token_id.to_string()}};
  // Copied in after the two ids, so the order decides which value wins when a name occurs twice.
  for (const auto& [key, value] : extra.items()) metadata[key] = value;
  return db::NewActivity{.activity_type = std::string(activity_type),
                         .entity_type = std::string(entity_type),
                         .entity_id = std::move(entity_id),
                         .actor_id = std::nullopt,
                         .actor_name = "scim:" + caller.provider_slug,
                         .description = std::move(description),
                         .metadata = std::move(metadata)};
}

ScimResult<std::string> validate_chosen_email(const ScimUserValues& values) {
  const ScimEmail* email = chosen_email(values);
  if (!email) return std::unexpected(email_refusal("an email is required"));
  // A missing type is accepted and the comparison ignores ASCII letter case, so "Work" passes
  // while "home" is refused.
  if (email->type && !text::iequals_ascii(*email->type, "work")) {
    return std::unexpected(email_refusal(
        "the email must have type work or no type; map it to emails[type eq \"work\"].value"));
  }
  // The form is tested only for an "@" somewhere in the value; nothing more of the address is
  // examined.
  if (email->value.find('@') == std::string::npos ||
      text::char_count(email->value) > kMostScimChars) {
    return std::unexpected(email_refusal("email is not usable"));
  }
  if (text::char_count(values.user_name) > kMostScimChars) {
    return std::unexpected(email_refusal("userName is too long"));
  }
  return email->value;
}

ScimResult<void> check_scim_user_uniqueness(db::Executor& tx, const Uuid& provider_id,
                                            const ScimUserValues& values,
                                            const std::optional<Uuid>& own_user_id) {
  auto by_name = scim_mapped(db::find_scim_user_by_user_name(tx, provider_id, values.user_name));
  if (!by_name) return std::unexpected(std::move(by_name.error()));
  // On a create own_user_id is empty, and an id never equals an empty optional, so a hit of any
  // user is a conflict. On an update the user's own link is let through.
  if (*by_name && (*by_name)->user_id != own_user_id) {
    return std::unexpected(ScimError::uniqueness("userName is already in use"));
  }
  // A user without an externalId cannot clash on it, so the second search is left out.
  if (!values.external_id) return {};
  auto by_external =
      scim_mapped(db::find_scim_user_by_external_id(tx, provider_id, *values.external_id));
  if (!by_external) return std::unexpected(std::move(by_external.error()));
  if (*by_external && (*by_external)->user_id != own_user_id) {
    return std::unexpected(ScimError::uniqueness("externalId is already in use"));
  }
  return {};
}

ScimResult<void> check_email_owner(db::Executor& tx, std::string_view email,
                                   const std::optional<Uuid>& user_id) {
  auto taken = scim_mapped(db::email_taken_by_other_user(tx, email, user_id));
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::unexpected(ScimError::uniqueness("email belongs to another user"));
  return {};
}

// Reads and refuses but writes nothing, so after a refusal the same transaction can still carry a
// deactivation alone.
ScimResult<void> check_scim_profile(db::Executor& tx, const Uuid& provider_id,
                                    const ScimUserValues& values, const db::LockedUserRow& user) {
  auto email = validate_chosen_email(values);
  if (!email) return std::unexpected(std::move(email.error()));
  if (auto unique = check_scim_user_uniqueness(tx, provider_id, values, user.user.id); !unique) {
    return unique;
  }
  // The same address in other letter case is still the user's own, so the search for another owner
  // is spared. apply_scim_profile uses the same test and does not write such a change.
  if (text::unicode_lower(*email) == text::unicode_lower(user.user.email)) return {};
  return check_email_owner(tx, *email, user.user.id);
}

ScimError email_not_managed_error() {
  return ScimError::uniqueness("email belongs to a user that SCIM does not manage");
}

ScimResult<bool> is_adoptable_sso_user(db::Executor& tx, const db::User& user,
                                       const Uuid& provider_id) {
  // These two tests need no query and settle most of the unsuitable accounts before the database
  // is asked.
  if (user.is_admin || user.auth_source != "sso") return false;
  auto system_client = scim_mapped(db::is_system_client_id(tx, user.id));
  if (!system_client) return std::unexpected(std::move(system_client.error()));
  if (*system_client) return false;
  return scim_mapped(db::user_has_provider_identity(tx, user.id, provider_id));
}

ScimResult<db::LockedUserRow> lock_last_admins(db::Executor& tx, const Uuid& user_id,
                                               bool deactivating) {
  if (deactivating) {
    // Comes before the row lock below, so a refused deactivation returns without asking for that
    // lock.
    if (auto guarded = scim_mapped(guard_admin_removal(tx, user_id)); !guarded) {
      return std::unexpected(std::move(guarded.error()));
    }
  }
  return scim_mapped(db::lock_user_for_update(tx, user_id));
}

// The single place where names are derived for writing and for comparing. If the two went apart, a
// repeated identical body could look like a change. Without an e-mail, the derivation gets an
// empty text as its last source.
PersonNames derive_names_from_scim_values(const ScimUserValues& values) {
  const ScimEmail* email = chosen_email(values);
  return derive_person_names(values.given_name, values.family_name, values.display_name,
                             email ? std::string_view(email->value) : std::string_view());
}

// Builds an update of only the fields that differ from the given row and sends it in one call. The
// row should be the locked one, since an outdated row would make the comparison wrong.
ScimResult<bool> apply_scim_profile(db::Executor& tx, const db::LockedUserRow& user,
                                    const ScimUserValues& values, bool target_enabled) {
  const PersonNames names = derive_names_from_scim_values(values);
  const ScimEmail* chosen = chosen_email(values);
  // Callers must have made sure that an e-mail is chosen. Without one this is empty and would
  // count as a change from the stored address.
  const std::string email = chosen ? chosen->value : std::string();
  const bool email_changes = text::unicode_lower(email) != text::unicode_lower(user.user.email);
  // For a re-link this is the only test of who owns the e-mail, because create_scim_user_tx looks
  // at e-mail accounts only after the re-link path has returned.
  if (email_changes) {
    if (auto owner = check_email_owner(tx, email, user.user.id); !owner) {
      return std::unexpected(std::move(owner.error()));
    }
  }
  db::UserUpdate update{.id = user.user.id};
  if (names.first_name != user.user.first_name) update.first_name = names.first_name;
  if (names.last_name != user.user.last_name) update.last_name = names.last_name;
  if (email_changes) update.email = email;
  if (target_enabled != user.user.enabled) update.enabled = target_enabled;
  // This asks whether a field was set, not what it holds: an enabled set to false is still a
  // change and must be written.
  if (!update.first_name && !update.last_name && !update.email && !update.enabled) return false;
  // Despite its name this call also carries the plain name and e-mail changes, so the whole update
  // goes through it.
  auto updated = scim_mapped(revoke_user_sessions(tx, update));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return true;
}

// Decides how much update_scim_user_tx writes. A reactivation is an OtherChange and so passes the
// full profile checks, while a step from active to inactive gets a class of its own.
ScimChange classify_scim_change(const ScimUserValues& current, const ScimUserValues& next) {
  ComparisonView was = comparison_view(current);
  ComparisonView will = comparison_view(next);
  if (was == will) return ScimChange::NoChange;
  if (current.active && !next.active) {
    // Setting active alike on both sides leaves only the profile to compare. If only active
    // differed, the views are now equal and the answer is DeactivationOnly; with a new userName
    // besides, it is DeactivationWithProfile.
    was.active = true;
    will.active = true;
    return was == will ? ScimChange::DeactivationOnly : ScimChange::DeactivationWithProfile;
  }
  return ScimChange::OtherChange;
}

// Makes the same comparisons as ComparisonView, one by one. Keep the two in step, or a change
// would be written without being named in its record.
std::vector<std::string> changed_scim_attributes(const ScimUserValues& current,
                                                 const ScimUserValues& next) {
  std::vector<std::string> names;
  if (current.user_name != next.user_name) names.emplace_back("userName");
  if (current.external_id != next.external_id) names.emplace_back("externalId");
  if (current.display_name != next.display_name) names.emplace_back("displayName");
  if (derive_names_from_scim_values(current) != derive_names_from_scim_values(next)) {
    names.emplace_back("name");
  }
  if (lowered_email(current) != lowered_email(next)) names.emplace_back("emails");
  if (current.active != next.active) names.emplace_back("active");
  return names;
}

// An empty list is kept as an empty "changed" member, as when a user who was already disabled is
// deleted.
json::Json describe_scim_change(const std::vector<std::string>& names) {
  return json::Json{{"changed", names}};
}

ScimResult<void> record_scim_activity(const ScimWrite& write, std::string_view activity_type,
                                      const Uuid& user_id, std::string description,
                                      const json::Json& extra) {
  auto written = write.activities.log_activity_in(
      write.tx, scim_activity(write.caller, activity_type, "user", user_id.to_string(),
                              std::move(description), extra));
  // The error is passed on rather than swallowed, so a change whose activity cannot be written is
  // refused as a whole.
  if (!written) return std::unexpected(map_scim_service_error(std::move(written.error())));
  return {};
}

// The order of the attempts matters: live users are checked for conflicts first, then deleted
// links are tried by externalId and by userName, then accounts by e-mail, and only then is a new
// account made.
ScimResult<ScimCreated> create_scim_user_tx(const ScimWrite& write, const ScimUserValues& values) {
  auto email = validate_chosen_email(values);
  if (!email) return std::unexpected(std::move(email.error()));
  const Uuid& provider = write.caller.provider_id;
  if (auto unique = check_scim_user_uniqueness(write.tx, provider, values, std::nullopt);
      !unique) {
    return std::unexpected(std::move(unique.error()));
  }
  std::optional<db::ScimUserRow> deleted;
  if (values.external_id) {
    auto found = scim_mapped(
        db::find_deleted_scim_user_by_external_id(write.tx, provider, *values.external_id));
    if (!found) return std::unexpected(std::move(found.error()));
    deleted = std::move(*found);
  }
  // The userName is only a second choice. A deleted link with externalId "A" is not taken for a
  // body with "B" or with none; a link that has no externalId is taken in either case.
  if (!deleted) {
    auto found = scim_mapped(
        db::find_deleted_scim_user_by_user_name(write.tx, provider, values.user_name));
    if (!found) return std::unexpected(std::move(found.error()));
    // A user name can be given to someone else once its holder is gone: a link that knew
    // another external id belongs to that other person and is not brought back.
    if (*found && (!(*found)->external_id || (*found)->external_id == values.external_id)) {
      deleted = std::move(*found);
    }
  }
  // Comes before the search by e-mail, so a returning user gets the former account back even if
  // the e-mail has changed meanwhile.
  if (deleted) return relink_deleted(write, values, *deleted);
  auto existing = scim_mapped(db::find_oldest_user_by_email(write.tx, *email));
  if (!existing) return std::unexpected(std::move(existing.error()));
  // An account found here is either adopted or the create is refused; it never falls through to a
  // second account with the same e-mail.
  if (*existing) return adopt_account(write, values, **existing);
  return create_account(write, values, *email);
}

ScimResult<ScimUpdated> update_scim_user_tx(const ScimWrite& write, const Uuid& user_id,
                                            ScimUserBodyKind kind, const json::Json& body) {
  // The search is bound to the caller's provider, so a user not found under that provider is
  // answered as not found.
  auto record =
      scim_mapped(db::lock_scim_user_account(write.tx, write.caller.provider_id, user_id));
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(ScimError::not_found());
  const ScimUserValues current = scim_values_from_record(**record);
  // A replace is given only the stored active and takes the rest from the body, while a patch
  // works on all the stored values.
  auto next = kind == ScimUserBodyKind::Replace ? validate_scim_user_body(body, current.active)
                                                : parse_scim_user_ops(body, current);
  if (!next) return std::unexpected(std::move(next.error()));
  // Runs before the change is classified, so the refusal of the last enabled administrator comes
  // ahead of a profile refusal and nothing has been written by then.
  auto locked = lock_last_admins(write.tx, user_id, (*record)->enabled && !next->active);
  if (!locked) return std::unexpected(std::move(locked.error()));
  ScimUpdated updated;
  switch (classify_scim_change(current, *next)) {
    case ScimChange::NoChange:
      // Nothing is written and no activity is recorded, so a provider may repeat the same body
      // without filling the log.
      return updated;
    case ScimChange::DeactivationOnly:
      if (auto done = deactivate_alone(write, **record, *locked, std::nullopt); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return updated;
    case ScimChange::DeactivationWithProfile: {
      auto checked = check_scim_profile(write.tx, write.caller.provider_id, *next, *locked);
      // Switching a user off outweighs a bad profile. With active false and a userName that
      // another user holds, the user is deactivated under the old name and the conflict is
      // returned in skipped_profile, not as an error.
      if (!checked && is_profile_refusal(checked.error())) {
        if (auto done = deactivate_alone(write, **record, *locked, checked.error()); !done) {
          return std::unexpected(std::move(done.error()));
        }
        updated.skipped_profile = std::move(checked.error());
        return updated;
      }
      // What is left is not about the sent values, such as a failed query, so the deactivation is
      // not attempted either.
      if (!checked) return std::unexpected(std::move(checked.error()));
      if (auto done = full_update(write, **record, *locked, current, *next, true); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return updated;
    }
    case ScimChange::OtherChange: {
      if (auto checked = check_scim_profile(write.tx, write.caller.provider_id, *next, *locked);
          !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      if (auto done = full_update(write, **record, *locked, current, *next, false); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return updated;
    }
  }
  // Each case above returns; this line only gives the function an end after the switch.
  return updated;
}

ScimResult<void> delete_scim_user_tx(const ScimWrite& write, const Uuid& user_id, Timestamp now) {
  auto record =
      scim_mapped(db::lock_scim_user_account(write.tx, write.caller.provider_id, user_id));
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(ScimError::not_found());
  auto locked = lock_last_admins(write.tx, user_id, (*record)->enabled);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Remembered before the account is switched off, since both the write below and the final record
  // depend on the earlier state.
  const bool was_enabled = locked->user.enabled;
  if (was_enabled) {
    auto disabled =
        scim_mapped(revoke_user_sessions(write.tx, db::UserUpdate{.id = user_id, .enabled = false}));
    if (!disabled) return std::unexpected(std::move(disabled.error()));
  }
  if (auto ended = scim_mapped(db::soft_delete_scim_user(write.tx, user_id, now)); !ended) {
    return ended;
  }
  // The memberships removed are handed back; when there were none, the provider is not read and no
  // grants are resynced.
  auto groups = scim_mapped(db::remove_user_group_memberships(write.tx, user_id));
  if (!groups) return std::unexpected(std::move(groups.error()));
  if (!groups->empty()) {
    auto provider = scim_mapped(db::fetch_sso_provider_by_id(write.tx, write.caller.provider_id));
    if (!provider) return std::unexpected(std::move(provider.error()));
    // Runs after the memberships are gone, so the grants are worked out without them, and for this
    // one user only.
    if (auto synced = scim_mapped(resync_scim_user_grants(
            write.tx, write.activities, *provider, std::set<Uuid>{user_id}, std::nullopt,
            scim_actor_label(*provider)));
        !synced) {
      return synced;
    }
  }
  // "active" is listed only if this delete did the disabling; for an account that was already off
  // the list is empty.
  return record_scim_activity(
      write, "scim_user_deleted", user_id,
      "SCIM provider '" + slug_text(write) + "' deleted user '" + locked->user.username + "'",
      describe_scim_change(was_enabled ? std::vector<std::string>{"active"}
                                       : std::vector<std::string>{}));
}

// To be called with the error of a failed update or delete. It needs a transaction of its own
// because a record written in the refused one would be rolled back with it.
void record_blocked_scim_deactivation(const std::shared_ptr<db::Pool>& pool,
                                      const db::ActivityLogRepository& activities,
                                      const ScimCaller& caller, const ScimError& error,
                                      const Uuid& user_id) {
  if (!is_last_admin_refusal(error)) return;
  const std::string id = user_id.to_string();
  auto warn = [&](std::string_view cause) {
    log::get(kScimRestLogTarget)
        ->warn("Failed to record blocked SCIM deactivation of {}: {}", id, cause);
  };
  auto tx = pool->begin();
  if (!tx) return warn(tx.error().message());
  // Asked in the same transaction as the insert below and with the same type, so an earlier record
  // for this user keeps a new one from being written.
  auto recorded_lately = db::lock_recent_blocked_deactivation(*tx, kBlockedDeactivation, user_id);
  if (!recorded_lately) return warn(recorded_lately.error().message());
  if (!*recorded_lately) {
    // The account is not read here, so the description names the user by id, where the other
    // records give the username.
    auto written = activities.log_activity_in(
        *tx, scim_activity(caller, kBlockedDeactivation, "user", id,
                           "SCIM provider '" + caller.provider_slug +
                               "' could not deactivate user " + id + ": last enabled admin",
                           json::Json::object()));
    if (!written) return warn(written.error().message());
  }
  // Reached also when a recent record was found and nothing was written, which ends the
  // transaction in the same way.
  if (auto committed = tx->commit(); !committed) warn(committed.error().message());
}

// Status and type stay those of the refusal; only the text gets a prefix, as in "profile change
// skipped on deactivation: userName is already in use".
ScimError skipped_profile_error(const ScimError& refused) {
  return ScimError{refused.status, refused.scim_type,
                   "profile change skipped on deactivation: " + refused.detail, std::nullopt};
}

}  // namespace quorvel::logic
