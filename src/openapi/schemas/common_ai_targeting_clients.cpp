// Components shared by the whole API (health, error body, paging record), those of environments,
// targeting contexts and SDK clients, and those of the AI judgment features.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// Structs like this one hold no data. Their static schema() builds the component on demand, and
// its address goes into the table at the end of the file.
struct HealthResponse {
  static Schema schema() {
    return object().required("status", str()).required("version", str());
  }
};

// A client can rely on `error` and `message` only: `code` may be absent or null, and `details`
// accepts any JSON value, so its shape is not promised.
struct ErrorResponse {
  static Schema schema() {
    return object()
        .required("error", str())
        .required("message", str())
        .optional("code", nullable(str()))
        .optional("details", any());
  }
};

// The guards in front of every handler refuse in a body of their own, which sends a browser on
// to the page where the caller can go on.
struct GuardRedirectResponse {
  // The enumeration and the description spell out the same three words, so a new guard needs an
  // entry in both. `redirect` is required, while `message` is optional here, unlike in
  // ErrorResponse.
  static Schema schema() {
    return object()
        .describe(
            "A guard's refusal, naming in `redirect` the page where the caller can go on. "
            "`admin_account_missing`: no administrator exists yet (the page creates the first "
            "one). `log_in_required`: no token, or one that is not a live session (the sign-in "
            "page). `temporary_password_reset_required`: the temporary password must be "
            "replaced first, as `message` says (the page that replaces it).")
        .required("error", string_enum({"admin_account_missing", "log_in_required",
                                        "temporary_password_reset_required"}))
        .required("redirect", str())
        .optional("message", str());
  }
};

// No number may be left out, so an empty result still states its total, for example offset 0,
// limit 20, total 0.
struct PageMeta {
  static Schema schema() {
    return object().required("offset", i64()).required("limit", i64()).required("total", i64());
  }
};

// Environments.

struct EnvironmentResponse {
  // `environmentType` is plain text, so a new type needs no change here. It is required in answers
  // although both requests may leave it out.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("name", str())
        .required("teamId", str())
        .required("active", boolean())
        .required("environmentType", str());
  }
};

// The item is named by text that the compiler does not check. Renaming EnvironmentResponse means
// changing this string and the name in its table row together.
struct EnvironmentsResponse {
  static Schema schema() { return page_of("EnvironmentResponse"); }
};

// `active` has no default, so the caller must state it. `environmentType` may be left out or sent
// as null.
struct CreateEnvironmentRequest {
  static Schema schema() {
    return object()
        .required("name", str())
        .required("active", boolean())
        .optional("environmentType", nullable(str()));
  }
};

// With no required property, a body such as `{"active": false}` can name just the field to change,
// and `{}` fits too.
struct UpdateEnvironmentRequest {
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("active", nullable(boolean()))
        .optional("environmentType", nullable(str()));
  }
};

// Targeting contexts: answers carry entry objects, requests the bare values.

struct ContextEntryResponse {
  // The id exists only on the answer side. A client that reads a context and writes it back must
  // strip it: `[{"id": "7", "value": "eu"}]` is sent as `["eu"]`.
  static Schema schema() { return object().required("id", str()).required("value", str()); }
};

// `entries` is required and not nullable, so a context without entries answers with an empty
// array.
struct ContextResponse {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("teamId", str())
        .required("key", str())
        .required("entries", array_of(ref("ContextEntryResponse")));
  }
};

struct ContextsResponse {
  static Schema schema() { return page_of("ContextResponse"); }
};

// The entry list must be present, but no minimum length is set, so `[]` fits the schema.
struct CreateContextRequest {
  static Schema schema() {
    return object().required("key", str()).required("entries", array_of(str()));
  }
};

// Entries come without ids, so this body cannot address a single stored entry. It can only send a
// list of values.
struct UpdateContextRequest {
  static Schema schema() {
    return object()
        .optional("key", nullable(str()))
        .optional("entries", nullable(array_of(str())));
  }
};

// SDK clients.

struct ClientResponse {
  // One shape serves the create, rotate, get, list and update answers, which is why `apiKey` must
  // stay optional: making it required would break the answers that cannot hold it. `webOrigins` is
  // required here but optional in the requests, so a client with no origins answers `[]`.
  static Schema schema() {
    return object()
        .required("id", str())
        .required("teamId", str())
        .required("environmentId", str())
        .required("name", str())
        .optional("description", nullable(str()))
        .required("enabled", boolean())
        .required("clientType", ref("ClientType"))
        .optional("apiKey",
                  nullable(str()).describe(
                      "The clear API key. Returned only when the client is created or its key\n"
                      "is rotated (`POST /api/v1/clients/{id}/rotate-key`); the backend stores\n"
                      "only a hash, so get, list and update responses never include it."))
        .required("webOrigins", array_of(str()));
  }
};

struct ClientsResponse {
  static Schema schema() { return page_of("ClientResponse"); }
};

// `environmentId` appears here and not in UpdateClientRequest, so a client's environment is chosen
// at creation and the update body cannot change it.
struct CreateClientRequest {
  static Schema schema() {
    return object()
        .required("name", str())
        .optional("description", nullable(str()))
        .optional("enabled", nullable(boolean()))
        .required("clientType", ref("ClientType"))
        .optional("webOrigins", nullable(array_of(str())))
        .required("environmentId", str());
  }
};

// `clientType` goes through ref_or_null so that it accepts null like the other properties of this
// body. A plain ref, as in the create body, would not say so.
struct UpdateClientRequest {
  static Schema schema() {
    return object()
        .optional("name", nullable(str()))
        .optional("description", nullable(str()))
        .optional("enabled", nullable(boolean()))
        .optional("clientType", ref_or_null("ClientType"))
        .optional("webOrigins", nullable(array_of(str())));
  }
};

// The answer and both client requests refer to this list, so a word added or removed here changes
// all three.
struct ClientType {
  static Schema schema() { return string_enum({"WEB", "BACKEND"}); }
};

// `notes` is required, so a capability with nothing to add sends an empty string, not a missing
// field. `status` is free text, with no fixed list of words.
struct CompatibilityCapability {
  static Schema schema() {
    return object().required("name", str()).required("status", str()).required("notes", str());
  }
};

// AI status, team settings and the justification check.

struct AiStatusResponse {
  // `model` depends on `available`: without a key the answer is `{"available": false, "model":
  // null}`.
  static Schema schema() {
    return object()
        .required("available",
                  boolean().describe("True when the server has a Tessaron API key."))
        .optional("model", nullable(str()).describe("Pinned model id; null when unavailable."));
  }
};

// The four toggles stay required when `available` is false, so the team's choices are still
// reported while they have no effect. They also need values for a team that never saved, whose
// `updatedAt` is null.
struct TeamAiSettingsResponse {
  static Schema schema() {
    return object()
        .required("available",
                  boolean().describe(
                      "False when the server has no Tessaron API key; toggles then have no "
                      "effect."))
        .required("approvalRisk", boolean())
        .required("justificationCheck", boolean())
        .required("flagKind", boolean())
        .required("nlSearch", boolean())
        // A time stamp, written without the date-time format.
        .optional("updatedAt",
                  nullable(str()).describe("RFC 3339; null when the team never saved settings."));
  }
};

// Unlike the other update bodies here, this one is not partial. To flip one toggle, a client must
// send the other three with their current values.
struct UpdateTeamAiSettingsRequest {
  static Schema schema() {
    return object()
        .required("approvalRisk", boolean())
        .required("justificationCheck", boolean())
        .required("flagKind", boolean())
        .required("nlSearch", boolean());
  }
};

// The length limit stands in the description only, so a tool that reads just the schema's
// constraints does not know it.
struct JustificationCheckRequest {
  static Schema schema() {
    return object()
        .required("reasonKind", ref("ReasonKind"))
        .required("reason", str().describe("1 to 1000 characters."))
        .optional("featureKey", nullable(str()));
  }
};

// Only `available` can be required, because the short answer has nothing else. The last describe()
// is chained on the object and covers the whole body, while those inside the parentheses belong to
// one property.
struct JustificationCheckResponse {
  static Schema schema() {
    return object()
        .required("available", boolean())
        .optional("verdict", nullable(str()).describe("`ok` or `weak`."))
        .optional("probability",
                  nullable(f64()).describe(
                      "How likely the reason names a real cause, from 0 to 1."))
        .optional("hints", nullable(array_of(str())))
        .optional("source", nullable(str()).describe("`rule` or `model`."))
        .describe(
            "`{ \"available\": false }` when the check cannot run. Every other field is\n"
            "present only when `available` is true.");
  }
};

// These words name the place where a reason is typed, not its cause. A new place that sends
// reasons to the check needs its own word here.
struct ReasonKind {
  static Schema schema() {
    return string_enum({"emergency_disable", "emergency_enable", "freeze_override",
                        "scheduled_change", "archive_cleanup", "freeze_window", "stage_change"})
        .describe("Where a free-text reason is accepted.");
  }
};

// Flag suggestions and flag kinds.

struct FeatureSuggestionsRequest {
  // The key alone is enough to ask, as in `{"key": "new-checkout"}`. The other fields only add
  // text to judge by.
  static Schema schema() {
    return object()
        .required("key", str())
        .optional("description", nullable(str()))
        .optional("purpose", nullable(str()))
        .optional("tags", nullable(array_of(str())));
  }
};

// `kind` has three states a client must tell apart: absent when suggestions cannot run, null when
// the model is unsure, and an object when it has an answer.
struct FeatureSuggestionsResponse {
  static Schema schema() {
    return object()
        .required("available", boolean())
        .optional("kind", ref_or_null("KindSuggestionResponse"))
        .optional("tags", nullable(array_of(ref("TagSuggestionResponse"))))
        .describe(
            "`{ \"available\": false }` when suggestions cannot run. `kind` and `tags` are\n"
            "present only when `available` is true; `kind` is null when the model is not\n"
            "sure.");
  }
};

// `probabilities` is an open map and not tied to FlagKind, because it has one key more than the
// five kinds: `unknown`. That word can therefore appear as a key but never as `value`.
struct KindSuggestionResponse {
  static Schema schema() {
    return object()
        .required("value", ref("FlagKind").describe(
                               "`release`, `experiment`, `ops`, `permission`, or `config`."))
        .required("probabilities",
                  map_of(f64()).describe("Probability per option, including `unknown`."))
        .required("confidence", f64());
  }
};

// Each tag has a probability of its own, so a client can apply its own threshold.
struct TagSuggestionResponse {
  static Schema schema() {
    return object().required("tag", str()).required("probability", f64());
  }
};

// The lower bound admits 0, the answer of a call that queued nothing.
struct FlagKindBackfillResponse {
  static Schema schema() {
    return object().required("queued",
                             i64().min(0).describe("Judgments queued by this call."));
  }
};

// `unknown` and `unclassified` are left out because they are a model option and a search filter,
// not kinds a flag can store. The descriptions in KindSuggestionResponse and
// NlSearchFiltersApplied list these five words by hand, so a new kind must be added there too.
struct FlagKind {
  static Schema schema() {
    return string_enum({"release", "experiment", "ops", "permission", "config"})
        .describe("What a feature flag is for. Chosen by a user or classified by AI (AI-30).");
  }
};

// The description of `flagKind` in UpdateFeatureRequest tells when a kind becomes a `user` kind:
// on a different value or on null.
struct FlagKindSource {
  static Schema schema() {
    return string_enum({"ai", "user"})
        .describe("Who set the stored flag kind. A `user` kind is never changed by AI.");
  }
};

// Natural-language search.

struct NlSearchRequest {
  // The length counts after trimming: `"  ab "` has 5 characters as sent but only 2 that count,
  // which is too short.
  static Schema schema() {
    return object()
        .required("query", str().describe("3 to 300 characters after trimming."))
        .optional("limit", nullable(i64()).describe("1 to 20; 10 when absent."));
  }
};

// `filtersApplied` tells the client how its sentence was understood, apart from the matches
// themselves.
struct NlSearchResponse {
  static Schema schema() {
    return object()
        .required("available", boolean())
        .optional("filtersApplied", ref_or_null("NlSearchFiltersApplied"))
        .optional("results", nullable(array_of(ref("NlSearchResult"))))
        .describe(
            "`{ \"available\": false }` when the search cannot run. The other fields are\n"
            "present only when `available` is true.");
  }
};

// A null `relevance` is not a score of 0. It means that no ranking took place, so a client should
// not sort or hide results by it.
struct NlSearchResult {
  static Schema schema() {
    return object()
        .required("feature", ref("FeatureResponse")
                                 .describe("Same shape as an item of `GET /teams/{team_id}/features`."))
        .optional("relevance",
                  nullable(f64()).describe("0 to 1; null when the query named no topic and the "
                                           "results were not reranked."));
  }
};

// Presence carries meaning here: `"stale": false` says the search filtered on that value, while a
// missing `stale` says it did not filter on staleness at all.
struct NlSearchFiltersApplied {
  static Schema schema() {
    return object()
        .optional("lifecycleStage", ref_or_null("LifecycleStage"))
        .optional("stale", nullable(boolean()))
        .optional("expired", nullable(boolean()))
        .optional("featureType", ref_or_null("FeatureType"))
        .optional("dependencyStatus", nullable(str()))
        .optional("approvalStatus", nullable(str()))
        // A plain text, not the FlagKind enumeration: the search also filters `unclassified`.
        .optional("flagKind", nullable(str()).describe("`release`, `experiment`, `ops`, "
                                                       "`permission`, `config`, or "
                                                       "`unclassified`."))
        .optional("tag", nullable(str()))
        .optional("owner", nullable(str()))
        .describe(
            "The list filters the search applied, named like `FeatureListQuery`. A field\n"
            "is present only when the search applied it.");
  }
};

// Each row pairs a component name with the address of its builder, so no schema is built until a
// caller uses the pointer. The name must match the text given to ref() or page_of(), and nothing
// at compile time checks that. A new struct needs a row here to be handed out. Rows that do not
// set `collector` leave it at its default.
std::span<const Component> common_ai_targeting_clients_table() {
  static const Component table[] = {
      {"HealthResponse", &HealthResponse::schema},
      {"ErrorResponse", &ErrorResponse::schema},
      {"GuardRedirectResponse", &GuardRedirectResponse::schema},
      {"PageMeta", &PageMeta::schema},
      {"EnvironmentResponse", &EnvironmentResponse::schema},
      {"EnvironmentsResponse", &EnvironmentsResponse::schema},
      {"CreateEnvironmentRequest", &CreateEnvironmentRequest::schema},
      {"UpdateEnvironmentRequest", &UpdateEnvironmentRequest::schema},
      {"ContextEntryResponse", &ContextEntryResponse::schema},
      {"ContextResponse", &ContextResponse::schema},
      {"ContextsResponse", &ContextsResponse::schema},
      {"CreateContextRequest", &CreateContextRequest::schema},
      {"UpdateContextRequest", &UpdateContextRequest::schema},
      {"ClientResponse", &ClientResponse::schema},
      {"ClientsResponse", &ClientsResponse::schema},
      // Both requests refer to ClientType, which reaches the document on its own.
      {.name = "CreateClientRequest", .schema = &CreateClientRequest::schema, .collector = false},
      {.name = "UpdateClientRequest", .schema = &UpdateClientRequest::schema, .collector = false},
      {"ClientType", &ClientType::schema},
      {"CompatibilityCapability", &CompatibilityCapability::schema},
      {"AiStatusResponse", &AiStatusResponse::schema},
      {"TeamAiSettingsResponse", &TeamAiSettingsResponse::schema},
      {"UpdateTeamAiSettingsRequest", &UpdateTeamAiSettingsRequest::schema},
      {"JustificationCheckRequest", &JustificationCheckRequest::schema},
      {"JustificationCheckResponse", &JustificationCheckResponse::schema},
      {"ReasonKind", &ReasonKind::schema},
      {"FeatureSuggestionsRequest", &FeatureSuggestionsRequest::schema},
      {"FeatureSuggestionsResponse", &FeatureSuggestionsResponse::schema},
      {"KindSuggestionResponse", &KindSuggestionResponse::schema},
      {"TagSuggestionResponse", &TagSuggestionResponse::schema},
      {"FlagKindBackfillResponse", &FlagKindBackfillResponse::schema},
      {"FlagKind", &FlagKind::schema},
      {"FlagKindSource", &FlagKindSource::schema},
      {"NlSearchRequest", &NlSearchRequest::schema},
      {"NlSearchResponse", &NlSearchResponse::schema},
      {"NlSearchResult", &NlSearchResult::schema},
      {"NlSearchFiltersApplied", &NlSearchFiltersApplied::schema},
  };
  // The span takes its length from the array, so adding a row needs no count. It stays valid after
  // the return only because the table is static.
  return table;
}

}  // namespace quorvel::openapi
