/*
 * Turns a raw delivery body into a stored event row and, for a status change, a run of the status
 * rules. JiraInboundLogic::receive drives the work: strict parse, parse_jira_event, hash,
 * store_first_delivery, rule run, record_event_outcome; the free functions do their parts without
 * touching the store. One row is filled step by step, and its id, made up front, ties the stored
 * row to its outcome and to the comment job. Before the hash, a delivery can end early with a row
 * that says why; after the row is stored, a failed rule run is written into the outcome instead of
 * being returned as an error.
 */
#include "logic/integrations/jira/jira_inbound.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/hash.hpp"
#include "logic/integrations/jira/jira_signature.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_jobs.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

// The trimmed text of a string that is not blank.
std::optional<std::string> non_blank_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The view points into the JSON value's own string, so the copy lets the result outlive the
  // document.
  return std::string(trimmed);
}

// `fields.status.name`, when it names a status.
std::optional<std::string> fields_status(const Json& fields) {
  const Json* status = json::find(fields, "status");
  return status == nullptr ? std::nullopt : non_blank_text(json::find(*status, "name"));
}

// The first changelog item about the status, its `field` compared without regard to ASCII case.
const Json* status_item(const Json& changelog) {
  const Json* items = json::find(changelog, "items");
  if (items == nullptr || !items->is_array()) return nullptr;
  for (const auto& item : *items) {
    const Json* field = json::find(item, "field");
    // get_ref throws on a value of another type, so the string check has to come first.
    if (field != nullptr && field->is_string() &&
        text::iequals_ascii(field->get_ref<const std::string&>(), "status")) {
      // The pointer refers into the changelog and is valid only as long as the parsed body.
      return &item;
    }
  }
  return nullptr;
}

// Turns a failed lookup into "no text", since scalar_text needs a value to refer to.
std::optional<std::string> text_or_nothing(const Json* value) {
  return value == nullptr ? std::nullopt : scalar_text(*value);
}

// A stored actor part: missing and null are nobody; anything but a string does not read.
std::optional<std::optional<std::string>> stored_actor_part(const Json* value) {
  // The outer optional says whether the value could be read, the inner one whether it names
  // anybody. Spelling out the inner type keeps "nobody" from collapsing into "unreadable".
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>(value->get<std::string>());
}

// Texts that are not UTF-8 cannot come out of a parsed body; replacing them keeps a hash
// computable whatever a caller passes.
std::string compact_identity_text(const Json& value) {
  // Indent -1 gives the single-line form without extra spaces. Another format would change the
  // hashes, and repeats would no longer match rows stored before the change.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Yields a value even for an actor without any part: then both members are null.
std::optional<Json> stored_actor(const JiraActor& actor) { return Json(jira_actor_json(actor)); }

}  // namespace

std::string_view jira_payload_error_text(JiraPayloadError error) {
  switch (error) {
    case JiraPayloadError::NotADelivery:
      return "body is not a Jira webhook or issue";
    case JiraPayloadError::BadIssueKey:
      return "issue key is missing or invalid";
    case JiraPayloadError::NoStatus:
      return "issue has no fields.status.name";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets a compiler
  // warn when a new enumerator has no case.
  return "body is not a Jira webhook or issue";
}

std::expected<JiraInboundEvent, JiraPayloadError> parse_jira_event(const Json& body) {
  if (!body.is_object()) return std::unexpected(JiraPayloadError::NotADelivery);

  // These point into `body` and stay null when the part is absent; what the event keeps is copied
  // out of them.
  const Json* issue = nullptr;
  const Json* user = nullptr;
  const Json* changelog = nullptr;
  const bool webhook = body.contains("webhookEvent");
  if (webhook) {
    issue = json::find(body, "issue");
    // The mere presence of `webhookEvent` settles the form, so such a body without an issue object
    // is refused here and never tried as an Automation body.
    if (issue == nullptr || !issue->is_object()) {
      return std::unexpected(JiraPayloadError::NotADelivery);
    }
    user = json::find(body, "user");
    changelog = json::find(body, "changelog");
  } else if (const Json* wrapped = json::find(body, "issue");
             wrapped != nullptr && wrapped->is_object()) {
    issue = wrapped;
    user = json::find(body, "user");
  } else if (body.contains("key") && body.contains("fields")) {
    // With the bare issue no user is looked up, so the event's actor stays empty.
    issue = &body;
  } else {
    return std::unexpected(JiraPayloadError::NotADelivery);
  }

  JiraInboundEvent event;
  const Json* key = json::find(*issue, "key");
  if (key == nullptr || !key->is_string()) return std::unexpected(JiraPayloadError::BadIssueKey);
  auto normalized = validate_jira_issue_key(key->get_ref<const std::string&>());
  // The validator's own message speaks of `externalKey`, a name the delivery does not use, so it
  // is replaced by the payload error.
  if (!normalized) return std::unexpected(JiraPayloadError::BadIssueKey);
  event.issue_key = std::move(*normalized);

  // Missing or malformed `fields` leave the default empty object, so the lookups below simply find
  // nothing.
  if (const Json* fields = json::find(*issue, "fields"); fields != nullptr && fields->is_object()) {
    event.fields = *fields;
  }
  event.status = fields_status(event.fields);
  // Points into event.fields, which must therefore stay unchanged until the reference is taken
  // below.
  const Json* updated = json::find(event.fields, "updated");

  if (!webhook) {
    if (!event.status) return std::unexpected(JiraPayloadError::NoStatus);
    event.status_changed = true;
    event.delivery_ref = text_or_nothing(updated);
  } else {
    if (changelog != nullptr) {
      if (const Json* item = status_item(*changelog)) {
        // The changelog's new status wins over the issue's own: an item moving to "Done" gives
        // "Done" even if `fields` still says "In Review". A blank `toString` keeps the status from
        // `fields`, and if that is missing too, the delivery is no status change.
        if (auto moved_to = non_blank_text(json::find(*item, "toString"))) {
          event.status = std::move(moved_to);
        }
        event.status_changed = event.status.has_value();
      }
      event.delivery_ref = text_or_nothing(json::find(*changelog, "id"));
    }
    // Covers a missing changelog as well as one without a usable id. If `updated` gives no text
    // either, the reference stays empty and the hash rests on key, status and environments alone.
    if (!event.delivery_ref) event.delivery_ref = text_or_nothing(updated);
  }

  if (user != nullptr) event.actor = parse_jira_actor(*user);
  return event;
}

JiraActor parse_jira_actor(const Json& user) {
  JiraActor actor;
  if (!user.is_object()) return actor;
  // The order is the preference, and blank values are passed over: {"accountId": " ", "key":
  // "u42"} gives "u42".
  for (std::string_view name : {"accountId", "key", "name"}) {
    if (auto id = non_blank_text(json::find(user, name))) {
      actor.account_id = std::move(id);
      break;
    }
  }
  actor.display_name = non_blank_text(json::find(user, "displayName"));
  return actor;
}

nlohmann::ordered_json jira_actor_json(const JiraActor& actor) {
  nlohmann::ordered_json stored;
  stored["accountId"] = quorvel::json::or_null(actor.account_id);
  stored["displayName"] = quorvel::json::or_null(actor.display_name);
  return stored;
}

std::optional<JiraActor> read_jira_actor(const Json& stored) {
  const Json* account_id = nullptr;
  const Json* display_name = nullptr;
  if (stored.is_object()) {
    account_id = json::find(stored, "accountId");
    // A missing member leaves its pointer null, which stored_actor_part reads as nobody.
    display_name = json::find(stored, "displayName");
  } else if (stored.is_array() && stored.size() == 2) {
    account_id = &stored[0];
    display_name = &stored[1];
  } else {
    return std::nullopt;
  }
  auto account = stored_actor_part(account_id);
  auto display = stored_actor_part(display_name);
  // One unreadable part voids the whole actor: {"accountId": 7} gives none, whereas {} gives an
  // actor with both parts absent.
  if (!account || !display) return std::nullopt;
  return JiraActor{.account_id = std::move(*account), .display_name = std::move(*display)};
}

std::optional<std::string> scalar_text(const Json& value) {
  // The number 10042 and the string "10042" give the same text, so a delivery reference does not
  // depend on which of the two was sent.
  if (value.is_number()) return value.dump();
  return non_blank_text(&value);
}

std::string delivery_hash(std::string_view issue_key, std::string_view status,
                          std::vector<std::string> environment_values,
                          const std::optional<std::string>& delivery_ref) {
  // Sorts the by-value parameter, so the caller's own list keeps its order.
  std::ranges::sort(environment_values);
  // JSON quoting keeps neighbouring parts from running into each other, as in
  // ["PROJ-1","Done",["prod","qa"],"10042"]. An absent reference is a bare null, distinct from the
  // string "null".
  const Json identity = Json::array({Json(std::string(issue_key)), Json(std::string(status)),
                                     Json(std::move(environment_values)),
                                     quorvel::json::or_null<Json>(delivery_ref)});
  return crypto::sha256_hex(compact_identity_text(identity));
}

std::optional<std::vector<std::string>> inbound_comment_lines(
    std::string_view status, const std::vector<RuleResult>& results,
    const std::vector<std::string>& unknown_environments,
    const std::vector<std::string>& unknown_features) {
  if (results.empty() && unknown_environments.empty() && unknown_features.empty()) {
    return std::nullopt;
  }
  // No results but unknown environments "qa" and "uat" still make two lines: "Quorvel: Jira status
  // 'Done'" and "Unknown environment values: qa, uat".
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Quorvel: Jira status '{}'", status));
  for (const auto& result : results) {
    std::string line = fmt::format("{} \u00b7 {}: {} {}", result.feature_key, result.environment,
                                   result.action, rule_outcome_text(result.outcome));
    // An empty reason counts as none, so no line ends in a dangling colon.
    if (result.reason && !result.reason->empty()) line += ": " + *result.reason;
    lines.push_back(std::move(line));
  }
  if (!unknown_environments.empty()) {
    lines.push_back(
        fmt::format("Unknown environment values: {}", fmt::join(unknown_environments, ", ")));
  }
  if (!unknown_features.empty()) {
    lines.push_back(fmt::format("Unknown features: {}", fmt::join(unknown_features, ", ")));
  }
  return lines;
}

std::optional<db::NewJiraOutboundJob> inbound_comment_job(
    const std::optional<std::vector<std::string>>& lines, const Uuid& integration_id,
    const std::string& issue_key, const Uuid& event_id) {
  if (!lines) return std::nullopt;
  // No feature is set because the one comment reports on the run as a whole, which may cover
  // several flags.
  return db::NewJiraOutboundJob{
      .integration_id = integration_id,
      .issue_key = issue_key,
      .feature_id = std::nullopt,
      .kind = db::JiraOutboundJobKind::Comment,
      .payload = to_json(JiraCommentPayload{.lines = *lines}),
      .dedupe_key = "event:" + event_id.to_string(),
  };
}

// The methods dereference all three without a check, so none may be null.
JiraInboundLogic::JiraInboundLogic(std::unique_ptr<db::JiraIntegrationRepository> integrations,
                                   std::unique_ptr<db::JiraEventRepository> events,
                                   std::unique_ptr<JiraRuleEngine> rules)
    : integrations_(std::move(integrations)),
      events_(std::move(events)),
      rules_(std::move(rules)) {}

Result<ReceivedJiraEvent> JiraInboundLogic::store_as_is(db::NewJiraEvent event) const {
  auto row = events_->insert_event(event);
  if (!row) return fail(std::move(row).error());
  return ReceivedJiraEvent{.row = std::move(*row)};
}

Result<ReceivedJiraEvent> JiraInboundLogic::store_refused(db::NewJiraEvent event,
                                                          std::string error) const {
  // Copied rather than moved, because the same text becomes the refusal below.
  event.error = error;
  // A store failure takes precedence: the caller then gets that error instead of the refusal.
  if (auto stored = events_->insert_event(event); !stored) return fail(std::move(stored).error());
  return fail(ServiceError::invalid_input(std::move(error)));
}

Result<ReceivedJiraEvent> JiraInboundLogic::receive(const db::JiraIntegration& integration,
                                                    std::string_view body) const {
  db::NewJiraEvent row{.id = Uuid::v4(), .integration_id = integration.id};

  auto document = quorvel::json::parse_json_strict(body);
  if (!document) return store_refused(std::move(row), "body is not JSON: " + document.error());
  // No stored text can hold a NUL character: a delivery that carries one is refused as a whole
  // rather than failing in the store half-way through.
  if (auto position = quorvel::json::nul_position(body, *document)) {
    return store_refused(std::move(row), *position + ": NUL characters are not allowed");
  }
  auto event = parse_jira_event(*document);
  if (!event) {
    return store_refused(std::move(row), std::string(jira_payload_error_text(event.error())));
  }

  // Filled only once the body has been read, so the rows of refused deliveries carry no key,
  // status or actor.
  row.issue_key = event->issue_key;
  row.jira_status = event->status;
  row.jira_actor = stored_actor(event->actor);
  // A webhook about another edit can still carry the issue's current status, so having a status is
  // not enough. The first test also covers the dereferences of `status` further down.
  if (!event->status || !event->status_changed) {
    row.ignored = std::string(kJiraNoStatusChange);
    return store_as_is(std::move(row));
  }

  // Loaded before the row is stored: a delivery whose rules cannot be read leaves no row, and
  // Jira's retry finds no earlier delivery.
  auto rules = integrations_->list_status_rules(integration.id);
  if (!rules) return fail(std::move(rules).error());

  row.delivery_hash = delivery_hash(event->issue_key, *event->status,
                                    jira_field_values(event->fields, integration.environment_field),
                                    event->delivery_ref);
  // The second argument is how far back an earlier delivery still counts: with a window of 600
  // seconds, one arriving at 12:10:00 looks back to 12:00:00.
  auto first = events_->store_first_delivery(row, now() - db::kJiraDedupeWindow);
  if (!first) return fail(std::move(first).error());
  // Returning here is what keeps a repeat from running the rules a second time.
  if (first->duplicate) return ReceivedJiraEvent{.row = std::move(first->row), .duplicate = true};

  db::JiraEventOutcome outcome;
  std::vector<db::NewJiraOutboundJob> jobs;
  auto run = rules_->run(integration, *rules, *event);
  if (!run) {
    const std::string failure = run.error().message();
    log::get(kJiraEventsLogTarget)
        ->error("Jira integration {}: event processing failed: {}", integration.id.to_string(),
                failure);
    // The results stay unset and no comment is queued; the failure reaches the caller through
    // `processing_failed`, not as an error.
    outcome.error = failure;
  } else {
    outcome.results = Json(to_json(run->results));
    outcome.unknown_environments = run->unknown_environments;
    outcome.unknown_features = run->unknown_features;
    // Both switches must be on, and a run with nothing to report still queues no job.
    if (integration.writeback_enabled && integration.writeback_comments) {
      auto lines = inbound_comment_lines(*event->status, run->results, run->unknown_environments,
                                         run->unknown_features);
      if (auto job = inbound_comment_job(lines, integration.id, event->issue_key, row.id)) {
        jobs.push_back(std::move(*job));
      }
    }
  }

  // Must use the id the row was stored under, the same one that is in the job's dedupe key. After
  // a failed run `jobs` is empty and only the error is recorded.
  auto recorded = events_->record_event_outcome(row.id, outcome, jobs);
  if (!recorded) return fail(std::move(recorded).error());
  // The row went with its integration while the rules ran: the integration is unknown now.
  if (!*recorded) return fail(refuse_inbound_delivery());
  return ReceivedJiraEvent{.row = std::move(**recorded), .processing_failed = !run.has_value()};
}

Result<db::JiraEventPage> JiraInboundLogic::list_events(const Uuid& integration_id,
                                                        std::int64_t offset,
                                                        std::int64_t limit) const {
  return events_->list_integration_events(integration_id, offset, limit);
}

}  // namespace quorvel::logic
