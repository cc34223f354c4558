/*
 * Decodes, authorises and carries out the two emergency switches. Each handler decodes its body,
 * runs the shared `emergency_call` steps, makes its change inside `in_own_transaction` and leaves
 * the rest to `emergency_answer`. That order matters: a refusal at any earlier step returns before
 * the transaction opens, and nothing is announced or handed to the justification check unless the
 * transaction succeeded. The handlers share no state of their own; what they need travels in
 * `EmergencyCall` and in the `KillSwitchChange` that the transaction returns.
 */
#include "rest/flags/feature_emergency.hpp"

#include <cstdint>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/transaction.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_tx.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// Both limits are inclusive: 5 and 500 bytes pass, 4 and 501 are refused. The messages in
// `validate_emergency_reason` spell the numbers out, so a change here must be made there too.
constexpr std::size_t kEmergencyReasonMinBytes = 5;
constexpr std::size_t kEmergencyReasonMaxBytes = 500;

struct EmergencyEnableRequest {
  std::string reason;
};

// An optional field that the body omits stays `nullopt` and is passed on to the kill switch that
// way, so the transaction can tell "not given" from any given value.
struct EmergencyDisableRequest {
  std::string reason;
  std::optional<std::int32_t> rollback_in_minutes;
  std::optional<Timestamp> expires_at;
};

// The position of a name here is the index its decoder reads: `(*fields)[0]` is the reason in both
// requests, `[1]` the rollback minutes and `[2]` the expiry. Reordering a list without its decoder
// would read one field as another.
constexpr std::string_view kEmergencyEnableFields[] = {"reason"};
constexpr std::string_view kEmergencyDisableFields[] = {"reason", "rollbackInMinutes",
                                                        "expiresAt"};

// The reason, required.
json::Decoded<std::string> emergency_reason_field(const json::Json* value) {
  // A null pointer stands for a key the body does not have, which gets its own "missing" error; a
  // reason that is present but of the wrong type fails in the read below.
  if (value == nullptr) return std::unexpected(json::missing_field("reason"));
  return json::read<std::string>(*value);
}

json::Decoded<EmergencyEnableRequest> decode_emergency_enable(const json::Json& body) {
  auto fields = json::record_fields(body, "EmergencyEnableRequest", kEmergencyEnableFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto reason = emergency_reason_field((*fields)[0]);
  if (!reason) return std::unexpected(std::move(reason.error()));
  return EmergencyEnableRequest{std::move(*reason)};
}

json::Decoded<EmergencyDisableRequest> decode_emergency_disable(const json::Json& body) {
  // The tail of 2 covers `rollbackInMinutes` and `expiresAt`, the last two names of the list, so a
  // new required field has to go before them.
  auto fields = json::record_fields(body, "EmergencyDisableRequest", kEmergencyDisableFields,
                                    /*optional_tail=*/2);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto reason = emergency_reason_field((*fields)[0]);
  if (!reason) return std::unexpected(std::move(reason.error()));
  // Only the reason is set here; the other two members start empty and are filled below if their
  // slot holds a value.
  EmergencyDisableRequest request{.reason = std::move(*reason)};
  if (const json::Json* minutes = (*fields)[1]) {
    auto read = json::read<std::optional<std::int32_t>>(*minutes);
    if (!read) return std::unexpected(std::move(read.error()));
    request.rollback_in_minutes = *read;
  }
  if (const json::Json* expires = (*fields)[2]) {
    auto read = json::read<std::optional<Timestamp>>(*expires);
    if (!read) return std::unexpected(std::move(read.error()));
    request.expires_at = *read;
  }
  return request;
}

// The shared first steps: the flag id, the caller, the right to an emergency override (a
// refusal is recorded as a handler deny before it is answered) and the reason. Answers the
// flag id, the actor and the trimmed reason.
struct EmergencyCall {
  Uuid feature_id;
  logic::FeatureActor actor;
  std::string reason;
};

std::expected<EmergencyCall, ApiError> emergency_call(const http::RequestContext& context,
                                                      std::string_view reason) {
  // A path without the parameter is treated as an empty id, so both cases go through the one
  // parser and its error.
  auto id = parse_id(context.param("id").value_or(""), "feature id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The deny is written through the pool while no change transaction is open yet, so no later
  // rollback of a change can take the record with it.
  if (!logic::is_team_admin(*caller)) {
    logic::record_request_deny("emergency_override", "team_admin_required", context.app().pool,
                               *caller, logic::ResourceKind::Feature, *id, std::nullopt);
    return std::unexpected(
        ApiError::forbidden("Only system admins or Team Admins can apply emergency overrides"));
  }
  // The reason is judged only after the right to override: a caller who is not a team admin and
  // sends a two-letter reason is told "forbidden", not "too short". A body that cannot be decoded
  // is refused earlier still, in the handlers.
  auto trimmed = validate_emergency_reason(reason);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  return EmergencyCall{.feature_id = *id,
                       .actor = logic::FeatureActor{.name = caller->username,
                                                    .id = caller->user_id},
                       .reason = std::move(*trimmed)};
}

// After the commit: the flag announced as it now stands, the reason handed to the
// justification check, then the whole flag answered.
http::HandlerResult emergency_answer(const app::AppState& app, const EmergencyCall& call,
                                     logic::KillSwitchChange changed,
                                     logic::judgment::ReasonKind kind) {
  feature_handler_step(*app.features, call.feature_id);
  // This must come before the load below, which moves `changed.feature` away; the check still
  // needs the flag's team and key from it. The activity id ties the reason to the record written
  // in the transaction.
  record_flag_change_justification(app.judgments.get(), changed.activity_id, call.reason,
                                   changed.feature, kind);
  // The stages, relationships and variants are read afresh for the answer. A failure here is
  // answered as an error although the change is already committed and announced.
  auto answer = load_feature_for_handler(std::move(changed.feature), *app.features);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return http::Response::json(200, logic::to_json(*answer));
}

http::HandlerResult emergency_enable_feature(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_emergency_enable, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto call = emergency_call(context, body->reason);
  if (!call) return std::unexpected(std::move(call.error()));

  // The lambda borrows `app` and `call` by reference, which holds because its result is needed,
  // and so it has run, before the handler goes on. If it fails, the handler returns the error and
  // `emergency_answer` is not reached.
  auto changed = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::record_emergency_enable(tx, *app.activities, call->feature_id.to_string(),
                                          call->reason, call->actor);
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return emergency_answer(app, *call, std::move(*changed),
                          logic::judgment::ReasonKind::EmergencyEnable);
}

http::HandlerResult emergency_disable_feature(http::RequestContext& context) {
  const auto& app = context.app();
  auto body =
      read_json_body(context.request(), decode_emergency_disable, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto call = emergency_call(context, body->reason);
  if (!call) return std::unexpected(std::move(call.error()));
  // The expiry is compared with the clock once, before the transaction starts, so an expiry
  // already past costs no write and no lock on the flag.
  if (auto future = validate_emergency_expiry(body->expires_at, now()); !future) {
    return std::unexpected(std::move(future.error()));
  }

  auto changed = in_own_transaction(app, [&](db::Tx& tx) {
    // The rollback delay and the expiry are passed side by side, each still optional; how they
    // shape the override is decided inside this call, not in the handler.
    return logic::record_kill_switch_activation(tx, *app.activities,
                                                call->feature_id.to_string(), call->reason,
                                                call->actor, body->rollback_in_minutes,
                                                body->expires_at);
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return emergency_answer(app, *call, std::move(*changed),
                          logic::judgment::ReasonKind::EmergencyDisable);
}

}  // namespace

// Length is taken after trimming, so "  abc  " counts as 3 bytes and is refused although it was
// sent as 7. Since bytes are counted, three two-byte letters make 6 and pass the minimum.
std::expected<std::string, ApiError> validate_emergency_reason(std::string_view reason) {
  const std::string_view trimmed = text::trim(reason);
  // Counted in bytes, as the limits always were, although the messages speak of characters.
  if (trimmed.size() < kEmergencyReasonMinBytes) {
    return std::unexpected(
        ApiError::invalid_input("Emergency reason must be at least 5 characters"));
  }
  if (trimmed.size() > kEmergencyReasonMaxBytes) {
    return std::unexpected(
        ApiError::invalid_input("Emergency reason must be at most 500 characters"));
  }
  return std::string(trimmed);
}

// No expiry passes. An expiry equal to `at` is refused, since the comparison is "not later than";
// the moment is a parameter so that the rule itself reads no clock.
std::expected<void, ApiError> validate_emergency_expiry(const std::optional<Timestamp>& expires_at,
                                                        Timestamp at) {
  if (expires_at && *expires_at <= at) {
    return std::unexpected(
        ApiError::invalid_input("Emergency override expiry must be in the future"));
  }
  return {};
}

std::vector<http::Route> feature_emergency_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/features/{id}/emergency-enable",
       .operation = "emergency_enable_feature",
       .handler = emergency_enable_feature},
      {.method = "POST",
       .pattern = "/api/v1/features/{id}/emergency-disable",
       .operation = "emergency_disable_feature",
       .handler = emergency_disable_feature},
  };
}

}  // namespace quorvel::rest
