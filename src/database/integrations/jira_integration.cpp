/*
 * Stores Jira integrations, the shadow user each one acts as, and their ordered status rules. The
 * work is in free functions: those taking a Tx issue several statements that must succeed or fail
 * together, those taking an Executor issue one and can run on the pool directly. The repository
 * methods choose between the two by wrapping the former in in_transaction. Statements that change
 * an integration return the full row, which one shared decoder reads, so callers get the stored
 * state and an empty optional when the id matches nothing.
 */
#include "database/integrations/jira_integration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/identity/system_client.hpp"
#include "database/in_transaction.hpp"
#include "database/query_builder.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// The select and RETURNING lists of the integration statements are built from this. A field added
// to decode_jira_integration_row needs its column here too, or every read through that decoder
// throws.
constexpr std::string_view kIntegrationColumns =
    "id, team_id, name, jira_base_url, secret_hash, environment_field, environment_aliases, "
    "jira_approved_environment_ids, feature_key_field, actor_user_id, enabled, created_at, "
    "updated_at, writeback_enabled, writeback_comments, writeback_remote_link, jira_auth_kind, "
    "jira_account_email, jira_credential_enc, writeback_paused_reason, native_webhook_secret_enc";

// The columns that decode_jira_status_rule_row reads; the two have to change together.
constexpr std::string_view kRuleColumns =
    "id, integration_id, jira_status, action, environment_ids, enabled, position";

const std::string kGetIntegrationSql =
    fmt::format("SELECT {} FROM jira_integrations WHERE id = $1", kIntegrationColumns);

const std::string kListTeamIntegrationsSql = fmt::format(
    "SELECT {} FROM jira_integrations WHERE team_id = $1 ORDER BY name, id", kIntegrationColumns);

// The integration's name serves as first name beside the fixed last name 'Jira'. The account
// starts enabled and is marked with the auth source 'system'.
constexpr std::string_view kInsertShadowUserSql =
    "INSERT INTO users (id, username, password_hash, first_name, last_name, email, is_admin, "
    "enabled, is_temporary_password, auth_source) "
    "VALUES ($1, $2, $3, $4, 'Jira', $5, FALSE, TRUE, FALSE, 'system')";

// assigned_by is NULL because no user granted this role.
constexpr std::string_view kInsertShadowRoleSql =
    "INSERT INTO user_roles (user_id, role_id, assigned_by) VALUES ($1, $2, NULL)";

// The predefined Requester role: a shadow user may request stage changes, nothing more.
const Uuid kRequesterRoleId = Uuid::parse("00000000-0000-0000-0000-000000000002").value();

// The writeback columns, the Jira account columns and the native webhook secret are not set here.
// They start from the table's defaults and get their values through the separate update statements
// below.
const std::string kInsertIntegrationSql = fmt::format(
    "INSERT INTO jira_integrations (id, team_id, name, jira_base_url, secret_hash, "
    "environment_field, environment_aliases, jira_approved_environment_ids, feature_key_field, "
    "actor_user_id, enabled) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING {}",
    kIntegrationColumns);

// These two names must match the schema, as integration_write_error recognises the refusals by
// them alone.
constexpr std::string_view kTeamForeignKey = "jira_integrations_team_id_fkey";
constexpr std::string_view kTeamNameUnique = "jira_integrations_team_name_unique";

const std::string kDeleteIntegrationSql =
    fmt::format("DELETE FROM jira_integrations WHERE id = $1 RETURNING {}", kIntegrationColumns);

// The shadow user outlives its integration, disabled: rows that name it as their actor keep
// naming someone, and nobody can act as it any more.
constexpr std::string_view kDisableShadowUserSql =
    "UPDATE users SET enabled = FALSE, updated_at = now() WHERE id = $1";

// Replaces the hash in one step, so the earlier one stops matching as soon as this commits.
const std::string kSetSecretHashSql = fmt::format(
    "UPDATE jira_integrations SET secret_hash = $2, updated_at = now() WHERE id = $1 "
    "RETURNING {}",
    kIntegrationColumns);

// Binding NULL as $2 removes the stored secret; the pause reason below works the same way.
const std::string kSetNativeWebhookSecretSql = fmt::format(
    "UPDATE jira_integrations SET native_webhook_secret_enc = $2, updated_at = now() "
    "WHERE id = $1 RETURNING {}",
    kIntegrationColumns);

const std::string kSetWritebackPausedReasonSql = fmt::format(
    "UPDATE jira_integrations SET writeback_paused_reason = $2, updated_at = now() "
    "WHERE id = $1 RETURNING {}",
    kIntegrationColumns);

// All six settings are overwritten, so a caller changing one must pass the current values of the
// others, and an absent optional stores NULL. The pause reason is the exception: it is cleared
// when $8 is true and otherwise keeps its value.
const std::string kUpdateWritebackSql = fmt::format(
    "UPDATE jira_integrations SET writeback_enabled = $2, writeback_comments = $3, "
    "writeback_remote_link = $4, jira_auth_kind = $5, jira_account_email = $6, "
    "jira_credential_enc = $7, "
    "writeback_paused_reason = CASE WHEN $8 THEN NULL ELSE writeback_paused_reason END, "
    "updated_at = now() WHERE id = $1 RETURNING {}",
    kIntegrationColumns);

// The left join keeps one row (with a NULL id) for a team without environments, so that no row
// at all means no team.
constexpr std::string_view kTeamEnvironmentIdsSql =
    "SELECT e.id FROM teams t LEFT JOIN environments e ON e.team_id = t.id WHERE t.id = $1";

// Rules come back in list order; the id decides between rows that share a position.
const std::string kListStatusRulesSql =
    fmt::format("SELECT {} FROM jira_status_rules WHERE integration_id = $1 ORDER BY position, id",
                kRuleColumns);

// Two replaces of one list run one after the other: without it the second one's delete misses the
// rules the first one inserted, and the lists mix or the second is refused as a repeat. The key
// share lock of a rule insert does not wait for it.
constexpr std::string_view kLockIntegrationRulesSql =
    "SELECT 1 FROM jira_integrations WHERE id = $1 FOR NO KEY UPDATE";

constexpr std::string_view kDeleteStatusRulesSql =
    "DELETE FROM jira_status_rules WHERE integration_id = $1";

constexpr std::string_view kInsertStatusRuleSql =
    "INSERT INTO jira_status_rules (id, integration_id, jira_status, action, environment_ids, "
    "enabled, position) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// The name is derived from the integration's id, not its display name, so it is distinct for each
// integration and a later rename does not affect it.
std::string shadow_username(const Uuid& integration_id) {
  return std::string(kJiraShadowUsernamePrefix) + integration_id.to_string();
}

// Uses the id without hyphens: 00000000-0000-0000-0000-000000000002 becomes its 32 hex digits,
// placed between the username prefix and the mail domain.
std::string shadow_email(const Uuid& integration_id) {
  std::string digits = integration_id.to_string();
  std::erase(digits, '-');
  return fmt::format("{}{}@{}", kJiraShadowUsernamePrefix, digits, kShadowMailDomain);
}

// The aliases as the compact JSON object bound to the jsonb column. A key that is not UTF-8
// (which no decoded request holds) is refused rather than thrown.
Result<std::string> aliases_text(const JiraEnvironmentAliases& aliases) {
  // Starting from an explicit object makes an empty alias map serialise as {}. A default json
  // value would give null, which read_aliases refuses.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [jira_value, environment_id] : aliases) {
    object[jira_value] = environment_id.to_string();
  }
  // Invalid UTF-8 is noticed by dump, not when the key is assigned, so the try needs to cover just
  // this call.
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(ServiceError::invalid_input("environment aliases must hold valid UTF-8 text"));
  }
}

// A stored value of any other shape than an object of UUID texts fails the whole read.
JiraEnvironmentAliases read_aliases(const pqxx::field& field) {
  // A NULL column becomes a JSON null here and so fails the object test below, instead of passing
  // as an empty map.
  const nlohmann::json object = read_optional_json(field).value_or(nlohmann::json());
  if (!object.is_object()) {
    throw pqxx::conversion_error(fmt::format("column {}: not a JSON object", field.name()));
  }
  JiraEnvironmentAliases aliases;
  for (const auto& [jira_value, value] : object.items()) {
    // A value that is not a string gets an error in the same shape as a failed parse, so one check
    // below handles both. For instance {"Prod": 5} fails with "not a UUID text" and the message
    // names the column and the key "Prod".
    auto id = value.is_string() ? Uuid::parse(value.get<std::string>())
                                : std::unexpected(std::string("not a UUID text"));
    if (!id) {
      throw pqxx::conversion_error(
          fmt::format("column {}: value of \"{}\": {}", field.name(), jira_value, id.error()));
    }
    aliases.emplace(jira_value, *id);
  }
  return aliases;
}

// Common ending of the statements that touch at most one integration: a failure stays a failure,
// no row gives an empty optional, and a row is decoded.
Result<std::optional<JiraIntegration>> first_integration(Result<pqxx::result> outcome) {
  return row_results::first<JiraIntegration>(std::move(outcome), decode_jira_integration_row);
}

// The two refusals a create or rename can meet become their own answers; they are the caller's
// input, not a fault, so they leave no log record. Everything else takes the general mapping.
ServiceError integration_write_error(const ServiceError& failure, const std::string& name,
                                     std::optional<Uuid> team_id) {
  if (failure.kind() == ErrorKind::DatabaseError) {
    const DatabaseFailure& db = failure.database_failure();
    // The constraint name identifies the refusal by itself, so no SQLSTATE is compared. A clash on
    // the name "Ops" is answered as "Jira integration 'Ops'".
    if (db.constraint == kTeamNameUnique) {
      return ServiceError::already_exists(fmt::format("Jira integration '{}'", name));
    }
    // The team's id is needed to word this answer. An update does not write team_id and passes
    // none, which leaves this branch to creation.
    if (team_id && db.constraint == kTeamForeignKey) return ServiceError::not_found(*team_id);
  }
  return map_database_error(failure);
}

// For statements whose rows are of no interest: it drops the result and keeps success or the
// mapped failure. An update or delete that matched nothing also counts as success.
Result<void> executed(Result<pqxx::result> outcome) {
  if (!outcome) return fail(map_database_error(outcome.error()));
  return {};
}

}  // namespace

// Throws if a column is missing or malformed, so callers run it through row_results or decoded.
// Credentials and the native webhook secret are passed on exactly as stored; nothing is opened
// here.
JiraIntegration decode_jira_integration_row(const pqxx::row& row) {
  return JiraIntegration{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .name = read_text(row["name"]),
      .jira_base_url = read_optional_text(row["jira_base_url"]),
      .secret_hash = read_text(row["secret_hash"]),
      .environment_field = read_text(row["environment_field"]),
      .environment_aliases = read_aliases(row["environment_aliases"]),
      .jira_approved_environment_ids = read_uuid_array(row["jira_approved_environment_ids"]),
      .feature_key_field = read_optional_text(row["feature_key_field"]),
      .actor_user_id = read_uuid(row["actor_user_id"]),
      .enabled = row["enabled"].as<bool>(),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
      .writeback_enabled = row["writeback_enabled"].as<bool>(),
      .writeback_comments = row["writeback_comments"].as<bool>(),
      .writeback_remote_link = row["writeback_remote_link"].as<bool>(),
      .jira_auth_kind = read_optional_text(row["jira_auth_kind"]),
      .jira_account_email = read_optional_text(row["jira_account_email"]),
      .jira_credential_enc = read_optional_text(row["jira_credential_enc"]),
      .writeback_paused_reason = read_optional_text(row["writeback_paused_reason"]),
      .native_webhook_secret_enc = read_optional_text(row["native_webhook_secret_enc"]),
  };
}

JiraStatusRule decode_jira_status_rule_row(const pqxx::row& row) {
  return JiraStatusRule{
      .id = read_uuid(row["id"]),
      .integration_id = read_uuid(row["integration_id"]),
      .jira_status = read_text(row["jira_status"]),
      .action = read_text(row["action"]),
      .environment_ids = get_environment_ids_column(row),
      .enabled = row["enabled"].as<bool>(),
      .position = row["position"].as<std::int32_t>(),
  };
}

Result<std::optional<JiraIntegration>> get_integration_in_tx(Executor& executor, const Uuid& id) {
  return first_integration(executor.exec(kGetIntegrationSql, id));
}

// Writes three rows in turn: the shadow user, its role and the integration. It takes a Tx because
// a failure at any step has to undo the earlier ones; the caller must let the returned error end
// the transaction.
Result<JiraIntegration> create_integration_in_tx(Tx& tx, const NewJiraIntegration& integration) {
  // Converted before the first insert, so aliases that cannot be serialised are refused with
  // nothing written.
  auto aliases = aliases_text(integration.environment_aliases);
  if (!aliases) return fail(std::move(aliases).error());

  // Both ids are drawn up front because the rows refer to each other: the user's name and mail
  // contain the integration's id, and the integration stores the user's id as its actor.
  const Uuid integration_id = Uuid::v4();
  const Uuid user_id = Uuid::v4();
  if (auto user = executed(tx.exec(kInsertShadowUserSql, user_id, shadow_username(integration_id),
                                   kJiraShadowPasswordMarker, integration.name,
                                   shadow_email(integration_id)));
      !user) {
    return fail(std::move(user).error());
  }
  // Has to follow the user insert, since the role row refers to that user.
  if (auto role = executed(tx.exec(kInsertShadowRoleSql, user_id, kRequesterRoleId)); !role) {
    return fail(std::move(role).error());
  }

  auto inserted =
      tx.exec(kInsertIntegrationSql, integration_id, integration.team_id, integration.name,
              integration.jira_base_url, integration.secret_hash, integration.environment_field,
              *aliases, integration.jira_approved_environment_ids, integration.feature_key_field,
              user_id, integration.enabled);
  // Checked before one_row so that the constraint name is still available to tell a taken name or
  // an unknown team from other failures.
  if (!inserted) {
    return fail(integration_write_error(inserted.error(), integration.name, integration.team_id));
  }
  auto row = one_row(std::move(inserted));
  if (!row) return fail(std::move(row).error());
  return decoded([&] { return decode_jira_integration_row(*row); });
}

// Builds the statement from the fields that are present; an absent one leaves its column
// untouched. With a name and an enabled flag it sets updated_at, name and enabled, binding the
// name, the flag and then the id.
Result<std::optional<JiraIntegration>> update_integration_in_tx(
    Executor& executor, const Uuid& id, const JiraIntegrationUpdate& update) {
  QueryBuilder query;
  // Setting updated_at first keeps the SET list from being empty and lets every later piece begin
  // with a comma. An update with no fields is therefore still valid SQL and just moves the
  // timestamp.
  query.push("UPDATE jira_integrations SET updated_at = now()");
  if (update.name) query.push(", name = ").push_bind(*update.name);
  if (update.jira_base_url) query.push(", jira_base_url = ").push_bind(*update.jira_base_url);
  if (update.environment_field) {
    query.push(", environment_field = ").push_bind(*update.environment_field);
  }
  if (update.environment_aliases) {
    // Refuses bad aliases before the statement is sent, so none of the other fields are changed
    // either.
    auto aliases = aliases_text(*update.environment_aliases);
    if (!aliases) return fail(std::move(aliases).error());
    query.push(", environment_aliases = ").push_bind(*aliases);
  }
  if (update.jira_approved_environment_ids) {
    query.push(", jira_approved_environment_ids = ")
        .push_bind(*update.jira_approved_environment_ids);
  }
  if (update.feature_key_field) {
    query.push(", feature_key_field = ").push_bind(*update.feature_key_field);
  }
  if (update.enabled) query.push(", enabled = ").push_bind(*update.enabled);
  // The id is bound last, after however many fields were added. push adds SQL text as it is and
  // suits fixed fragments such as the column list, whereas values belong in push_bind.
  query.push(" WHERE id = ").push_bind(id).push(" RETURNING ").push(kIntegrationColumns);

  auto outcome = executor.exec_bound(query.sql, query.params);
  if (!outcome) {
    // Only a new name can clash; without one the general mapping words the failure.
    if (!update.name) return fail(map_database_error(outcome.error()));
    return fail(integration_write_error(outcome.error(), *update.name, std::nullopt));
  }
  // An id that matches no row is not an error; it yields an empty optional.
  return first_integration(std::move(outcome));
}

// Deletes the integration, then disables the user it acted as. Both need one transaction, or a
// failure between them would leave an enabled account whose integration is gone.
Result<std::optional<JiraIntegration>> delete_integration_in_tx(Tx& tx, const Uuid& id) {
  auto deleted = first_integration(tx.exec(kDeleteIntegrationSql, id));
  // A failure or an unknown id returns at once; in either case there is no actor to disable.
  if (!deleted || !*deleted) return deleted;
  // The actor's id comes from the deleted row that RETURNING gave back, which saves reading the
  // integration beforehand.
  if (auto disabled = executed(tx.exec(kDisableShadowUserSql, (*deleted)->actor_user_id));
      !disabled) {
    return fail(std::move(disabled).error());
  }
  return deleted;
}

Result<std::optional<JiraIntegration>> set_secret_hash_in_tx(Executor& executor, const Uuid& id,
                                                             const std::string& secret_hash) {
  return first_integration(executor.exec(kSetSecretHashSql, id, secret_hash));
}

Result<std::optional<JiraIntegration>> update_writeback_in_tx(Executor& executor, const Uuid& id,
                                                              const JiraWritebackUpdate& update) {
  // The arguments follow $2 to $8. Three are adjacent booleans and three adjacent credential
  // fields, so a swap within either group could compile unnoticed and write the wrong column.
  return first_integration(executor.exec(kUpdateWritebackSql, id, update.writeback_enabled,
                                         update.writeback_comments, update.writeback_remote_link,
                                         update.jira_auth_kind, update.jira_account_email,
                                         update.jira_credential_enc, update.clear_paused_reason));
}

Result<std::optional<JiraIntegration>> set_native_webhook_secret_in_tx(
    Executor& executor, const Uuid& id, const std::optional<std::string>& sealed_secret) {
  // An empty optional is bound as NULL and removes the secret. The value is stored as given, so
  // any sealing has to be done by the caller.
  return first_integration(executor.exec(kSetNativeWebhookSecretSql, id, sealed_secret));
}

Result<std::optional<JiraIntegration>> set_writeback_paused_reason_in_tx(
    Executor& executor, const Uuid& id, const std::optional<std::string>& reason) {
  return first_integration(executor.exec(kSetWritebackPausedReasonSql, id, reason));
}

// Tells three cases apart: a failed statement is an error, an unknown team is an empty optional,
// and a team without environments is an empty list. Callers should not treat the last two alike.
Result<std::optional<std::vector<Uuid>>> list_team_environment_ids_in_tx(Executor& executor,
                                                                         const Uuid& team_id) {
  auto rows = mapped(executor.exec(kTeamEnvironmentIdsSql, team_id));
  if (!rows) return fail(std::move(rows).error());
  return decoded([&] {
    // No row at all means that the team does not exist, thanks to the left join.
    if (rows->empty()) return std::optional<std::vector<Uuid>>();
    std::vector<Uuid> ids;
    for (const auto& row : *rows) {
      // A team without environments gives one row with a NULL id, which is skipped here and leaves
      // the list empty. Two environments give two rows and two ids.
      if (auto id = read_optional_uuid(row[0])) ids.push_back(*id);
    }
    return std::optional<std::vector<Uuid>>(std::move(ids));
  });
}

Result<std::vector<JiraStatusRule>> list_status_rules_in_tx(Executor& executor,
                                                            const Uuid& integration_id) {
  return row_results::all<JiraStatusRule>(executor.exec(kListStatusRulesSql, integration_id),
                                          decode_jira_status_rule_row);
}

// Answers whether the integration exists, and holds its row lock until the transaction ends. A
// second caller for the same id waits here, which is why a Tx is required: on a bare pooled
// connection the lock would be released as soon as the statement finished.
Result<bool> lock_integration_in_tx(Tx& tx, const Uuid& id) {
  auto locked = tx.exec(kLockIntegrationRulesSql, id);
  if (!locked) return fail(map_database_error(locked.error()));
  return !locked->empty();
}

// Swaps the whole rule list: lock, delete, insert in order, read back. The lock must come first,
// and an empty input simply leaves the integration without rules.
Result<std::vector<JiraStatusRule>> replace_status_rules_in_tx(
    Tx& tx, const Uuid& integration_id, const std::vector<NewJiraStatusRule>& rules) {
  if (auto locked = lock_integration_in_tx(tx, integration_id); !locked) {
    return fail(std::move(locked).error());
  }
  // The old rules go before the new ones arrive, since a new list will often repeat entries of the
  // old one and would otherwise collide with them.
  if (auto deleted = executed(tx.exec(kDeleteStatusRulesSql, integration_id)); !deleted) {
    return fail(std::move(deleted).error());
  }
  // The position column holds a 32-bit integer while the index is a size_t, so the index is capped
  // before the cast to keep it from wrapping to a negative number.
  constexpr std::size_t kLastPosition = std::numeric_limits<std::int32_t>::max();
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const NewJiraStatusRule& rule = rules[index];
    // The place in the input becomes the position, counted from 0: three rules get 0, 1 and 2.
    const auto position = static_cast<std::int32_t>(std::min(index, kLastPosition));
    // Every rule is given a fresh id, even one whose content did not change, so rule ids do not
    // survive a replace.
    if (auto inserted =
            executed(tx.exec(kInsertStatusRuleSql, Uuid::v4(), integration_id, rule.jira_status,
                             rule.action, rule.environment_ids, rule.enabled, position));
        !inserted) {
      return fail(std::move(inserted).error());
    }
  }
  // Reads through the same transaction, which sees its own uncommitted inserts, and returns the
  // rules in position order with their new ids.
  return list_status_rules_in_tx(tx, integration_id);
}

JiraIntegrationRepository::JiraIntegrationRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::optional<JiraIntegration>> JiraIntegrationRepository::get_integration(
    const Uuid& id) const {
  return get_integration_in_tx(*pool_, id);
}

Result<std::vector<JiraIntegration>> JiraIntegrationRepository::list_team_integrations(
    const Uuid& team_id) const {
  return row_results::all<JiraIntegration>(pool_->exec(kListTeamIntegrationsSql, team_id),
                                           decode_jira_integration_row);
}

Result<std::vector<JiraStatusRule>> JiraIntegrationRepository::list_status_rules(
    const Uuid& integration_id) const {
  return list_status_rules_in_tx(*pool_, integration_id);
}

Result<JiraIntegration> JiraIntegrationRepository::create_integration(
    const NewJiraIntegration& integration) const {
  // Creation spans several inserts, so the pool is wrapped in a transaction here instead of being
  // passed on directly.
  return in_transaction(*pool_, [&](Tx& tx) { return create_integration_in_tx(tx, integration); });
}

Result<std::optional<JiraIntegration>> JiraIntegrationRepository::update_integration(
    const Uuid& id, const JiraIntegrationUpdate& update) const {
  // A single statement is atomic by itself, so this and the setters below run on the pool without
  // opening a transaction.
  return update_integration_in_tx(*pool_, id, update);
}

Result<std::optional<JiraIntegration>> JiraIntegrationRepository::delete_integration(
    const Uuid& id) const {
  return in_transaction(*pool_, [&](Tx& tx) { return delete_integration_in_tx(tx, id); });
}

Result<std::vector<JiraStatusRule>> JiraIntegrationRepository::replace_status_rules(
    const Uuid& integration_id, const std::vector<NewJiraStatusRule>& rules) const {
  // The transaction also sets how long the row lock lasts: it covers the delete, the inserts and
  // the final read.
  return in_transaction(
      *pool_, [&](Tx& tx) { return replace_status_rules_in_tx(tx, integration_id, rules); });
}

Result<std::optional<JiraIntegration>> JiraIntegrationRepository::set_secret_hash(
    const Uuid& id, const std::string& secret_hash) const {
  return set_secret_hash_in_tx(*pool_, id, secret_hash);
}

Result<std::optional<JiraIntegration>> JiraIntegrationRepository::update_writeback(
    const Uuid& id, const JiraWritebackUpdate& update) const {
  return update_writeback_in_tx(*pool_, id, update);
}

Result<std::optional<JiraIntegration>> JiraIntegrationRepository::set_native_webhook_secret(
    const Uuid& id, const std::optional<std::string>& sealed_secret) const {
  return set_native_webhook_secret_in_tx(*pool_, id, sealed_secret);
}

Result<std::optional<JiraIntegration>> JiraIntegrationRepository::set_writeback_paused_reason(
    const Uuid& id, const std::optional<std::string>& reason) const {
  return set_writeback_paused_reason_in_tx(*pool_, id, reason);
}

Result<std::optional<std::vector<Uuid>>> JiraIntegrationRepository::list_team_environment_ids(
    const Uuid& team_id) const {
  return list_team_environment_ids_in_tx(*pool_, team_id);
}

std::unique_ptr<JiraIntegrationRepository> JiraIntegrationRepository::clone_box() const {
  // Copies the shared pointer, so the clone uses the same pool and keeps it alive on its own.
  return std::make_unique<JiraIntegrationRepository>(pool_);
}

}  // namespace quorvel::db
