/*
 * Validates and saves the write-back settings of a Jira integration, and lifts its pause. An
 * update locks the stored row, resolves each sent value against it, and checks the merged result
 * only if write-back is to be on. It then writes the row, gives up pending jobs if write-back was
 * switched off, and records the activity. Both entry points work inside the caller's transaction
 * and neither commit nor roll back themselves, so after an error the caller must not commit what
 * was already written.
 */
#include "logic/integrations/jira_writeback/jira_writeback_settings.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "logic/integrations/jira/jira_integration_tx.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

// A value of the request resolved against the stored one: none keeps it, a blank text clears
// it, anything else is the trimmed text.
std::optional<std::string> resolved_text(const std::optional<std::string>& sent,
                                         const std::optional<std::string>& stored) {
  if (!sent) return stored;
  const auto trimmed = text::trim(*sent);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A blank kind clears the stored one and passes here; whether a kind is needed at all is decided
// later by check_writeback_can_run.
Result<std::optional<std::string>> resolve_auth_kind(const UpdateJiraWritebackRequest& request,
                                                     const db::JiraIntegration& stored) {
  auto kind = resolved_text(request.auth_kind, stored.jira_auth_kind);
  // A stored kind passed the same check (and the column's own) when it was saved.
  if (request.auth_kind && kind && !parse_auth_kind(*kind)) {
    return fail(ServiceError::invalid_input("authKind must be cloud_basic or dc_pat"));
  }
  return kind;
}

Result<std::optional<std::string>> resolve_account_email(const UpdateJiraWritebackRequest& request,
                                                         const db::JiraIntegration& stored) {
  // The trimmed address is what gets checked, so surrounding blanks do not count towards the
  // length limit.
  auto email = resolved_text(request.account_email, stored.jira_account_email);
  if (request.account_email && email) {
    if (auto valid = validate_account_email(*email); !valid) {
      return std::unexpected(std::move(valid).error());
    }
  }
  return email;
}

// Space, control characters and anything outside ASCII: a token is sent in a header as it is.
bool is_token_text(std::string_view text) {
  // The range runs from "!" to "~", which leaves out the space (0x20) and DEL (0x7f). An empty
  // text would pass, so the caller rules that out first.
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7e;
  });
}

// The credential to store, sealed, and whether it is a new one.
struct ResolvedCredential {
  // None means that the integration has no credential after the update.
  std::optional<std::string> sealed;
  // True also lifts a pause, through clear_paused_reason.
  bool is_new = false;
};

// An absent credential keeps the sealed value as it is, a blank one clears it, and any other text
// is checked and sealed. The key matters only in the last case, so the other settings can be
// changed on a server without one.
Result<ResolvedCredential> resolve_credential(const UpdateJiraWritebackRequest& request,
                                              const db::JiraIntegration& stored,
                                              const crypto::EncryptionKey* key) {
  if (!request.credential) return ResolvedCredential{.sealed = stored.jira_credential_enc};
  const auto trimmed = text::trim(*request.credential);
  if (trimmed.empty()) {
    // Clearing is refused here with its own message; otherwise the later check would only report
    // that a credential is required.
    if (request.enabled) {
      return fail(
          ServiceError::invalid_input("credential cannot be cleared while write-back is enabled"));
    }
    return ResolvedCredential{};
  }
  if (text::char_count(trimmed) > kJiraCredentialMaxChars) {
    return fail(ServiceError::invalid_input("credential must be at most 1000 characters"));
  }
  if (!is_token_text(trimmed)) {
    return fail(ServiceError::invalid_input("credential contains invalid characters"));
  }
  const auto sealing_failed = [] {
    return fail(
        ServiceError::invalid_input("QUORVEL_ENCRYPTION_KEY must be set to store a credential"));
  };
  if (key == nullptr) return sealing_failed();
  // Sealed for this integration: copied into another row it does not open.
  auto sealed = crypto::seal(*key, trimmed, crypto::record_id_associated_data(stored.id));
  if (!sealed) return sealing_failed();
  // The token is not compared with the stored one, so sending the same token again still counts as
  // new and lifts a pause.
  return ResolvedCredential{.sealed = std::move(*sealed), .is_new = true};
}

// What write-back needs to run, checked only when it is to be on: a switched-off configuration
// may be incomplete.
Result<void> check_writeback_can_run(const UpdateJiraWritebackRequest& request,
                                     const db::JiraIntegration& stored,
                                     const WritebackServerSettings& server,
                                     const db::JiraWritebackUpdate& update) {
  // The base URL comes from the stored row because this update does not change it. The other
  // values come from the merged update, so a credential or kind saved earlier satisfies the checks
  // without being sent again. The first failing check decides the message.
  if (auto base_url = validate_writeback_base_url(stored.jira_base_url, server.allow_insecure_http);
      !base_url) {
    return std::unexpected(std::move(base_url).error());
  }
  auto kind = require_auth_kind(update.jira_auth_kind);
  if (!kind) return std::unexpected(std::move(kind).error());
  if (!update.jira_credential_enc) {
    return fail(ServiceError::invalid_input("a credential is required for write-back"));
  }
  // Only cloud_basic needs the address; a dc_pat configuration passes without one.
  if (parse_auth_kind(*kind) == JiraAuthKind::CloudBasic && !update.jira_account_email) {
    return fail(ServiceError::invalid_input("accountEmail is required for cloud_basic"));
  }
  // Remote links point at the flag's page in the web UI.
  if (request.remote_link && !server.ui_base_url) {
    return fail(ServiceError::invalid_input("ui base URL is not configured"));
  }
  return {};
}

// Compares the merged update with the row as it was before the write, so a value sent again
// unchanged is not listed. The names end up in the activity metadata.
std::vector<std::string> changed_writeback_fields(const UpdateJiraWritebackRequest& request,
                                                  const db::JiraIntegration& stored,
                                                  const db::JiraWritebackUpdate& update) {
  std::vector<std::string> changed;
  const auto note = [&](bool condition, std::string_view name) {
    if (condition) changed.emplace_back(name);
  };
  note(update.writeback_enabled != stored.writeback_enabled, "writeback_enabled");
  note(update.writeback_comments != stored.writeback_comments, "writeback_comments");
  note(update.writeback_remote_link != stored.writeback_remote_link, "writeback_remote_link");
  note(update.jira_auth_kind != stored.jira_auth_kind, "jira_auth_kind");
  note(update.jira_account_email != stored.jira_account_email, "jira_account_email");
  // Noted whenever the request carries a credential, whether to set or to clear it, as sealed
  // values are not compared. Only the name is listed, not the value.
  note(request.credential.has_value(), "jira_credential");
  // A new credential always asks for the pause to be cleared, but the field counts as changed only
  // if there was a pause.
  note(update.clear_paused_reason && stored.writeback_paused_reason.has_value(),
       "writeback_paused_reason");
  return changed;
}

}  // namespace

// The match is exact and case-sensitive: "Cloud_Basic" gives nothing.
std::optional<JiraAuthKind> parse_auth_kind(std::string_view text) {
  if (text == "cloud_basic") return JiraAuthKind::CloudBasic;
  if (text == "dc_pat") return JiraAuthKind::DcPat;
  return std::nullopt;
}

// Checks only that a kind is present; an unknown one is refused by resolve_auth_kind when it is
// sent.
Result<std::string> require_auth_kind(const std::optional<std::string>& auth_kind) {
  if (!auth_kind) return fail(ServiceError::invalid_input("authKind is required for write-back"));
  return *auth_kind;
}

Result<void> validate_account_email(std::string_view email) {
  if (text::char_count(email) > kJiraAccountEmailMaxChars ||
      email.find('@') == std::string_view::npos) {
    return fail(
        ServiceError::invalid_input("accountEmail must contain '@' and be at most 254 characters"));
  }
  return {};
}

// A missing URL, an unparsable one, unacceptable components and a wrong scheme are told apart, in
// that order. An http URL with unacceptable components is therefore refused for the components,
// whatever allow_insecure_http says.
Result<void> validate_writeback_base_url(const std::optional<std::string>& base_url,
                                         bool allow_insecure_http) {
  if (!base_url) {
    return fail(
        ServiceError::invalid_input("jira base URL is required while write-back is enabled"));
  }
  const auto parsed = parse_absolute_url(text::trim(*base_url));
  if (!parsed) return fail(ServiceError::invalid_input("jira base URL must be a valid URL"));
  if (auto components = validate_base_url_components(base_url); !components) {
    return std::unexpected(std::move(components).error());
  }
  // The flag opens plain http only; any scheme other than these two is refused with or without it.
  if (parsed->scheme == "https" || (parsed->scheme == "http" && allow_insecure_http)) return {};
  return fail(ServiceError::invalid_input("jira base URL must be an https URL"));
}

// Expects the row as saved, because the metadata shows the state after the change, with
// changed_fields telling what differs from before.
Result<void> log_jira_writeback_activity(db::Executor& executor,
                                         const db::ActivityLogRepository& activities,
                                         const ActingUser& actor,
                                         const db::JiraIntegration& integration,
                                         std::string_view prefix,
                                         const std::vector<std::string>& changed_fields) {
  nlohmann::json metadata = jira_integration_snapshot(integration);
  metadata["changed_fields"] = changed_fields;
  metadata["writeback_enabled"] = integration.writeback_enabled;
  metadata["writeback_comments"] = integration.writeback_comments;
  metadata["writeback_remote_link"] = integration.writeback_remote_link;
  metadata["jira_auth_kind"] = json::or_null<nlohmann::json>(integration.jira_auth_kind);
  // What is added here tells only whether a credential exists, so the sealed value does not enter
  // the activity log this way.
  metadata["has_credential"] = integration.jira_credential_enc.has_value();
  return log_jira_integration_activity(
      executor, activities, actor, integration, "jira_integration_updated",
      std::string(prefix) + " '" + integration.name + "'", metadata);
}

Result<db::JiraIntegration> update_jira_writeback_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const WritebackServerSettings& server,
    const Uuid& id, const UpdateJiraWritebackRequest& request, const ActingUser& actor) {
  // Locked: what is kept, what is checked and which jobs die all follow from this read.
  auto stored = lock_integration_for_change(tx, id);
  if (!stored) return std::unexpected(std::move(stored).error());
  auto auth_kind = resolve_auth_kind(request, *stored);
  if (!auth_kind) return std::unexpected(std::move(auth_kind).error());
  auto account_email = resolve_account_email(request, *stored);
  if (!account_email) return std::unexpected(std::move(account_email).error());
  auto credential = resolve_credential(request, *stored, server.key);
  if (!credential) return std::unexpected(std::move(credential).error());
  // The three switches are taken from the request as sent, while kind, address and credential were
  // merged with the stored row. Moving the sealed text out leaves is_new intact, so it can still
  // be read afterwards.
  const db::JiraWritebackUpdate update{.writeback_enabled = request.enabled,
                                       .writeback_comments = request.comments,
                                       .writeback_remote_link = request.remote_link,
                                       .jira_auth_kind = std::move(*auth_kind),
                                       .jira_account_email = std::move(*account_email),
                                       .jira_credential_enc = std::move(credential->sealed),
                                       .clear_paused_reason = credential->is_new};
  if (request.enabled) {
    if (auto can_run = check_writeback_can_run(request, *stored, server, update); !can_run) {
      return std::unexpected(std::move(can_run).error());
    }
  }
  const auto changed = changed_writeback_fields(request, *stored, update);

  auto saved = changed_integration(db::update_writeback_in_tx(tx, id, update), id);
  if (!saved) return std::unexpected(std::move(saved).error());
  // Only the change from on to off gives up the pending jobs. It happens in the transaction that
  // saves the switch, so the two take effect together, and jobs marked dead here are not left
  // pending for a later re-enabling.
  if (stored->writeback_enabled && !saved->writeback_enabled) {
    if (auto given_up = db::mark_pending_jobs_dead(tx, id, kWritebackDisabledReason); !given_up) {
      return std::unexpected(std::move(given_up).error());
    }
  }
  if (auto recorded = log_jira_writeback_activity(
          tx, activities, actor, *saved, "Updated write-back of Jira integration", changed);
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return saved;
}

// Clears the pause reason and leaves switches, kind, address and credential alone, so it suits a
// credential that works again without being replaced. A replaced one needs no resume, since
// update_jira_writeback_tx lifts the pause itself.
Result<db::JiraIntegration> resume_jira_writeback_tx(db::Tx& tx,
                                                     const db::ActivityLogRepository& activities,
                                                     const Uuid& id, const ActingUser& actor) {
  auto saved = changed_integration(db::set_writeback_paused_reason_in_tx(tx, id, std::nullopt), id);
  if (!saved) return std::unexpected(std::move(saved).error());
  // The list of changed fields is fixed, as this call writes no other field.
  if (auto recorded = log_jira_writeback_activity(
          tx, activities, actor, *saved, "Resumed write-back of Jira integration",
          std::vector<std::string>{"writeback_paused_reason"});
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return saved;
}

}  // namespace quorvel::logic
