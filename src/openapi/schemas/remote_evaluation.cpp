// The component schemas of the OpenFeature Remote Evaluation Protocol's core endpoints, in the
// protocol's own names and words (version 0.3.0 of its published description), so that the
// document describes exactly the shapes its providers read.
#include <nlohmann/json.hpp>

#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {
namespace {

// Holds the protocol's schemas as JSON text, which each schema() parses on every call and wraps
// with literal. They point at one another through references such as #/components/schemas/key, and
// those names come from the table at the end, not from the struct names. Requests lead to context;
// the answers lead to key, metadata, the typed flag values and the event stream parts. Since the
// text is parsed at run time, a slip in the JSON compiles and then throws when that function is
// called.
struct OfrepEvaluationRequest {
  static Schema schema() {
    // In a raw string the \n stays as two characters, which the JSON parser then turns into a line
    // break. In an ordinary literal it would become a real line break inside a JSON string, which
    // JSON forbids, and the parse would throw. ordered_json keeps the properties in the order
    // written, where the default json type would sort them by name.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Request body for single feature flag evaluation. Contains the evaluation context that will be \nused to evaluate the feature flag.\n", "type": "object", "required": ["context"], "properties": {"context": {"$ref": "#/components/schemas/context"}}})json"));
  }
};

struct OfrepBulkEvaluationRequest {
  static Schema schema() {
    // The shape is the same as for a single evaluation: one required context and no list of flags,
    // so a caller cannot choose flags through a property this schema defines.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Request body for bulk flag evaluation. Contains a static context that will be used \nto evaluate all flags.\n", "type": "object", "required": ["context"], "properties": {"context": {"$ref": "#/components/schemas/context"}}})json"));
  }
};

struct OfrepContext {
  static Schema schema() {
    // Just targetingKey is checked, and it must be a string; other properties may have any name
    // and type. A body with targetingKey "user-123" and plan "premium" passes, one with plan alone
    // fails, and so does a numeric targetingKey.
    return literal(nlohmann::ordered_json::parse(R"json({"type": "object", "description": "Evaluation context containing information used to evaluate feature flags. The context \nincludes a `targetingKey` (required) along with additional properties such as \nuser attributes, session data, or request metadata that can be used for targeting rules.\n", "required": ["targetingKey"], "properties": {"targetingKey": {"type": "string"}}, "additionalProperties": true, "example": {"targetingKey": "user-123", "email": "user@example.com", "plan": "premium", "country": "CA"}})json"));
  }
};

struct OfrepKey {
  static Schema schema() {
    // Shared by the success, failure and not-found answers, so a change to this type or its text
    // shows in all three.
    return literal(nlohmann::ordered_json::parse(R"json({"type": "string", "description": "The unique identifier (key) of the feature flag. This is used to reference a specific \nflag in the flag management system.\n", "example": "discount-banner"})json"));
  }
};

struct OfrepErrorDetails {
  static Schema schema() {
    // Used by reference in evaluationFailure, flagNotFound and generalErrorResponse.
    // bulkEvaluationFailure spells out its own errorDetails, so an edit here does not reach it.
    return literal(nlohmann::ordered_json::parse(R"json({"type": "string", "description": "A human-readable error description providing additional context about the evaluation \nfailure. Useful for logging, debugging, and monitoring purposes.\n"})json"));
  }
};

struct OfrepMetadata {
  static Schema schema() {
    // Metadata is flat: each value must be a boolean, a string or a number, so a nested object, an
    // array or null fails. oneOf works here because no JSON value is of two of these types at
    // once.
    return literal(nlohmann::ordered_json::parse(R"json({"type": "object", "description": "Arbitrary metadata object that can contain any additional information about flags or \nflag sets. This metadata is useful for debugging and telemetry purposes.\n", "additionalProperties": {"oneOf": [{"type": "boolean"}, {"type": "string"}, {"type": "number"}]}})json"));
  }
};

struct OfrepFlagMetadataDescription {
  static Schema schema() {
    // There is no type or other constraint here, so this matches anything. It is meant to stand in
    // an allOf beside metadata, where metadata does the checking and this adds the wording.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Arbitrary metadata for the flag, useful for telemetry and documentary purposes.\n"})json"));
  }
};

struct OfrepFlagMetadataExamples {
  static Schema schema() {
    // Like flagMetadataDescription this constrains nothing; it contributes an example to the same
    // allOf. The example values are all strings, so they also satisfy metadata.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Example metadata structure for flags", "example": {"team": "ecommerce", "businessPurpose": "experiment", "owner": "product-team"}})json"));
  }
};

// The protocol's own text offers the value's kinds as exactly one of them, but a whole number
// fits both integerFlag and floatFlag and codeDefaultFlag fits every object, so no answer with a
// value could pass; they are offered as any of them.
struct OfrepEvaluationSuccess {
  static Schema schema() {
    // Two parts must both hold: the first describes the common properties, the second the value.
    // Because codeDefaultFlag accepts every object, the anyOf is met whatever the value is, even
    // null, so what can actually fail is a missing key or reason, a reason outside the five words,
    // or a wrongly typed variant or metadata. An answer with key "discount-banner", reason
    // "STATIC" and value true matches booleanFlag and codeDefaultFlag, and under anyOf two matches
    // are fine.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Successful feature flag evaluation response. The value property is present \nfor all flag types except `codeDefaultFlag`, which indicates the provider should use the \ncode default value.\n", "type": "object", "required": ["key", "reason"], "allOf": [{"properties": {"key": {"$ref": "#/components/schemas/key"}, "reason": {"type": "string", "description": "An OpenFeature reason code indicating why the flag was evaluated to this value.\n", "enum": ["STATIC", "TARGETING_MATCH", "SPLIT", "DISABLED", "UNKNOWN"]}, "variant": {"type": "string", "description": "Variant identifier for the evaluated feature flag value. Represents a specific variation \nor configuration of the feature flag.\n"}, "metadata": {"allOf": [{"$ref": "#/components/schemas/metadata"}, {"$ref": "#/components/schemas/flagMetadataDescription"}, {"$ref": "#/components/schemas/flagMetadataExamples"}]}}}, {"anyOf": [{"$ref": "#/components/schemas/booleanFlag"}, {"$ref": "#/components/schemas/stringFlag"}, {"$ref": "#/components/schemas/integerFlag"}, {"$ref": "#/components/schemas/floatFlag"}, {"$ref": "#/components/schemas/objectFlag"}, {"$ref": "#/components/schemas/codeDefaultFlag"}]}]})json"));
  }
};

struct OfrepServerEvaluationSuccess {
  static Schema schema() {
    // An allOf with one member accepts exactly what evaluationSuccess accepts. It gives the
    // single-flag answer a name of its own, so changes to the shape belong in evaluationSuccess,
    // which the bulk answer uses too.
    return literal(nlohmann::ordered_json::parse(R"json({"allOf": [{"$ref": "#/components/schemas/evaluationSuccess"}]})json"));
  }
};

struct OfrepBooleanFlag {
  static Schema schema() {
    // The value is required, so an object without one does not match this kind, nor any of the
    // other typed kinds; it can match codeDefaultFlag alone.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "A boolean typed flag value. Used for simple on/off feature flags.", "type": "object", "properties": {"value": {"type": "boolean"}}, "required": ["value"]})json"));
  }
};

struct OfrepStringFlag {
  static Schema schema() {
    return literal(nlohmann::ordered_json::parse(R"json({"description": "A string typed flag value.", "type": "object", "properties": {"value": {"type": "string"}}, "required": ["value"]})json"));
  }
};

struct OfrepIntegerFlag {
  static Schema schema() {
    // A value of 3 fits here and in floatFlag as well, while 3.5 fits floatFlag alone.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "An integer typed flag value.", "type": "object", "properties": {"value": {"type": "integer"}}, "required": ["value"]})json"));
  }
};

struct OfrepFloatFlag {
  static Schema schema() {
    // In JSON Schema number includes whole numbers, which is why this kind overlaps integerFlag.
    // The format is a hint about precision and does not narrow the match to fractions.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "A float typed flag value.", "type": "object", "properties": {"value": {"type": "number", "format": "float"}}, "required": ["value"]})json"));
  }
};

struct OfrepObjectFlag {
  static Schema schema() {
    // The value must itself be a JSON object with any content; an array or a string does not
    // match.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "An object typed flag value.", "type": "object", "properties": {"value": {"type": "object", "additionalProperties": true}}, "required": ["value"]})json"));
  }
};

struct OfrepCodeDefaultFlag {
  static Schema schema() {
    // With empty properties and nothing required, every object passes, including one that does
    // carry a value. That the value is absent is stated in the description and not enforced, and
    // this is what makes oneOf unusable in evaluationSuccess.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "A flag evaluation that defers to the code default value. When a flag evaluation returns \nthis type, it indicates that the provider should use the default value specified in the \napplication code rather than a value from the flag management system.\n\n**Note**: This schema has no `value` property. The provider must use the code default \nvalue when processing this response.\n", "type": "object", "properties": {}})json"));
  }
};

struct OfrepEvaluationFailure {
  static Schema schema() {
    // Both key and errorCode are required, and errorCode is limited to four words. FLAG_NOT_FOUND
    // is not one of them: it belongs to flagNotFound, so a body carrying it does not match here.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Feature flag evaluation failure response. Returned when a feature flag evaluation fails, such as when \nthe context is invalid, required targeting keys are missing, or parsing errors occur. \n", "type": "object", "properties": {"key": {"$ref": "#/components/schemas/key"}, "errorCode": {"type": "string", "description": "OpenFeature compatible error code indicating the type of error.\n", "enum": ["PARSE_ERROR", "TARGETING_KEY_MISSING", "INVALID_CONTEXT", "GENERAL"]}, "errorDetails": {"$ref": "#/components/schemas/errorDetails"}, "metadata": {"allOf": [{"$ref": "#/components/schemas/metadata"}, {"$ref": "#/components/schemas/flagMetadataDescription"}, {"$ref": "#/components/schemas/flagMetadataExamples"}]}}, "required": ["key", "errorCode"]})json"));
  }
};

struct OfrepFlagNotFound {
  static Schema schema() {
    // Same properties as evaluationFailure, but the enum holds a single word that the other lacks,
    // so no body can match both. Adding FLAG_NOT_FOUND to evaluationFailure would end that
    // separation.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Feature flag not found response. Returned when a requested feature flag key does not exist in the \nflag management system. This can be an expected response in certain flag management systems. \nThis is distinct from evaluation failures, which occur when a flag exists but cannot be evaluated.\n", "type": "object", "properties": {"key": {"$ref": "#/components/schemas/key"}, "errorCode": {"type": "string", "description": "Error code indicating the flag was not found", "enum": ["FLAG_NOT_FOUND"]}, "errorDetails": {"$ref": "#/components/schemas/errorDetails"}, "metadata": {"allOf": [{"$ref": "#/components/schemas/metadata"}, {"$ref": "#/components/schemas/flagMetadataDescription"}, {"$ref": "#/components/schemas/flagMetadataExamples"}]}}, "required": ["key", "errorCode"]})json"));
  }
};

struct OfrepGeneralErrorResponse {
  static Schema schema() {
    // Nothing is required, so an empty object is a valid answer; readers must cope without
    // errorDetails.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "General error response for unexpected server errors (500 status). Used when the \nserver encounters an internal error that prevents flag evaluation.\n", "type": "object", "properties": {"errorDetails": {"$ref": "#/components/schemas/errorDetails"}}})json"));
  }
};

struct OfrepBulkEvaluationSuccess {
  static Schema schema() {
    // Each item must match exactly one of success and failure. Success requires reason and failure
    // requires errorCode, so key with reason "STATIC" matches the first and key with errorCode
    // "GENERAL" the second. Neither forbids extra properties, so an item with valid values for
    // both matches twice and is rejected. Only flags is required, and it may be an empty array;
    // metadata and eventStreams may be missing.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Success response for bulk flag evaluation. Contains an array of flag evaluations, \nwhere each item can be either a successful evaluation or an evaluation failure. \nThis allows partial success scenarios where some flags may fail while others succeed.\n", "type": "object", "required": ["flags"], "properties": {"flags": {"type": "array", "description": "Array of flag evaluations. Each evaluation can be a success or failure.", "items": {"oneOf": [{"$ref": "#/components/schemas/evaluationSuccess"}, {"$ref": "#/components/schemas/evaluationFailure"}]}}, "metadata": {"$ref": "#/components/schemas/metadata", "description": "Arbitrary metadata for the flag set, useful for telemetry and documentary purposes.\n"}, "eventStreams": {"type": "array", "description": "Optional array of real-time change notification connections. When present,\nthe provider should connect to any entries with a known type and re-fetch\nflag evaluations when notified of changes. If not present, the provider\nshould continue using polling for change detection. Entries with unknown\ntypes must be ignored for forward compatibility.\n", "items": {"$ref": "#/components/schemas/eventStream"}}}})json"));
  }
};

struct OfrepBulkEvaluationFailure {
  static Schema schema() {
    // Here errorCode is any string, with INVALID_CONTEXT just an example, unlike the fixed list in
    // evaluationFailure. There is no key, since the failure concerns the whole request and not one
    // flag.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "Failure response for bulk evaluation. Returned when the entire bulk evaluation request \nfails (e.g., invalid context, parse errors). Individual flag failures within a successful \nbulk evaluation are represented as evaluationFailure items in the flags array.\n", "type": "object", "properties": {"errorCode": {"type": "string", "description": "An error code specific to the bulk evaluation error.\n", "example": "INVALID_CONTEXT"}, "errorDetails": {"type": "string", "description": "Optional error details description for logging or debugging purposes", "example": "Context is missing required targetingKey property"}}, "required": ["errorCode"]})json"));
  }
};

struct OfrepEventStream {
  static Schema schema() {
    // Each branch of the oneOf requires one field and rules out the other. With url alone the
    // first branch passes and the second fails, which is the single match needed. With both fields
    // each branch fails on its not, and with neither each fails on its required, so both cases are
    // rejected. The type is an open string, not an enum, so an entry of an unknown type still
    // validates and can be ignored by the reader. An inactivityDelaySec of 0 is below the minimum
    // of 1 and fails.
    return literal(nlohmann::ordered_json::parse(R"json({"description": "A real-time change notification connection endpoint. The `type` field\nidentifies the push mechanism; currently only `sse` is defined. Providers\nmust ignore entries with unknown types for forward compatibility.\nExactly one of `url` or `endpoint` must be provided.\n", "type": "object", "required": ["type"], "oneOf": [{"required": ["url"], "not": {"required": ["endpoint"]}}, {"required": ["endpoint"], "not": {"required": ["url"]}}], "properties": {"type": {"type": "string", "description": "The connection type identifying the push mechanism to use.\nCurrently only `sse` is defined. Providers must ignore entries\nwith unknown types for forward compatibility.\n", "example": "sse"}, "url": {"type": "string", "format": "uri", "description": "The endpoint URL the client should connect to for real-time\nflag change notifications. This is the default representation and\nis opaque to the provider. The URL may include authentication tokens,\nchannel identifiers, or other query parameters as needed by the\nvendor's infrastructure. Implementations must treat this value as\nsensitive and must not log or persist the full URL including its\nquery string.\n", "example": "https://sse.example.com/event-stream?channels=env_abc123_v1"}, "endpoint": {"$ref": "#/components/schemas/eventStreamEndpoint"}, "inactivityDelaySec": {"type": "integer", "minimum": 1, "default": 120, "description": "Number of seconds of client inactivity (e.g., browser tab hidden,\nmobile app backgrounded) after which the connection should be closed\nto conserve resources. The client must reconnect and perform a full\nunconditional re-fetch when activity resumes. When determining the\neffective inactivity timeout, providers should use a client-side\noverride if configured; otherwise use this value when present;\notherwise default to 120 seconds.\n", "example": 120}}})json"));
  }
};

struct OfrepEventStreamEndpoint {
  static Schema schema() {
    // The connection address is origin and requestUri joined with nothing between them, so the
    // pattern that makes requestUri begin with a slash supplies the separator. Without it, a
    // request of "event-stream" would run straight into the host name. origin may be missing;
    // requestUri may not.
    return literal(nlohmann::ordered_json::parse(R"json({"type": "object", "required": ["requestUri"], "description": "Structured endpoint components for deployments that need to override\nthe origin cleanly while preserving the request target. When present,\nproviders construct the connection URL as `origin + requestUri`. If\n`origin` is absent, providers should use their configured OFREP base\nURL origin.\n", "properties": {"origin": {"type": "string", "format": "uri", "description": "The scheme + host + optional port portion of the endpoint URL.\nIf absent, providers should use their configured OFREP base URL origin.\n", "example": "https://sse.example.com"}, "requestUri": {"type": "string", "pattern": "^/", "description": "The path + query portion of the endpoint URL. Must start with `/`.\n", "example": "/event-stream?channels=env_abc123_v1"}}})json"));
  }
};

}  // namespace

// Each name here is the target of the references in the JSON above, so renaming a row means
// changing every matching $ref too. The parse does not look at references, so a mismatch raises no
// error there. The structs are in an unnamed namespace, which leaves this table as the way other
// source files reach them.
std::span<const Component> remote_evaluation_table() {
  // Designated initializers must follow the order in which Component declares its members. Every
  // row with declared false is reached by reference from another schema here, while the rows with
  // true are the request bodies and whole answers. evaluationFailure is both: it has declared true
  // and is also an item of the bulk answer.
  static const Component table[] = {
      {.name = "evaluationRequest", .schema = &OfrepEvaluationRequest::schema, .declared = true},
      {.name = "bulkEvaluationRequest", .schema = &OfrepBulkEvaluationRequest::schema, .declared = true},
      {.name = "context", .schema = &OfrepContext::schema, .declared = false},
      {.name = "key", .schema = &OfrepKey::schema, .declared = false},
      {.name = "errorDetails", .schema = &OfrepErrorDetails::schema, .declared = false},
      {.name = "metadata", .schema = &OfrepMetadata::schema, .declared = false},
      {.name = "flagMetadataDescription", .schema = &OfrepFlagMetadataDescription::schema, .declared = false},
      {.name = "flagMetadataExamples", .schema = &OfrepFlagMetadataExamples::schema, .declared = false},
      {.name = "evaluationSuccess", .schema = &OfrepEvaluationSuccess::schema, .declared = false},
      {.name = "serverEvaluationSuccess", .schema = &OfrepServerEvaluationSuccess::schema, .declared = true},
      {.name = "booleanFlag", .schema = &OfrepBooleanFlag::schema, .declared = false},
      {.name = "stringFlag", .schema = &OfrepStringFlag::schema, .declared = false},
      {.name = "integerFlag", .schema = &OfrepIntegerFlag::schema, .declared = false},
      {.name = "floatFlag", .schema = &OfrepFloatFlag::schema, .declared = false},
      {.name = "objectFlag", .schema = &OfrepObjectFlag::schema, .declared = false},
      {.name = "codeDefaultFlag", .schema = &OfrepCodeDefaultFlag::schema, .declared = false},
      {.name = "evaluationFailure", .schema = &OfrepEvaluationFailure::schema, .declared = true},
      {.name = "flagNotFound", .schema = &OfrepFlagNotFound::schema, .declared = true},
      {.name = "generalErrorResponse", .schema = &OfrepGeneralErrorResponse::schema, .declared = true},
      {.name = "bulkEvaluationSuccess", .schema = &OfrepBulkEvaluationSuccess::schema, .declared = true},
      {.name = "bulkEvaluationFailure", .schema = &OfrepBulkEvaluationFailure::schema, .declared = true},
      {.name = "eventStream", .schema = &OfrepEventStream::schema, .declared = false},
      {.name = "eventStreamEndpoint", .schema = &OfrepEventStreamEndpoint::schema, .declared = false},
  };
  // The span takes its length from the array type, so a new row needs no count to be updated. It
  // stays valid after the return because the array is static.
  return table;
}

}  // namespace quorvel::openapi
