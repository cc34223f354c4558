/*
 * Turns service failures into HTTP error answers. A ServiceError passes through ApiError::from,
 * which picks an ApiErrorKind and a message, and for some kinds a code and JSON details. The kind
 * then selects the status and error name from one constant table, and to_response wraps the JSON
 * from body with that status and, for two kinds, a Retry-After header. When a delete is blocked, a
 * list of blocker variants becomes both a readable sentence and a details object. Errors can also
 * be built directly through the named factories, and internal_failure logs a cause before
 * answering with a plain internal error.
 */
#include "http/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <variant>

#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::http {
namespace {

// One row of the table below. The views point at string literals, so error_name() and title() can
// hand them out without a copy and they stay valid for the whole run.
struct KindInfo {
  unsigned status;
  std::string_view name;
  std::string_view title;
};

// Indexed by ApiErrorKind.
constexpr std::array<KindInfo, 29> kKinds{{
    {404, "not_found", "Not found"},
    {400, "invalid_input", "Invalid input"},
    {409, "conflict", "Conflict"},
    {401, "unauthorized", "Unauthorized"},
    {401, "account_disabled", "Account disabled"},
    {403, "self_approval_not_allowed", "Self approval not allowed"},
    {409, "last_admin_required", "Last admin required"},
    {409, "sso_managed", "SSO managed"},
    {400, "sso_user_no_local_password", "SSO user has no local password"},
    {409, "enforce_sso_requires_local_admin", "Enforce SSO requires a local admin"},
    {409, "scim_managed", "SCIM managed"},
    {409, "scim_requires_local_admin", "SCIM requires a local admin"},
    {409, "scim_token_limit", "SCIM token limit"},
    {409, "scim_token_required", "SCIM token required"},
    {400, "saml_metadata_invalid", "SamlMetadataInvalid"},
    {400, "saml_certificate_invalid", "SamlCertificateInvalid"},
    {400, "saml_unavailable", "SamlUnavailable"},
    {409, "saml_requires_public_base_url", "SamlRequiresPublicBaseUrl"},
    {409, "saml_last_certificate", "SamlLastCertificate"},
    {400, "encryption_key_missing", "Encryption key missing"},
    {401, "invalid_refresh_token", "Invalid refresh token"},
    {401, "refresh_token_reused", "Refresh token reused"},
    {403, "sso_required", "SSO required"},
    {401, "invalid_sso_code", "Invalid SSO code"},
    {403, "forbidden", "Forbidden"},
    {429, "rate_limited", "Rate limited"},
    {413, "payload_too_large", "Payload too large"},
    {503, "service_unavailable", "Service unavailable"},
    {500, "internal", "Internal server error"},
}};

// The enumerator's numeric value is the row number, so the rows must stay in the order
// ApiErrorKind declares its values. A new kind needs its row at the same position and the array
// size raised. Nothing checks the index here, and a row left out in the middle would shift every
// later kind to the wrong status and name.
const KindInfo& info(ApiErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The kinds whose body shows the code and details they were built with.
bool is_general(ApiErrorKind kind) {
  // A kind that is not listed falls to default, so body() writes null for its details and ignores
  // the code it was built with. Add a new kind here if clients are to see those values.
  switch (kind) {
    case ApiErrorKind::NotFound:
    case ApiErrorKind::InvalidInput:
    case ApiErrorKind::Conflict:
    case ApiErrorKind::Unauthorized:
    case ApiErrorKind::Forbidden:
    case ApiErrorKind::Unavailable:
    case ApiErrorKind::Internal:
      return true;
    default:
      return false;
  }
}

// The one text clients get for failures whose cause is withheld; from() also uses it for a kind
// its switch does not handle.
constexpr std::string_view kInternalMessage = "Internal server error";
// Shared by too_many_requests() and body(), so the answer reads the same whatever message the
// error was built with.
constexpr std::string_view kTooManyRequestsMessage = "Too many requests";

// Merges several lambdas into one callable for std::visit, which picks the lambda by the type the
// variant holds. The lambdas used here each take one concrete type, so a variant that gains an
// alternative fails to compile until its text is written. Building it without naming the template
// arguments relies on C++20 deduction for aggregates.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The separator goes before each item but the first, so one item comes out bare and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string single_quoted(std::string_view item) { return fmt::format("'{}'", item); }

// The items joined by ", ", then " and N more" when `count` says there are more than listed.
std::string listing(std::int64_t count, const std::vector<std::string>& items, bool quote) {
  // The list may be only a sample of the total: with count 5 and items a and b the result is "a, b
  // and 3 more". A count equal to or below the number of items adds nothing.
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote ? single_quoted(items[i]) : items[i];
  }
  // Made signed to match count, so the comparison and the subtraction are both done in signed
  // arithmetic.
  const auto listed = static_cast<std::int64_t>(items.size());
  if (count > listed) out += fmt::format(" and {} more", count - listed);
  return out;
}

// Only exactly 1 takes the singular: 1 gives "1 evaluation", while 0 gives "0 evaluations".
std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// Each text is a fragment without a capital or a full stop, because describe() joins the fragments
// with "; " and from() puts them after an opening such as "The flag cannot be deleted: ".
std::string blocker_text(const DeleteBlocker& blocker) {
  using namespace delete_blocker;
  return std::visit(
      Overloaded{
          [](const NotArchived&) { return std::string("it is not archived"); },
          [](const ActiveStages& b) { return "it is active in " + join(b.environments, ", "); },
          [](const CodeReferences& b) {
            // The two counts choose their word forms separately: 3 references in 1 repository give
            // "3 code references on default branches in 1 repository".
            return fmt::format("{} on default branches in {}",
                               plural(b.count, "code reference", "code references"),
                               plural(b.repositories, "repository", "repositories"));
          },
          [](const RecentEvaluations& b) {
            return fmt::format("{} in the last {} days",
                               plural(b.count, "evaluation", "evaluations"), b.days);
          },
          [](const Dependents& b) { return "used by " + join(b.keys, ", "); },
          [](const PendingApprovals& b) {
            return plural(b.count, "pending approval request", "pending approval requests");
          },
      },
      blocker);
}

std::string blocker_text(const EnvironmentDeleteBlocker& blocker) {
  using namespace environment_blocker;
  return std::visit(
      Overloaded{
          [](const Pipelines& b) {
            // A single pipeline is named directly, as in "used by pipeline 'main'". More are
            // counted first: count 3 with two names gives "used by 3 pipelines ('a', 'b' and 1
            // more)".
            if (b.count == 1) return "used by pipeline " + listing(b.count, b.names, true);
            return fmt::format("used by {} pipelines ({})", b.count,
                               listing(b.count, b.names, true));
          },
          [](const FlagStages& b) {
            // The verb changes along with the noun ("has a stage", "have stages"), so plural() is
            // not enough and each form has its own sentence.
            if (b.count == 1) {
              return fmt::format("1 flag has a stage in it ({})", listing(b.count, b.keys, false));
            }
            return fmt::format("{} flags have stages in it ({})", b.count,
                               listing(b.count, b.keys, false));
          },
          [](const Clients& b) {
            if (b.count == 1) {
              return fmt::format("1 client belongs to it ({})", listing(b.count, b.names, true));
            }
            return fmt::format("{} clients belong to it ({})", b.count,
                               listing(b.count, b.names, true));
          },
      },
      blocker);
}

// Shared wording for the team blockers, where noun and verb must agree: count 1 gives "1 flag
// belongs to it (a)", count 4 with items a and b gives "4 flags belong to it (a, b and 2 more)".
std::string belongs_to_it(std::int64_t count, std::string_view singular, std::string_view many,
                          const std::vector<std::string>& items, bool quote) {
  if (count == 1) return fmt::format("1 {} belongs to it ({})", singular, listing(1, items, quote));
  return fmt::format("{} {} belong to it ({})", count, many, listing(count, items, quote));
}

std::string blocker_text(const TeamDeleteBlocker& blocker) {
  using namespace team_blocker;
  // Names are passed with quote set and keys without, as in the environment texts above. Names
  // therefore appear in single quotes and keys appear bare.
  return std::visit(
      Overloaded{
          [](const Features& b) { return belongs_to_it(b.count, "flag", "flags", b.keys, false); },
          [](const Environments& b) {
            return belongs_to_it(b.count, "environment", "environments", b.names, true);
          },
          [](const Pipelines& b) {
            return belongs_to_it(b.count, "pipeline", "pipelines", b.names, true);
          },
          [](const Clients& b) {
            return belongs_to_it(b.count, "client", "clients", b.names, true);
          },
          [](const SystemClients& b) {
            return belongs_to_it(b.count, "system client", "system clients", b.names, true);
          },
          [](const Contexts& b) {
            return belongs_to_it(b.count, "context", "contexts", b.keys, false);
          },
          [](const Metrics& b) {
            return belongs_to_it(b.count, "metric", "metrics", b.keys, false);
          },
      },
      blocker);
}

std::string blocker_text(const ApprovalPolicyDeleteBlocker& blocker) {
  // Reads the one alternative handled here directly instead of visiting. If the variant gains
  // another, this still compiles but std::get throws std::bad_variant_access when it meets it, so
  // this function must be changed along with the type.
  const auto& b = std::get<policy_blocker::PendingRequests>(blocker);
  std::vector<std::string> ids;
  ids.reserve(b.ids.size());
  // listing() takes strings, so the ids are converted first, in their original order.
  for (const auto& id : b.ids) ids.push_back(id.to_string());
  if (b.count == 1)
    return fmt::format("1 approval request is pending ({})", listing(1, ids, false));
  return fmt::format("{} approval requests are pending ({})", b.count,
                     listing(b.count, ids, false));
}

// Both forms of one blocker list, filled in the same pass so that the sentence and the JSON array
// name the blockers in the same order.
struct Blocked {
  std::string texts;       // joined by "; "
  nlohmann::json details;  // {"blockers": [...]}, keys of every object in ascending order
};

// Works for any blocker type that has a blocker_text and a to_json overload. Ordinary name lookup
// in a template sees only what is declared above it, so a new blocker_text overload belongs before
// this point. An empty list gives an empty text and an empty "blockers" array.
template <class Blocker>
Blocked describe(const std::vector<Blocker>& blockers) {
  Blocked out;
  auto list = nlohmann::json::array();
  for (std::size_t i = 0; i < blockers.size(); ++i) {
    if (i) out.texts += "; ";
    out.texts += blocker_text(blockers[i]);
    // Converting to nlohmann::json is what sorts the object keys. The parentheses matter, since
    // braces can be read as an initializer list and wrap the value in an extra array.
    list.push_back(nlohmann::json(to_json(blockers[i])));
  }
  // A braced list of pairs whose first element is a string becomes a JSON object, so this gives
  // one "blockers" member and not a nested array. The list is moved because it is not needed
  // again.
  out.details = nlohmann::json{{"blockers", std::move(list)}};
  return out;
}

}  // namespace

// Stores what it is given without checking it against the kind. A code or details given to a kind
// that does not show them is kept here and left out later by body().
ApiError::ApiError(ApiErrorKind kind, std::string message, std::optional<std::string> code,
                   std::optional<nlohmann::json> details)
    : kind_(kind),
      message_(std::move(message)),
      code_(std::move(code)),
      details_(std::move(details)) {}

// This factory and the five after it differ only in the kind they fix. All six kinds are in
// is_general(), so a code and details passed here do reach the client.
ApiError ApiError::not_found(std::string message, std::optional<std::string> code,
                             std::optional<nlohmann::json> details) {
  return {ApiErrorKind::NotFound, std::move(message), std::move(code), std::move(details)};
}
ApiError ApiError::invalid_input(std::string message, std::optional<std::string> code,
                                 std::optional<nlohmann::json> details) {
  return {ApiErrorKind::InvalidInput, std::move(message), std::move(code), std::move(details)};
}
ApiError ApiError::conflict(std::string message, std::optional<std::string> code,
                            std::optional<nlohmann::json> details) {
  return {ApiErrorKind::Conflict, std::move(message), std::move(code), std::move(details)};
}
ApiError ApiError::unauthorized(std::string message, std::optional<std::string> code,
                                std::optional<nlohmann::json> details) {
  return {ApiErrorKind::Unauthorized, std::move(message), std::move(code), std::move(details)};
}
ApiError ApiError::forbidden(std::string message, std::optional<std::string> code,
                             std::optional<nlohmann::json> details) {
  return {ApiErrorKind::Forbidden, std::move(message), std::move(code), std::move(details)};
}
ApiError ApiError::internal(std::string message, std::optional<std::string> code,
                            std::optional<nlohmann::json> details) {
  return {ApiErrorKind::Internal, std::move(message), std::move(code), std::move(details)};
}

// Takes a wait in seconds in place of details, so "details" is null for these errors.
// to_response() sends the wait as Retry-After.
ApiError ApiError::unavailable(std::string message, std::optional<std::string> code,
                               std::uint64_t retry_after_secs) {
  ApiError error(ApiErrorKind::Unavailable, std::move(message), std::move(code), std::nullopt);
  error.retry_after_secs_ = retry_after_secs;
  return error;
}

ApiError ApiError::with_message(ApiErrorKind kind, std::string message) {
  // Only the general kinds carry a code and details; a message kind never shows one.
  return {kind, std::move(message), std::nullopt, std::nullopt};
}

// The wait goes out only in the Retry-After header; the body carries the fixed text and no code.
ApiError ApiError::too_many_requests(std::uint64_t retry_after_secs) {
  ApiError error(ApiErrorKind::TooManyRequests, std::string(kTooManyRequestsMessage), std::nullopt,
                 std::nullopt);
  error.retry_after_secs_ = retry_after_secs;
  return error;
}

// Delegates to the move constructor with the result of from(), so both ways of converting a
// ServiceError share one mapping.
ApiError::ApiError(ServiceError error) : ApiError(from(std::move(error))) {}

// Maps each service error kind to the kind, message and code a client sees. It writes no log line
// itself; internal_failure() is the path here that records the error's debug text.
ApiError ApiError::from(ServiceError error) {
  using K = ApiErrorKind;
  // For kinds outside is_general(): the error name alone tells the client what happened, and
  // "code" stays null.
  auto message_kind = [](K kind, std::string_view message) {
    return with_message(kind, std::string(message));
  };
  // For cases that share a general kind and are told apart by their code. The kind must be one
  // that is_general() accepts, or the code would not appear in the body.
  auto coded = [](K kind, std::string_view message, std::string_view code) {
    return ApiError(kind, std::string(message), std::string(code), std::nullopt);
  };

  // Each case returns, and there is no default label, so a compiler that warns about unhandled
  // enumerators can point out a new ErrorKind. A value not listed reaches the internal error after
  // the switch.
  switch (error.kind()) {
    case ErrorKind::NotFound:
      return not_found("Record not found for id " + error.id().to_string());
    case ErrorKind::DatabaseError:
    case ErrorKind::SnapshotKeyCrypto:
      // The cause stays in the log; the caller learns nothing about it.
      return internal(std::string(kInternalMessage));
    case ErrorKind::RecordAlreadyExists:
      // The service's own text goes to the client unchanged here and in the other cases that pass
      // error.text(), so whoever builds such an error is writing for the caller.
      return conflict(error.text());
    case ErrorKind::InvalidInput:
      return invalid_input(error.text());
    case ErrorKind::Unauthorized:
      return unauthorized(error.text());
    case ErrorKind::AccountDisabled:
      return message_kind(K::AccountDisabled, "Account is disabled");
    case ErrorKind::SelfApprovalNotAllowed:
      return message_kind(K::SelfApprovalNotAllowed, "Requesters cannot approve their own request");
    case ErrorKind::SystemClientVoteNotPermitted:
      return coded(K::Forbidden, "System clients cannot vote on approval requests",
                   "system_client_vote_not_permitted");
    case ErrorKind::LastAdminRequired:
      return message_kind(K::LastAdminRequired, "At least one enabled administrator must remain");
    case ErrorKind::SsoManaged:
      return message_kind(K::SsoManaged, "This assignment is managed by SSO group sync");
    case ErrorKind::SsoUserNoLocalPassword:
      return message_kind(
          K::SsoUserNoLocalPassword,
          "SSO users sign in through their identity provider and have no local password");
    case ErrorKind::EnforceSsoRequiresLocalAdmin:
      return message_kind(K::EnforceSsoRequiresLocalAdmin,
                          "Enforcing SSO requires at least one enabled administrator who was not "
                          "granted admin by SSO and has a password");
    case ErrorKind::ScimManaged:
      return message_kind(K::ScimManaged, "This user is managed by SCIM provisioning");
    case ErrorKind::ScimRequiresLocalAdmin:
      return message_kind(K::ScimRequiresLocalAdmin,
                          "Creating a SCIM token requires an enabled local admin with a password "
                          "(break-glass admin)");
    case ErrorKind::ScimTokenLimit:
      return message_kind(K::ScimTokenLimit, "A provider can have at most two active SCIM tokens");
    case ErrorKind::ScimTokenRequired:
      return message_kind(K::ScimTokenRequired, "Create a SCIM token first");
    case ErrorKind::SamlMetadataInvalid:
      return with_message(K::SamlMetadataInvalid, error.text());
    case ErrorKind::SamlCertificateInvalid:
      return with_message(K::SamlCertificateInvalid, error.text());
    case ErrorKind::SamlUnavailable:
      return with_message(K::SamlUnavailable, error.text());
    case ErrorKind::SamlRequiresPublicBaseUrl:
      return with_message(K::SamlRequiresPublicBaseUrl, error.text());
    case ErrorKind::SamlLastCertificate:
      return with_message(K::SamlLastCertificate, error.text());
    // The environments appear twice, joined with ", " in the sentence and as an array in the
    // details, so a client need not parse the message.
    case ErrorKind::LiveStageChange: {
      const auto& environments = error.environments();
      return conflict("Roll the stage back first: the live stage in " + join(environments, ", ") +
                          " cannot be removed or moved to another environment",
                      "live_stage_change", nlohmann::json{{"environments", environments}});
    }
    case ErrorKind::FeatureDeleteBlocked: {
      // The payload must hold the vector type that belongs to this error kind; std::get throws
      // std::bad_variant_access otherwise. The three delete cases below depend on the same
      // pairing.
      auto blocked = describe(std::get<std::vector<DeleteBlocker>>(error.payload()));
      // The text is read and the details are moved within one call. They are separate members, so
      // the order in which the arguments are evaluated does not matter.
      return conflict("The flag cannot be deleted: " + blocked.texts, "feature_delete_blocked",
                      std::move(blocked.details));
    }
    case ErrorKind::EnvironmentDeleteBlocked: {
      auto blocked = describe(std::get<std::vector<EnvironmentDeleteBlocker>>(error.payload()));
      return conflict("The environment cannot be deleted: " + blocked.texts,
                      "environment_delete_blocked", std::move(blocked.details));
    }
    case ErrorKind::TeamDeleteBlocked: {
      auto blocked = describe(std::get<std::vector<TeamDeleteBlocker>>(error.payload()));
      return conflict("The team cannot be deleted: " + blocked.texts + ". Delete them first",
                      "team_delete_blocked", std::move(blocked.details));
    }
    case ErrorKind::ApprovalPolicyDeleteBlocked: {
      auto blocked = describe(std::get<std::vector<ApprovalPolicyDeleteBlocker>>(error.payload()));
      return conflict("The approval policy cannot be deleted: " + blocked.texts +
                          ". Approve, reject or cancel them first",
                      "approval_policy_delete_blocked", std::move(blocked.details));
    }
    case ErrorKind::StageApprovalPending:
      return coded(K::Conflict,
                   "An approval request is pending for this stage: reject the approval request "
                   "instead",
                   "stage_approval_pending");
    case ErrorKind::EncryptionKeyMissing:
      return message_kind(K::EncryptionKeyMissing,
                          "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
    case ErrorKind::SnapshotKeyActive:
      return coded(K::Conflict, "An active snapshot signing key exists; rotate it instead",
                   "snapshot_key_active");
    case ErrorKind::SnapshotKeyNoneActive:
      return coded(K::Conflict, "There is no active snapshot signing key to rotate; create one",
                   "snapshot_key_none_active");
    case ErrorKind::SnapshotKeyMissing:
      return coded(K::Conflict, "There is no active snapshot signing key", "snapshot_key_missing");
    case ErrorKind::SnapshotKeyNotFound:
      return coded(K::NotFound, "No active snapshot signing key with that ID",
                   "snapshot_key_not_found");
    case ErrorKind::RelayExists:
      return coded(K::Conflict, "The relay is already registered", "relay_exists");
    case ErrorKind::RelayNotFound:
      return coded(K::NotFound, "The relay is not registered", "relay_not_found");
  }
  // Also covers an enum value that has no case above; the client then gets the same answer as for
  // a database error.
  return internal(std::string(kInternalMessage));
}

unsigned ApiError::status_code() const { return info(kind_).status; }
std::string_view ApiError::error_name() const { return info(kind_).name; }
std::string_view ApiError::title() const { return info(kind_).title; }

// Builds an object that always has the four members error, message, code and details, with null
// where there is nothing to show. ordered_json keeps them in the order they are assigned, so
// moving these statements changes the output.
nlohmann::ordered_json ApiError::body() const {
  nlohmann::ordered_json body;
  body["error"] = error_name();
  body["message"] =
      kind_ == ApiErrorKind::TooManyRequests ? std::string(kTooManyRequestsMessage) : message_;
  // A general kind built without a code falls through to null. PayloadTooLarge is not general, so
  // it gets its fixed code below whatever code_ holds.
  if (is_general(kind_) && code_) {
    body["code"] = *code_;
  } else if (kind_ == ApiErrorKind::PayloadTooLarge) {
    body["code"] = "payload_too_large";
  } else {
    body["code"] = nullptr;
  }
  if (is_general(kind_) && details_) {
    // nlohmann::json keeps object keys sorted, which is the order the details are written in.
    body["details"] = nlohmann::ordered_json(*details_);
  } else {
    body["details"] = nullptr;
  }
  return body;
}

http::Response ApiError::to_response() const {
  http::Response response = http::Response::json(status_code(), body());
  // Only these two kinds tell the client when to try again, and their factories are the ones that
  // set retry_after_secs_. The value is written as a whole number of seconds, one of the two forms
  // HTTP allows for this header.
  if (kind_ == ApiErrorKind::TooManyRequests || kind_ == ApiErrorKind::Unavailable) {
    response.headers.set("Retry-After", std::to_string(retry_after_secs_));
  }
  return response;
}

inline constexpr std::string_view kServerErrorLogTarget = "cindral_backend::rest::error";

// Splits one failure in two: the debug text goes to the log, and the client gets an internal error
// that carries neither the context nor the cause.
ApiError internal_failure(std::string_view context, const ServiceError& error) {
  // Keyed by the step: every handler that fails to begin a transaction fails the same way.
  log::log_limited(*log::get(kServerErrorLogTarget), spdlog::level::err, context, "{}{}", context,
                   error.debug());
  return ApiError::internal();
}

}  // namespace quorvel::http
