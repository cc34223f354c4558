/*
 * Decides whether a stream's reader may open or keep a stream. A session check first refreshes the
 * reader's roles from the credential cache, then resolves the reader against the policy for the
 * stream's team and resource kind. The reader object carries state between calls: its identity is
 * updated in place and its policy actor is built once and reused. Refusals end the stream, whereas
 * a failed lookup ends it or not depending on the form of the check.
 */
#include "rest/insight/stream/stream_reader.hpp"

#include <variant>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "core/uuid.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/delivery/credential_cache.hpp"

namespace quorvel::rest::stream {
namespace {

const StreamFailure kSessionEnded{"unauthorized", "session ended"};
// The "internal" code matters: check_stream_session compares it to tell a failed lookup from a
// real refusal.
const StreamFailure kUnavailable{"internal", "Authorization service is temporarily unavailable"};

// Whether the login behind the reader's token still holds: nothing (it does), the failure that
// ends the stream, or the lookup error.
using LoginCheck = std::expected<std::optional<StreamFailure>, ServiceError>;

// Writes the session's current roles and administrator flag into the caller's identity, so the
// policy check that follows sees changes made since the stream opened. On a lookup error the
// identity keeps its earlier values.
LoginCheck check_person(logic::AuthenticatedUser& identity, const logic::CredentialCache& cache) {
  auto session = cache.live_session(identity.token_hash, identity.user_id);
  if (!session) return std::unexpected(std::move(session.error()));
  // A login that now has a temporary password ends the stream just as a missing session does.
  if (!session->has_value() || (*session)->is_temporary_password) return kSessionEnded;
  identity.roles = (*session)->roles;
  identity.role_ids = (*session)->role_ids;
  identity.is_admin = (*session)->is_admin;
  return std::nullopt;
}

}  // namespace

logic::ResourceKind stream_resource_kind(StreamKind kind) {
  switch (kind) {
    case StreamKind::RecentActivities:
      return logic::ResourceKind::Activity;
    case StreamKind::FeatureGrowth:
      return logic::ResourceKind::Feature;
    case StreamKind::ApprovalRequests:
      return logic::ResourceKind::ApprovalRequest;
    // The evaluation kinds and system metrics land here, and so would a new kind without a case of
    // its own.
    default:
      return logic::ResourceKind::Metric;
  }
}

std::optional<StreamFailure> resolve_stream_reader(StreamReader& reader, const app::AppState& app,
                                                   const StreamQuery& query, StreamKind kind) {
  std::optional<Uuid> team;
  // Read before the identity is looked at, so a malformed teamId is reported even to a reader who
  // is not authenticated. An absent one leaves the policy check without a team.
  if (query.teamId) {
    auto parsed = Uuid::parse(*query.teamId);
    if (!parsed) return StreamFailure{"invalid_input", "invalid teamId"};
    team = *parsed;
  }
  if (!reader.identity) return StreamFailure{"unauthorized", "authentication required"};
  const auto logger = log::get(kStreamLogTarget);
  const logic::PolicyLookups* lookups = app.credentials.get();
  // A failed build stores nothing, so the next call tries again.
  if (!reader.actor) {
    auto actor = logic::build_policy_actor(*app.pool, *reader.identity, lookups);
    if (!actor) {
      log::log_limited(*logger, spdlog::level::err, "reader",
                       "could not resolve the reader of a stream: {}", actor.error().debug());
      return kUnavailable;
    }
    reader.actor = std::move(*actor);
  }
  // A copy, so that the stored actor stays as built while a user's current roles are laid over it.
  // Actors of other kinds are evaluated as stored.
  logic::PolicyActor subject = *reader.actor;
  if (subject.kind == logic::ActorKind::User) {
    subject.role_names = reader.identity->roles;
    subject.role_ids = reader.identity->role_ids;
    subject.admin = reader.identity->is_admin;
  }
  const auto outcome = logic::evaluate_policy(
      app.pool, subject, team, logic::PolicyAction::ActInTeam, stream_resource_kind(kind), lookups);
  return std::visit(
      [&](const auto& value) -> std::optional<StreamFailure> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, logic::PolicyOutcome::Allowed>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, logic::PolicyOutcome::Unauthenticated>) {
          return StreamFailure{"unauthorized", "authentication required"};
        } else if constexpr (std::is_same_v<T, logic::PolicyOutcome::Denied>) {
          return StreamFailure{"policy_denied", value.reason};
        } else {
          // Takes whatever outcome is not named above, which must have an `error` member. The
          // detail goes to the log, and the reader gets a general message.
          log::log_limited(*logger, spdlog::level::err, "policy", "Policy authorization failed: {}",
                           value.error.debug());
          return kUnavailable;
        }
      },
      outcome.value());
}

CheckOutcome check_stream_session(StreamReader& reader, const app::AppState& app,
                                  const StreamQuery& query, StreamKind kind, CheckForm form) {
  if (!reader.identity) return CheckOutcome{.close = kSessionEnded};
  const auto logger = log::get(kStreamLogTarget);
  logic::AuthenticatedUser& identity = *reader.identity;
  const LoginCheck login = check_person(identity, *app.credentials);
  // Read after check_person, so a successful lookup gives the current flag, not the one from the
  // previous check.
  bool admin = identity.is_admin;
  if (!login) {
    log::log_limited(*logger, spdlog::level::warn, "session check",
                     "could not check the session of a stream reader again: {}",
                     login.error().message());
    // A periodic check that cannot reach the session data leaves the stream open and skips the
    // rights check; a later one can still end it.
    if (form == CheckForm::Periodic) return {};
    // Other forms go on to the rights check, but the outcome does not report an administrator
    // whose session could not be confirmed.
    admin = false;
  } else if (*login) {
    return CheckOutcome{.close = **login};
  }
  auto refused = resolve_stream_reader(reader, app, query, kind);
  if (!refused) return CheckOutcome{.admin = admin};
  // For a periodic check, a rights lookup that failed is logged and the stream goes on. A denial
  // or an invalid teamId has another code and closes it.
  if (refused->error == "internal" && form == CheckForm::Periodic) {
    log::log_limited(*logger, spdlog::level::warn, "rights check",
                     "could not check the read rights of a stream reader again: {}",
                     refused->message);
    return CheckOutcome{.admin = admin};
  }
  return CheckOutcome{.close = std::move(*refused), .admin = admin};
}

}  // namespace quorvel::rest::stream
