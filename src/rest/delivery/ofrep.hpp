// The OpenFeature Remote Evaluation Protocol's core endpoints, for the community's providers:
//   POST /ofrep/v1/evaluate/flags/{key}   one flag for the caller's context (server providers)
//   POST /ofrep/v1/evaluate/flags         every flag of the caller's environment (web providers)
// The caller is the SDK client that the request's API key names (middleware/sdk_key_guard):
// its team's flags are read, in its environment. Flags are evaluated from the same in-memory
// snapshot and by the same routine as POST /api/v1/evaluate, so the two never disagree; the
// answers take the protocol's shapes, and the outcomes map as the README's table says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "evaluation/model.hpp"
#include "http/app.hpp"
#include "http/route.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kOfrepFlagPattern = "/ofrep/v1/evaluate/flags/{key}";
inline constexpr std::string_view kOfrepBulkPattern = "/ofrep/v1/evaluate/flags";

// The protocol's error codes of a refused request.
enum class OfrepRefusal { ParseError, TargetingKeyMissing, InvalidContext };
std::string_view ofrep_error_code(OfrepRefusal refusal);

struct OfrepContext {
  std::string targeting_key;
  // The context's other members: the evaluation's attributes.
  json::Json::object_t attributes;
  // A digest of the whole context as read (members in name order): equal contexts, equal
  // digests. Empty unless asked for: only a bulk answer's tag needs it.
  std::string digest;
};

struct OfrepRequestError {
  OfrepRefusal refusal;
  std::string details;
};

// The context of a request body {"context": {"targetingKey": "...", ...}}: the body must be a
// JSON object (else PARSE_ERROR) holding a "context" object (else INVALID_CONTEXT) whose
// "targetingKey" is a text that is not blank (absent or blank: TARGETING_KEY_MISSING; another
// type: INVALID_CONTEXT) and that keeps the evaluation's size limits (else INVALID_CONTEXT).
// The digest is taken when `digested`.
std::expected<OfrepContext, OfrepRequestError> decode_ofrep_context(json::Json&& body,
                                                                    bool digested = true);

// The body in the shape providers send, read without the JSON reader: one object holding only
// "context", an object of attributes under names that differ, whose values are texts of
// printable ASCII without escapes, integers of at most 18 digits, booleans or nulls. Answers the
// document the JSON reader would make of that body, for decode_ofrep_context; nothing for any
// other body, which the JSON reader reads (and refuses where it refuses it).
std::optional<json::Json> read_plain_ofrep_body(std::string_view body);

// One flag's answer as the protocol writes a success: {"key", "value", "reason", "variant",
// "metadata"}. A flag not on answers DISABLED; a flag with variants that served none of them
// leaves "value" out (the provider's code default); a flag blocked by a dependency names the
// block in its metadata.
void append_ofrep_success(std::string& out, const evaluation::EvaluationFlag& flag,
                          const evaluation::EvaluationResult& result);

// The strong entity tag of a bulk answer: it names the team's snapshot (`version`, unique in
// the process, with a number drawn at start-up that sets the process apart), the environment
// and the context, which are everything the answer depends on. Quoted, as the header carries it.
std::string ofrep_bulk_tag(const Uuid& team_id, std::string_view environment,
                           std::uint64_t version, std::string_view context_digest);

// Whether an If-None-Match value (a list of tags, weak ones included, or "*") names `tag`.
bool if_none_match_names(std::string_view header, std::string_view tag);

std::vector<http::Route> ofrep_routes();

// The refusals the frame gives below /ofrep/ before a handler runs, in the protocol's shapes
// with the frame's statuses and messages: the single flag's failure with the key its path names,
// the bulk failure, or the general error body on any other path. A path or body that cannot be
// read (no canonical path, an unknown or broken Content-Encoding) is PARSE_ERROR, as a body
// that is not JSON is; a body over its limit is readable but refused, GENERAL.
http::Response ofrep_frame_refusal(const http::FrameRefusal& refusal);

}  // namespace quorvel::rest
