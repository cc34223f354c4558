#include "database/integrations/team_ai_settings.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include <pqxx/pqxx>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/row_results.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// The same column list in the read and in what the upsert returns.
constexpr std::string_view kTeamAiSettingsColumns =
    "approval_risk, justification_check, flag_kind, nl_search, updated_at, updated_by";

const std::string kGetTeamAiSettingsSql = fmt::format(
    "SELECT {} FROM team_ai_settings WHERE team_id = $1", kTeamAiSettingsColumns);

const std::string kLockTeamAiSettingsSql = fmt::format(
    "SELECT {} FROM team_ai_settings WHERE team_id = $1 FOR UPDATE", kTeamAiSettingsColumns);

// Held while a team without settings saves its first: a second first save waits here, since
// there is no settings row yet to wait on. NO KEY UPDATE leaves the team's other references
// (which take KEY SHARE) free, this transaction's own insert included.
constexpr std::string_view kLockSettingsTeamSql =
    "SELECT id FROM teams WHERE id = $1 FOR NO KEY UPDATE";

const std::string kUpsertTeamAiSettingsSql = fmt::format(
    "INSERT INTO team_ai_settings (team_id, approval_risk, justification_check, flag_kind, "
    "nl_search, updated_at, updated_by) VALUES ($1, $2, $3, $4, $5, NOW(), $6) "
    "ON CONFLICT (team_id) DO UPDATE SET approval_risk = EXCLUDED.approval_risk, "
    "justification_check = EXCLUDED.justification_check, flag_kind = EXCLUDED.flag_kind, "
    "nl_search = EXCLUDED.nl_search, updated_at = NOW(), updated_by = EXCLUDED.updated_by "
    "RETURNING {}",
    kTeamAiSettingsColumns);

constexpr std::string_view kTeamAiSettingsTeamForeignKey = "team_ai_settings_team_id_fkey";

TeamAiSettings decode_team_ai_settings(const pqxx::row& row) {
  return TeamAiSettings{
      .switches =
          TeamAiSwitches{
              .approval_risk = row["approval_risk"].as<bool>(),
              .justification_check = row["justification_check"].as<bool>(),
              .flag_kind = row["flag_kind"].as<bool>(),
              .nl_search = row["nl_search"].as<bool>(),
          },
      .updated_at = read_timestamp(row["updated_at"]),
      .updated_by = read_optional_uuid(row["updated_by"]),
  };
}

// A team that has never saved reads as the default, never as not found.
Result<TeamAiSettings> settings_or_default(Result<pqxx::result> outcome) {
  auto found = row_results::first<TeamAiSettings>(std::move(outcome), decode_team_ai_settings);
  if (!found) return std::unexpected(std::move(found).error());
  return found->value_or(TeamAiSettings{});
}

// A team that does not exist is the caller's input, not a fault: NotFound, without a log record.
Result<TeamAiSettings> upserted_settings(Result<pqxx::result> outcome, const Uuid& team_id) {
  if (!outcome) {
    const ServiceError& failure = outcome.error();
    if (failure.kind() == ErrorKind::DatabaseError &&
        failure.database_failure().constraint == kTeamAiSettingsTeamForeignKey) {
      return std::unexpected(ServiceError::not_found(team_id));
    }
  }
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_team_ai_settings(*row); });
}

}  // namespace

nlohmann::json switches_json(const TeamAiSwitches& switches) {
  return nlohmann::json{{"approval_risk", switches.approval_risk},
                        {"justification_check", switches.justification_check},
                        {"flag_kind", switches.flag_kind},
                        {"nl_search", switches.nl_search}};
}

TeamAiSettingsRepository::TeamAiSettingsRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<TeamAiSettings> TeamAiSettingsRepository::get(const Uuid& team_id) const {
  return settings_or_default(pool_->exec(kGetTeamAiSettingsSql, team_id));
}

Result<TeamAiSettings> TeamAiSettingsRepository::upsert(
    const Uuid& team_id, const TeamAiSwitches& switches,
    const std::optional<Uuid>& updated_by) const {
  return upserted_settings(
      pool_->exec(kUpsertTeamAiSettingsSql, team_id, switches.approval_risk,
                  switches.justification_check, switches.flag_kind, switches.nl_search,
                  updated_by),
      team_id);
}

Result<TeamAiSettings> TeamAiSettingsRepository::get_for_update(Tx& tx,
                                                                const Uuid& team_id) const {
  auto locked = row_results::first<TeamAiSettings>(tx.exec(kLockTeamAiSettingsSql, team_id),
                                                    decode_team_ai_settings);
  if (!locked) return std::unexpected(std::move(locked).error());
  if (*locked) return **locked;

  auto team = mapped(tx.exec(kLockSettingsTeamSql, team_id));
  if (!team) return std::unexpected(std::move(team).error());
  if (team->empty()) return std::unexpected(ServiceError::not_found(team_id));
  // A first save that held the team's lock before us has committed its row by now: read it
  // again, or our "old" values would be those from before that save.
  return settings_or_default(tx.exec(kLockTeamAiSettingsSql, team_id));
}

Result<TeamAiSettings> TeamAiSettingsRepository::upsert(
    Tx& tx, const Uuid& team_id, const TeamAiSwitches& switches,
    const std::optional<Uuid>& updated_by) const {
  return upserted_settings(
      tx.exec(kUpsertTeamAiSettingsSql, team_id, switches.approval_risk,
              switches.justification_check, switches.flag_kind, switches.nl_search, updated_by),
      team_id);
}

}  // namespace quorvel::db
