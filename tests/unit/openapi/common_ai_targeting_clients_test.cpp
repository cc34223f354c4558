/*
 * Pins the OpenAPI schemas for shared responses, environments, contexts, clients and the AI
 * features, so that a change to what API readers see fails a test. Tables passed to the expect_
 * helpers cover property names, required names, single property forms and collected schemas, while
 * dump_of and json_of serve direct comparisons of whole schemas and long descriptions. The same
 * schema often appears in several tests, each looking at another side of it, so one changed field
 * can call for edits in more than one table. The tests hold no shared state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "openapi/components.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::common_ai_targeting_clients_test {
namespace {

using namespace probe;

// The second list of a row is sorted by byte and the third keeps the order of declaration, so
// PageMeta reads limit, offset, total in one and offset, limit, total in the other. A field
// missing from the third list may be left out of the JSON.
TEST(CommonAiTargetingClientsSchemaTest, PropertiesInByteOrderRequiredInDeclarationOrder) {
  // Several rows carry a rule of the API. The update bodies for environments, contexts and clients
  // require nothing, but UpdateTeamAiSettingsRequest requires all four settings, so it cannot be
  // sent in part. UpdateClientRequest has no environmentId, although CreateClientRequest requires
  // one. The check, suggestion and search responses require available alone, which is what allows
  // the short answer with available set to false that their descriptions mention.
  expect_shapes({
      {"HealthResponse", {"status", "version"}, {"status", "version"}},
      {"ErrorResponse", {"code", "details", "error", "message"}, {"error", "message"}},
      {"GuardRedirectResponse", {"error", "message", "redirect"}, {"error", "redirect"}},
      {"PageMeta", {"limit", "offset", "total"}, {"offset", "limit", "total"}},
      {"EnvironmentResponse",
       {"active", "environmentType", "id", "name", "teamId"},
       {"id", "name", "teamId", "active", "environmentType"}},
      {"EnvironmentsResponse", {"items", "meta"}, {"items", "meta"}},
      {"CreateEnvironmentRequest", {"active", "environmentType", "name"}, {"name", "active"}},
      {"UpdateEnvironmentRequest", {"active", "environmentType", "name"}, {}},
      {"ContextEntryResponse", {"id", "value"}, {"id", "value"}},
      {"ContextResponse", {"entries", "id", "key", "teamId"}, {"id", "teamId", "key", "entries"}},
      {"ContextsResponse", {"items", "meta"}, {"items", "meta"}},
      {"CreateContextRequest", {"entries", "key"}, {"key", "entries"}},
      {"UpdateContextRequest", {"entries", "key"}, {}},
      {"ClientResponse",
       {"apiKey", "clientType", "description", "enabled", "environmentId", "id", "name", "teamId",
        "webOrigins"},
       {"id", "teamId", "environmentId", "name", "enabled", "clientType", "webOrigins"}},
      {"CreateClientRequest",
       {"clientType", "description", "enabled", "environmentId", "name", "webOrigins"},
       {"name", "clientType", "environmentId"}},
      {"UpdateClientRequest", {"clientType", "description", "enabled", "name", "webOrigins"}, {}},
      {"CompatibilityCapability", {"name", "notes", "status"}, {"name", "status", "notes"}},
      {"AiStatusResponse", {"available", "model"}, {"available"}},
      {"TeamAiSettingsResponse",
       {"approvalRisk", "available", "flagKind", "justificationCheck", "nlSearch", "updatedAt"},
       {"available", "approvalRisk", "justificationCheck", "flagKind", "nlSearch"}},
      {"UpdateTeamAiSettingsRequest",
       {"approvalRisk", "flagKind", "justificationCheck", "nlSearch"},
       {"approvalRisk", "justificationCheck", "flagKind", "nlSearch"}},
      // A name that is a prefix of another comes first.
      {"JustificationCheckRequest", {"featureKey", "reason", "reasonKind"}, {"reasonKind", "reason"}},
      {"JustificationCheckResponse",
       {"available", "hints", "probability", "source", "verdict"},
       {"available"}},
      {"FeatureSuggestionsRequest", {"description", "key", "purpose", "tags"}, {"key"}},
      {"FeatureSuggestionsResponse", {"available", "kind", "tags"}, {"available"}},
      {"KindSuggestionResponse",
       {"confidence", "probabilities", "value"},
       {"value", "probabilities", "confidence"}},
      {"TagSuggestionResponse", {"probability", "tag"}, {"tag", "probability"}},
      {"FlagKindBackfillResponse", {"queued"}, {"queued"}},
      {"NlSearchRequest", {"limit", "query"}, {"query"}},
      {"NlSearchResponse", {"available", "filtersApplied", "results"}, {"available"}},
      {"NlSearchResult", {"feature", "relevance"}, {"feature"}},
      {"NlSearchFiltersApplied",
       {"approvalStatus", "dependencyStatus", "expired", "featureType", "flagKind",
        "lifecycleStage", "owner", "stale", "tag"},
       {}},
  });
}

// The forms that tell a reader what may be null, what is open and what is bounded.
TEST(CommonAiTargetingClientsSchemaTest, PropertyForms) {
  // Null is written in two ways. A property with a type of its own adds "null" to a type array, as
  // enabled does; a reference has no type to extend, so clientType in UpdateClientRequest becomes
  // a oneOf of null and the reference. An empty schema, as for details, accepts any JSON value. In
  // a map such as probabilities, additionalProperties describes the values and propertyNames the
  // keys. Ranges like "1 to 20" for limit stand in the description alone, while queued has a real
  // minimum keyword.
  expect_properties({
      {"ErrorResponse", "code", R"({"type":["string","null"]})"},
      {"ErrorResponse", "details", R"({})"},
      {"PageMeta", "offset", R"({"type":"integer","format":"int64"})"},
      {"EnvironmentsResponse", "items",
       R"({"type":"array","items":{"$ref":"#/components/schemas/EnvironmentResponse"}})"},
      {"ContextsResponse", "meta", R"({"$ref":"#/components/schemas/PageMeta"})"},
      {"CreateContextRequest", "entries", R"({"type":"array","items":{"type":"string"}})"},
      {"UpdateContextRequest", "entries", R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"ClientResponse", "clientType", R"({"$ref":"#/components/schemas/ClientType"})"},
      {"ClientResponse", "webOrigins", R"({"type":"array","items":{"type":"string"}})"},
      {"CreateClientRequest", "enabled", R"({"type":["boolean","null"]})"},
      {"UpdateClientRequest", "clientType",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ClientType"}]})"},
      {"TeamAiSettingsResponse", "updatedAt",
       R"({"type":["string","null"],"description":"RFC 3339; null when the team never saved settings."})"},
      {"JustificationCheckRequest", "reasonKind", R"({"$ref":"#/components/schemas/ReasonKind"})"},
      {"JustificationCheckRequest", "reason",
       R"({"type":"string","description":"1 to 1000 characters."})"},
      {"JustificationCheckResponse", "probability",
       R"({"type":["number","null"],"format":"double","description":"How likely the reason names a real cause, from 0 to 1."})"},
      {"JustificationCheckResponse", "hints", R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"FeatureSuggestionsResponse", "kind",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/KindSuggestionResponse"}]})"},
      {"FeatureSuggestionsResponse", "tags",
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/TagSuggestionResponse"}})"},
      {"KindSuggestionResponse", "value",
       R"({"$ref":"#/components/schemas/FlagKind","description":"`release`, `experiment`, `ops`, `permission`, or `config`."})"},
      {"KindSuggestionResponse", "probabilities",
       R"({"type":"object","description":"Probability per option, including `unknown`.","additionalProperties":{"type":"number","format":"double"},"propertyNames":{"type":"string"}})"},
      {"FlagKindBackfillResponse", "queued",
       R"({"type":"integer","format":"int64","description":"Judgments queued by this call.","minimum":0})"},
      {"NlSearchRequest", "limit",
       R"({"type":["integer","null"],"format":"int64","description":"1 to 20; 10 when absent."})"},
      {"NlSearchResponse", "filtersApplied",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/NlSearchFiltersApplied"}]})"},
      {"NlSearchResponse", "results",
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/NlSearchResult"}})"},
      {"NlSearchResult", "feature",
       R"({"$ref":"#/components/schemas/FeatureResponse","description":"Same shape as an item of `GET /teams/{team_id}/features`."})"},
      {"NlSearchResult", "relevance",
       R"({"type":["number","null"],"format":"double","description":"0 to 1; null when the query named no topic and the results were not reranked."})"},
      {"NlSearchFiltersApplied", "featureType",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FeatureType"}]})"},
      // A plain text that also takes `unclassified`, not the FlagKind enumeration.
      {"NlSearchFiltersApplied", "flagKind",
       R"({"type":["string","null"],"description":"`release`, `experiment`, `ops`, `permission`, `config`, or `unclassified`."})"},
  });
}

// Whole texts are compared, so an added, missing or moved value fails, and so does a changed
// description.
TEST(CommonAiTargetingClientsSchemaTest, EnumerationsWholeAndInDeclaredOrder) {
  // The values are upper case, unlike those of the enumerations below, and the schema has no
  // description, so enum follows type directly.
  EXPECT_EQ(dump_of("ClientType"), R"({"type":"string","enum":["WEB","BACKEND"]})");
  // JustificationCheckRequest refers to this schema for its required reasonKind, so removing or
  // renaming a value here narrows what that request accepts.
  EXPECT_EQ(dump_of("ReasonKind"),
            R"({"type":"string","description":"Where a free-text reason is accepted.","enum":)"
            R"(["emergency_disable","emergency_enable","freeze_override","scheduled_change",)"
            R"("archive_cleanup","freeze_window","stage_change"]})");
  // Five kinds and no value for an undecided flag. The word unknown appears as a key of the
  // probabilities map, and unclassified as a value of the search filter, which is why neither of
  // those properties refers to this enumeration. The full stop after "(AI-30)" also matters to the
  // compiler: without it, the parenthesis and quote would end the raw literal early.
  EXPECT_EQ(dump_of("FlagKind"),
            R"({"type":"string","description":"What a feature flag is for. Chosen by a user or )"
            R"(classified by AI (AI-30).","enum":["release","experiment","ops","permission","config"]})");
  // The second half of the description is a promise to users of the API, that a kind set by a user
  // stays as it is, so treat a change of this text as a change of contract.
  EXPECT_EQ(dump_of("FlagKindSource"),
            R"({"type":"string","description":"Who set the stored flag kind. A `user` kind is )"
            R"(never changed by AI.","enum":["ai","user"]})");
}

// Line feeds and inner quotes are characters of the text, written with JSON's escapes.
TEST(CommonAiTargetingClientsSchemaTest, MultiLineDescriptions) {
  // dump() turns an inner quote into a backslash and a quote, and a line feed into a backslash and
  // n. Raw literals keep those backslashes as they stand, so the expected text can be written just
  // as it is dumped, with the outer quotes included. Breaking the literal after each \n is for
  // reading; adjacent literals join into one text.
  EXPECT_EQ(json_of("JustificationCheckResponse")["description"].dump(),
            R"("`{ \"available\": false }` when the check cannot run. Every other field is\n)"
            R"(present only when `available` is true.")");
  // Two different absences are described: both fields are left out when suggestions cannot run,
  // but kind is present and null when the model ran without being sure. The property forms above
  // agree with this, since kind is nullable and not required.
  EXPECT_EQ(json_of("FeatureSuggestionsResponse")["description"].dump(),
            R"("`{ \"available\": false }` when suggestions cannot run. `kind` and `tags` are\n)"
            R"(present only when `available` is true; `kind` is null when the model is not\nsure.")");
  // Close to the text of JustificationCheckResponse but not equal to it: "The other fields are"
  // stands here in place of "Every other field is". Copying one expectation over the other would
  // fail.
  EXPECT_EQ(json_of("NlSearchResponse")["description"].dump(),
            R"("`{ \"available\": false }` when the search cannot run. The other fields are\n)"
            R"(present only when `available` is true.")");
  // Since presence itself tells that a filter was applied, none of the properties of this schema
  // is required, which the shapes test states with an empty list.
  EXPECT_EQ(json_of("NlSearchFiltersApplied")["description"].dump(),
            R"("The list filters the search applied, named like `FeatureListQuery`. A field\n)"
            R"(is present only when the search applied it.")");
  // The description belongs to the property, not to the schema, so the lookup goes through
  // properties first. The whole property is compared, which also fixes that the key may be null. A
  // client that loses the key cannot read it again through get, list or update; the text names
  // rotation as the other moment when it is returned.
  EXPECT_EQ(json_of("ClientResponse")["properties"]["apiKey"].dump(),
            R"({"type":["string","null"],"description":"The clear API key. Returned only when )"
            R"(the client is created or its key\nis rotated (`POST /api/v1/clients/{id}/rotate-key`);)"
            R"( the backend stores\nonly a hash, so get, list and update responses never include it."})");
}

// These small schemas are compared in full, which also checks what the tables do not show: the
// order type, required, properties and the lack of a description.
TEST(CommonAiTargetingClientsSchemaTest, TheThreeSharedSchemasWhole) {
  EXPECT_EQ(dump_of("HealthResponse"),
            R"({"type":"object","required":["status","version"],"properties":)"
            R"({"status":{"type":"string"},"version":{"type":"string"}}})");
  // The field error is required along with message, while code may be absent or null. The bare {}
  // after details is the complete schema of an unrestricted value, not an unfilled place.
  EXPECT_EQ(dump_of("ErrorResponse"),
            R"({"type":"object","required":["error","message"],"properties":{"code":)"
            R"({"type":["string","null"]},"details":{},"error":{"type":"string"},"message":{"type":"string"}}})");
  // One text shows both orders side by side: required starts with offset as declared, properties
  // with limit as sorted. The three numbers are 64-bit integers without a minimum keyword.
  EXPECT_EQ(dump_of("PageMeta"),
            R"({"type":"object","required":["offset","limit","total"],"properties":{"limit":)"
            R"({"type":"integer","format":"int64"},"offset":{"type":"integer","format":"int64"},)"
            R"("total":{"type":"integer","format":"int64"}}})");
}

// Checks which other schemas each schema brings along. An empty row states that nothing is
// appended, which is not the same as having no references, as the two client requests show.
TEST(CommonAiTargetingClientsSchemaTest, Collectors) {
  // Direct references come first, then the list of each of them in turn. ContextsResponse yields
  // ContextResponse and PageMeta, then ContextEntryResponse from the first. NlSearchResponse
  // yields its two direct schemas, the two collected by NlSearchFiltersApplied and the ten
  // collected by NlSearchResult, fourteen in all. Repeats are kept in the row, so do not tidy them
  // away. A new reference inside FeatureResponse would have to be added to both search rows.
  expect_collectors({
      {"HealthResponse", {}},
      {"EnvironmentsResponse", {"EnvironmentResponse", "PageMeta"}},
      {"ContextResponse", {"ContextEntryResponse"}},
      {"ContextsResponse", {"ContextResponse", "PageMeta", "ContextEntryResponse"}},
      {"ClientResponse", {"ClientType"}},
      {"ClientsResponse", {"ClientResponse", "PageMeta", "ClientType"}},
      // Both refer to ClientType and are marked as appending nothing.
      {"CreateClientRequest", {}},
      {"UpdateClientRequest", {}},
      {"JustificationCheckRequest", {"ReasonKind"}},
      {"KindSuggestionResponse", {"FlagKind"}},
      {"FeatureSuggestionsResponse",
       {"KindSuggestionResponse", "TagSuggestionResponse", "FlagKind"}},
      {"NlSearchFiltersApplied", {"LifecycleStage", "FeatureType"}},
      {"NlSearchResult",
       {"FeatureResponse", "FeatureType", "LifecycleStage", "FlagKind", "FlagKindSource",
        "FeatureRelationshipResponse", "FeatureStageResponse", "FeatureVariantResponse",
        "EnvironmentResponse", "VariantValueType"}},
      // Fourteen pairs, FeatureType and LifecycleStage among them twice.
      {"NlSearchResponse",
       {"NlSearchFiltersApplied", "NlSearchResult", "LifecycleStage", "FeatureType",
        "FeatureResponse", "FeatureType", "LifecycleStage", "FlagKind", "FlagKindSource",
        "FeatureRelationshipResponse", "FeatureStageResponse", "FeatureVariantResponse",
        "EnvironmentResponse", "VariantValueType"}},
  });
}

}  // namespace
}  // namespace quorvel::openapi::common_ai_targeting_clients_test
