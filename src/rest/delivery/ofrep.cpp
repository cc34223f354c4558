/*
 * Answers feature-flag evaluation for SDK clients, either one flag by key or all enabled flags of
 * the caller's environment, in the OFREP JSON shapes. Both handlers take the caller from the
 * request context, read the body's context, fetch flags from the in-memory snapshots or else the
 * database, evaluate, and append the answer straight into a string. Usage counts are deferred, and
 * only evaluated flags of a 200 answer are counted. The bulk path also derives an entity tag from
 * the snapshot version and the context digest, so an unchanged poll ends in a 304 before any
 * evaluation. Refusals raised by the frame are put into the same shapes at the end.
 */
#include "rest/delivery/ofrep.hpp"

#include <algorithm>
#include <utility>

#include "app/app_state.hpp"
#include "core/inline_attempt.hpp"
#include "core/text.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "evaluation/context_limits.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "logic/delivery/evaluation_usage.hpp"
#include "logic/delivery/sdk_caller.hpp"
#include "middleware/sdk_key_guard.hpp"
#include "rest/delivery/plain_body.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

using json::Json;
using namespace std::string_view_literals;

// Used both to look the member up in the context and to name it to the size check.
constexpr std::string_view kTargetingKey = "targetingKey";

http::Response json_text(unsigned status, std::string body) {
  return http::Response::text(status, std::move(body), "application/json");
}

// {"key", "errorCode", "errorDetails"} of one flag, or {"errorCode", "errorDetails"} of a whole
// bulk request.
std::string failure_text(std::optional<std::string_view> key, std::string_view code,
                         std::string_view details) {
  // `code` goes between the quotes unescaped, so it must be plain text such as PARSE_ERROR; `key`
  // and `details` may hold anything and go through the JSON writer.
  std::string out = "{";
  if (key) {
    out += R"("key":)"sv;
    evaluation::append_json_text(out, *key);
    out += ',';
  }
  out += R"("errorCode":")"sv;
  out += code;
  out += R"(","errorDetails":)"sv;
  evaluation::append_json_text(out, details);
  out += '}';
  return out;
}

// Every refusal of a request body is a 400; the bulk handler passes no key, which leaves "key" out
// of the answer.
http::Response refused(std::optional<std::string_view> key, const OfrepRequestError& error) {
  return json_text(400, failure_text(key, ofrep_error_code(error.refusal), error.details));
}

http::Response not_found(std::string_view key, std::string_view details) {
  return json_text(404, failure_text(key, "FLAG_NOT_FOUND", details));
}

// Logged as every server-side failure is; the answer keeps the protocol's shape and no detail.
http::Response server_failure(const app::AppState& app, std::string_view step,
                              const ServiceError& error) {
  (void)internal_failure(step, error);
  return middleware::remote_evaluation_failed(app);
}

// Ends in a slash, so the bulk path itself does not start with it and yields no key.
constexpr std::string_view kOfrepFlagPrefix = "/ofrep/v1/evaluate/flags/";

// The key a refused request's path names when it is the single flag's path: the route's
// parameter, or for a path without a canonical form its last segment as sent.
std::optional<std::string> refused_flag_key(const http::FrameRefusal& refusal) {
  // With a matched route the pattern alone decides: a match on another route returns nothing here
  // and does not fall through to the raw path below.
  if (refusal.match != nullptr) {
    const http::Route* route = refusal.match->route;
    if (route == nullptr || route->pattern != kOfrepFlagPattern) return std::nullopt;
    const auto key = refusal.match->params.find("key");
    if (key == refusal.match->params.end()) return std::nullopt;
    return key->second;
  }
  if (!refusal.path.starts_with(kOfrepFlagPrefix)) return std::nullopt;
  // The segment is taken undecoded: ".../flags/a%2" gives "a%2", while ".../flags/" and
  // ".../flags/a/b" give no key.
  const std::string_view segment = refusal.path.substr(kOfrepFlagPrefix.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(segment);
}

bool refused_bulk(const http::FrameRefusal& refusal) {
  return refusal.match != nullptr && refusal.match->route != nullptr &&
         refusal.match->route->pattern == kOfrepBulkPattern;
}

// The body's context, or the refusal; an unreadable body is the protocol's PARSE_ERROR.
std::expected<OfrepContext, OfrepRequestError> read_context(const http::Request& request,
                                                            bool digested) {
  // The plain reader is tried only for a JSON content type; any other type, or none, goes to
  // parse_json_body, which decides what becomes of it.
  const auto content_type = request.headers.get("content-type");
  if (content_type && is_json_content_type(*content_type)) {
    if (auto plain = read_plain_ofrep_body(request.body)) {
      // Charged as the JSON reader charges, as POST /api/v1/evaluate's plain body is.
      charge_json_body_reading(request.body.size());
      return decode_ofrep_context(std::move(*plain), digested);
    }
  }
  // A provider that sends an attribute twice means its last value, as a map of attributes reads.
  auto body = parse_json_body(request, {.repeats_kept_in = "context"});
  if (!body) {
    // Whatever parse_json_body fails on is reported under this one code, with its own message kept
    // as the details.
    return std::unexpected(
        OfrepRequestError{.refusal = OfrepRefusal::ParseError, .details = body.error().message()});
  }
  return decode_ofrep_context(std::move(*body), digested);
}

bool has_stage_in(const evaluation::EvaluationFlag& flag, std::string_view environment) {
  return std::ranges::any_of(flag.stages, [&](const evaluation::EvaluationStage& stage) {
    return stage.environment_id == environment;
  });
}

// Counted once the answer is certain: an attempt that is abandoned counts nothing.
void count_usage(const app::AppState& app, const logic::SdkCaller& caller,
                 std::vector<logic::UsageEvaluation> evaluations, bool bulk) {
  if (!app.evaluation_usage || evaluations.empty()) return;
  // The closure captures by value and takes the list by move, holding no reference to `app` or
  // `caller`, because the deferred work must not depend on this call's arguments.
  inline_attempt::defer(
      [usage = app.evaluation_usage,
       who = logic::UsageCaller{.client_id = caller.client_id,
                                .environment_id = caller.environment_text},
       evaluations = std::move(evaluations), bulk] { usage->count(who, evaluations, bulk); });
}

// The single flag's count, kept without a list around it.
void count_usage(const app::AppState& app, const logic::SdkCaller& caller,
                 logic::UsageEvaluation evaluation) {
  if (!app.evaluation_usage) return;
  inline_attempt::defer(
      [usage = app.evaluation_usage,
       who = logic::UsageCaller{.client_id = caller.client_id,
                                .environment_id = caller.environment_text},
       evaluation = std::move(evaluation)] { usage->count(who, evaluation, false); });
}

// An evaluation counts as a success when it carries no error code. The id is passed separately
// because the bulk path already has it as a Uuid while the single path parses it from the model's
// text.
logic::UsageEvaluation usage_of(const Uuid& flag, const evaluation::EvaluationFlag& model,
                                const evaluation::EvaluationResult& result) {
  return {.flag = flag, .feature_key = model.key, .success = !result.error_code.has_value()};
}

const logic::SdkCaller* sdk_caller(const http::RequestContext& context) {
  return context.find_extension<logic::SdkCaller>();
}

// The order of checks fixes the answer: a missing caller comes first, then a bad body (400), then
// an unknown flag (404). A bad body sent for an unknown flag is therefore a 400.
http::HandlerResult evaluate_flag(http::RequestContext& context) {
  const logic::SdkCaller* caller = sdk_caller(context);
  if (caller == nullptr) return middleware::sdk_key_refused();
  const std::string key(context.param("key").value_or(""));

  // No digest is asked for, since a single flag's answer carries no entity tag.
  auto read = read_context(context.request(), false);
  if (!read) return refused(key, read.error());

  const app::AppState& app = context.app();
  // Two levels of result: an error means the lookup itself failed, while an empty value means the
  // team has no such flag. `model` below refers into what `found` holds, so `found` must outlive
  // it.
  auto found = app.evaluation_snapshots
                   ? app.evaluation_snapshots->find(caller->team_id, key)
                   : logic::load_evaluation_flag(*app.pool, caller->team_id, key);
  if (!found) return server_failure(app, found.error().prefix(), found.error().error);
  if (!*found) return not_found(key, "Flag '" + key + "' was not found");
  const evaluation::EvaluationFlag& model = ***found;

  // The environment comes from the caller's key, never from the body. `read` is emptied here and
  // must not be used afterwards.
  const evaluation::EvaluationInput input{
      .flag_key = model.key,
      .targeting_key = std::move(read->targeting_key),
      .environment_id = caller->environment_text,
      .attributes = std::move(read->attributes),
  };
  const auto result = evaluation::evaluate_feature_with_dependencies(input, model);
  // The flag exists but the evaluation found nothing for this environment. That is also a 404,
  // with details that tell it apart from an unknown key, and it returns before anything is
  // counted.
  if (result.error_code == evaluation::EvaluationErrorCode::FlagNotFound) {
    return not_found(key, "Flag '" + key + "' has no stage in this client's environment");
  }
  std::string out;
  out.reserve(160);
  append_ofrep_success(out, model, result);
  // A model id that does not parse as a UUID is counted under a default Uuid instead of failing an
  // answer that is already complete.
  count_usage(app, *caller, usage_of(Uuid::parse(model.id).value_or(Uuid()), model, result));
  return json_text(200, std::move(out));
}

// Unlike the single handler, this one asks for the context digest and settles If-None-Match before
// evaluating. One flag that cannot be evaluated becomes a failure entry in the list and does not
// fail the whole answer.
http::HandlerResult evaluate_flags(http::RequestContext& context) {
  const logic::SdkCaller* caller = sdk_caller(context);
  if (caller == nullptr) return middleware::sdk_key_refused();

  auto read = read_context(context.request(), true);
  if (!read) return refused(std::nullopt, read.error());

  const app::AppState& app = context.app();
  auto team = app.evaluation_snapshots
                  ? app.evaluation_snapshots->team_flags(caller->team_id)
                  : logic::read_team_evaluation_flags(*app.pool, caller->team_id);
  if (!team) return server_failure(app, team.error().prefix(), team.error().error);
  const logic::TeamEvaluationFlags& flags = **team;

  // Built from the digest taken while the body was decoded, so the attributes can be moved into
  // the input later without affecting it.
  std::string tag =
      ofrep_bulk_tag(caller->team_id, caller->environment_text, flags.version(), read->digest);
  const auto asked = context.request().headers.get("if-none-match");
  // This return comes before count_usage, so a poll answered with 304 adds nothing to the usage
  // counts. The 304 repeats the tag that the client already holds.
  if (asked && if_none_match_names(*asked, tag)) {
    auto unchanged = http::Response::empty(304);
    unchanged.headers.set("ETag", std::move(tag));
    return unchanged;
  }

  // One input serves all flags; only `flag_key` changes in the loop, so the attributes are not
  // copied for each flag.
  evaluation::EvaluationInput input{
      .flag_key = {},
      .targeting_key = std::move(read->targeting_key),
      .environment_id = caller->environment_text,
      .attributes = std::move(read->attributes),
  };
  std::vector<logic::UsageEvaluation> evaluated;
  std::string out;
  // Only an estimate to save reallocations: 10 flags reserve 64 + 960 = 1024 bytes, and the string
  // still grows if the answers are longer.
  out.reserve(64 + flags.size() * 96);
  out += R"({"flags":[)"sv;
  // Cleared only when an entry is about to be written, so skipped flags leave no stray comma.
  bool first = true;
  for (const logic::TeamEvaluationFlags::Flag* flag : flags.in_key_order()) {
    const evaluation::EvaluationFlag& model = *flag->model;
    // Every enabled flag that the caller's environment has a stage of.
    if (!model.enabled || !has_stage_in(model, input.environment_id)) continue;
    // Charged after the filter, so flags left out of the answer cost nothing here.
    inline_attempt::charge(512);
    if (!first) out += ',';
    first = false;
    if (flag->missing_dependency) {
      (void)internal_failure("Failed to load dependency: ",
                             ServiceError::not_found(*flag->missing_dependency));
      // This entry is written without evaluating and without being added to `evaluated`, so it is
      // not counted as usage.
      out += failure_text(model.key, "GENERAL", "The flag's dependencies could not be loaded");
      continue;
    }
    input.flag_key = model.key;
    const auto result = evaluation::evaluate_feature_with_dependencies(input, model);
    append_ofrep_success(out, model, result);
    evaluated.push_back(usage_of(flag->id, model, result));
  }
  out += "]}";
  count_usage(app, *caller, std::move(evaluated), true);
  auto answer = json_text(200, std::move(out));
  answer.headers.set("ETag", std::move(tag));
  return answer;
}

// A number of this process's own, so that the snapshot numbers of two processes (or of one
// before and after a restart) never make one tag.
const std::string& process_tag_seed() {
  // Drawn on the first call and kept for the life of the process; a function-local static is
  // initialised once even when several threads arrive together. Drawing it anew would change every
  // tag and no poll would match.
  static const std::string seed = crypto::generate_random_token();
  return seed;
}

}  // namespace

std::string_view ofrep_error_code(OfrepRefusal refusal) {
  switch (refusal) {
    case OfrepRefusal::ParseError:
      return "PARSE_ERROR";
    case OfrepRefusal::TargetingKeyMissing:
      return "TARGETING_KEY_MISSING";
    case OfrepRefusal::InvalidContext:
      return "INVALID_CONTEXT";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new refusal is left unmapped.
  return "GENERAL";
}

// The frame's status and message are kept; only the body's shape is chosen here, trying the single
// flag first, then the bulk route, then the general form without a code.
http::Response ofrep_frame_refusal(const http::FrameRefusal& refusal) {
  using Kind = http::FrameRefusal::Kind;
  const unsigned status = refusal.error.status_code();
  const std::string& details = refusal.error.message();
  // What cannot be read is the protocol's parse error; a body over its limit is not unreadable,
  // only refused.
  const std::string_view code = refusal.kind == Kind::BodyTooLarge ? "GENERAL" : "PARSE_ERROR";
  if (const auto key = refused_flag_key(refusal)) {
    return json_text(status, failure_text(*key, code, details));
  }
  if (refused_bulk(refusal)) return json_text(status, failure_text(std::nullopt, code, details));
  std::string out = R"({"errorDetails":)";
  evaluation::append_json_text(out, details);
  out += '}';
  return json_text(status, std::move(out));
}

std::optional<Json> read_plain_ofrep_body(std::string_view body) {
  PlainJsonCursor in(body);
  Json::object_t context;
  if (!in.take('{')) return std::nullopt;
  const auto name = in.text();
  // The checks run left to right, each moving the cursor past what it read. A second member, as in
  // {"context":{},"x":1}, fails at the closing brace, and the caller then parses the whole body
  // from the start.
  if (!name || *name != "context" || !in.take(':') || !read_plain_attributes(in, context) ||
      !in.take('}') || !in.at_end()) {
    return std::nullopt;
  }
  Json::object_t members;
  // Wrapped again under "context" so that decode_ofrep_context has one input form, whichever
  // reader was used.
  members.emplace("context", Json(std::move(context)));
  return Json(std::move(members));
}

// Takes `body` apart in place. The order of the checks decides which refusal is given when several
// apply: a missing targeting key is reported before any size limit.
std::expected<OfrepContext, OfrepRequestError> decode_ofrep_context(Json&& body, bool digested) {
  const auto invalid = [](std::string details) {
    return std::unexpected(
        OfrepRequestError{.refusal = OfrepRefusal::InvalidContext, .details = std::move(details)});
  };
  if (!body.is_object()) {
    return std::unexpected(OfrepRequestError{.refusal = OfrepRefusal::ParseError,
                                             .details = "The body must be a JSON object"});
  }
  auto& members = body.get_ref<Json::object_t&>();
  const auto found = members.find("context");
  if (found == members.end() || !found->second.is_object()) {
    return invalid("The body must hold a context object");
  }
  auto& context = found->second.get_ref<Json::object_t&>();

  OfrepContext read;
  // Digested before anything is taken out of it: the answer depends on all of it.
  if (digested) {
    // Object members are kept sorted by name, so {"b":1,"a":2} and {"a":2,"b":1} give the same
    // digest. The `replace` handler puts a substitute character for invalid UTF-8, where the
    // default handler would throw.
    read.digest = crypto::sha256_hex(
        found->second.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  const auto targeting = context.find(kTargetingKey);
  if (targeting == context.end() || targeting->second.is_null()) {
    return std::unexpected(OfrepRequestError{.refusal = OfrepRefusal::TargetingKeyMissing,
                                             .details = "targetingKey is required"});
  }
  if (!targeting->second.is_string()) return invalid("targetingKey must be a string");
  // The text is moved out before the erase destroys its node. Erasing it keeps targetingKey out of
  // the attributes and out of the count checked below.
  read.targeting_key = std::move(targeting->second.get_ref<std::string&>());
  context.erase(targeting);
  // Trimming serves the blank test only: "  " is refused as missing, but " u1 " is kept with its
  // spaces.
  if (text::trim(read.targeting_key).empty()) {
    return std::unexpected(OfrepRequestError{.refusal = OfrepRefusal::TargetingKeyMissing,
                                             .details = "targetingKey is required"});
  }
  if (auto refusal = evaluation::targeting_key_refusal(kTargetingKey, read.targeting_key.size())) {
    return invalid(std::move(*refusal));
  }
  // Counts attributes without the targeting key: a context of targetingKey and three others is
  // checked as 3.
  if (auto refusal = evaluation::context_size_refusal(context.size())) {
    return invalid(std::move(*refusal));
  }
  for (const auto& [name, value] : context) {
    // Only texts are measured; a number, null or nested value is passed with length 0.
    const std::size_t text = value.is_string() ? value.get_ref<const std::string&>().size() : 0;
    if (auto refusal = evaluation::attribute_refusal(name, text)) return invalid(std::move(*refusal));
  }
  read.attributes = std::move(context);
  return read;
}

void append_ofrep_success(std::string& out, const evaluation::EvaluationFlag& flag,
                          const evaluation::EvaluationResult& result) {
  using evaluation::EvaluationReason;
  out += R"({"key":)"sv;
  evaluation::append_json_text(out, result.flag_key);
  // A flag of variants that served none of them has no value of its type to give.
  if (flag.variants.empty() || result.variant) {
    out += R"(,"value":)"sv;
    evaluation::append_json_value(out, result.value);
  }
  // The evaluation answers STATIC with false for a flag that is not on (disabled or switched
  // off); the protocol has a word for that.
  EvaluationReason reason = result.reason;
  // Only STATIC is reworded; any other reason on a flag that is not on is written as the
  // evaluation gave it.
  if (reason == EvaluationReason::Static && !flag.is_on) reason = EvaluationReason::Disabled;
  out += R"(,"reason":")"sv;
  out += evaluation::wire_text(reason);
  out += '"';
  if (result.variant) {
    out += R"(,"variant":)"sv;
    evaluation::append_json_text(out, *result.variant);
  }
  // Always written, as an empty object when no dependency blocked the flag.
  out += R"(,"metadata":{)"sv;
  if (result.metadata) {
    const auto block = result.metadata->find(std::string(evaluation::kDependencyBlockKey));
    if (block != result.metadata->end() && block->second.is_object()) {
      // Flat, as the protocol's metadata must be: which dependency blocked it, and why.
      const auto code = block->second.find("code");
      const auto dependency = block->second.find("dependencyKey");
      if (code != block->second.end() && code->is_string()) {
        out += R"("dependencyBlockCode":)"sv;
        evaluation::append_json_text(out, code->get_ref<const std::string&>());
      }
      if (dependency != block->second.end() && dependency->is_string()) {
        // Repeats the condition under which the code was written, so the comma appears only
        // between two members and a block with just a dependencyKey stays valid JSON.
        if (code != block->second.end() && code->is_string()) out += ',';
        out += R"("dependencyKey":)"sv;
        evaluation::append_json_text(out, dependency->get_ref<const std::string&>());
      }
    }
  }
  out += "}}"sv;
}

std::string ofrep_bulk_tag(const Uuid& team_id, std::string_view environment,
                           std::uint64_t version, std::string_view context_digest) {
  // Each part that can change the answer goes in, with separators so that neighbouring parts do
  // not run together: version 12 before digest "3f..." reads "12|3f...", not "123f...".
  std::string material = process_tag_seed();
  material += '|';
  material += team_id.to_string();
  material += '|';
  material += environment;
  material += '|';
  material += std::to_string(version);
  material += '|';
  material += context_digest;
  std::string tag = "\"";
  // The first 32 hex digits, 128 bits of the hash, make a tag of 34 characters with its quotes.
  tag += crypto::sha256_hex(material).substr(0, 32);
  tag += '"';
  return tag;
}

// Walks the comma-separated list: for `W/"a", "b"` it compares `"a"` and then `"b"` with the
// quoted tag. Splitting at commas suits tags from ofrep_bulk_tag, which hold only hex digits and
// quotes. An empty header gives one empty item and false.
bool if_none_match_names(std::string_view header, std::string_view tag) {
  while (true) {
    const auto comma = header.find(',');
    std::string_view item = text::trim_ows(header.substr(0, comma));
    if (item == "*") return true;
    // The weak comparison If-None-Match uses: W/ does not matter.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

// The patterns are the same constants that refused_flag_key and refused_bulk compare with, so a
// route registered under another text would lose its own refusal shape.
std::vector<http::Route> ofrep_routes() {
  return {
      // Providers call it for every flag a request reads: answered where it was read when the
      // caller's key and the team's flags are in memory.
      {.method = "POST",
       .pattern = std::string(kOfrepFlagPattern),
       .operation = "evaluateFlag",
       .handler = evaluate_flag,
       .tries_inline = true},
      // A page's poll; its 304 is answered from the snapshot's number and the context alone.
      {.method = "POST",
       .pattern = std::string(kOfrepBulkPattern),
       .operation = "evaluateFlagsBulk",
       .handler = evaluate_flags,
       .tries_inline = true},
  };
}

}  // namespace quorvel::rest
