#include "grpc/evaluate.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "evaluation/context_limits.hpp"
#include "evaluation/model.hpp"
#include "grpc/service.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"

namespace quorvel::rpc {
namespace {

RpcStatus evaluate_refusal(RpcCode code, std::string message) {
  return RpcStatus{.code = code, .message = std::move(message)};
}

// An SDK client serves one environment: a request naming another one is not its to evaluate.
// Relays, which serve several, use the update stream instead.
bool names_other_environment(const EvaluateCall& call, const Uuid& environment) {
  if (call.environment_id.empty()) return false;
  // The id a thread read last, and its text: callers send the same id on every call.
  thread_local std::string last_text;
  thread_local Uuid last_named;
  if (!last_text.empty() && call.environment_id == last_text) return last_named != environment;
  const auto named = Uuid::parse(call.environment_id);
  if (!named) return true;
  last_text.clear();  // found by nothing until written whole
  last_named = *named;
  last_text.assign(call.environment_id);
  return *named != environment;
}

// The first limit of the evaluation context that the request passes: the number of entries, then
// each entry's in request order (the "bucketingKey" entry's value is the targeting key).
std::optional<std::string> evaluation_context_refusal(const EvaluateCall& call) {
  if (auto refusal = evaluation::context_size_refusal(call.context.size())) return refusal;
  for (const auto& [key, value] : call.context) {
    if (auto refusal = evaluation::attribute_refusal(key, value.size())) return refusal;
  }
  return std::nullopt;
}

// The largest context a thread keeps for the next call (see evaluate).
constexpr std::size_t kKeptEntries = 16;
constexpr std::size_t kKeptKeyBytes = 64;
constexpr std::size_t kKeptValueBytes = 256;

bool small_context(const EvaluateCall& call) {
  if (call.context.size() > kKeptEntries) return false;
  return std::all_of(call.context.begin(), call.context.end(), [](const auto& entry) {
    return entry.first.size() <= kKeptKeyBytes && entry.second.size() <= kKeptValueBytes;
  });
}

// The field numbers of the messages as their first (and, below 16, only) byte spells them with
// the length-delimited wire type.
constexpr unsigned char length_delimited_tag(int field) {
  return static_cast<unsigned char>((field << 3) | 2);
}

// A length as a varint of at most two bytes (lengths up to 16383), moving `at` past it; nothing
// for a longer one, which the library reads instead.
std::optional<std::size_t> read_short_length(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes[at++]);
  if ((first & 0x80) == 0) return first;
  if (at >= bytes.size()) return std::nullopt;
  const auto second = static_cast<unsigned char>(bytes[at++]);
  if ((second & 0x80) != 0) return std::nullopt;
  return static_cast<std::size_t>(first & 0x7f) | (static_cast<std::size_t>(second) << 7);
}

// Eight bytes at a time: a request's texts are read through once or twice on every call.
bool is_ascii(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + sizeof seen <= text.size(); at += sizeof seen) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    seen |= word;
  }
  for (; at < text.size(); ++at) seen |= static_cast<unsigned char>(text[at]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// The length-delimited fields of `bytes` in order, each handed to `take(tag, content)`, which
// answers whether it knows the field; false at the first it does not, and for bytes that are
// not such fields throughout.
template <class Take>
bool read_text_fields(std::string_view bytes, Take take) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto tag = static_cast<unsigned char>(bytes[at++]);
    const auto length = read_short_length(bytes, at);
    if (!length || *length > bytes.size() - at) return false;
    if (!take(tag, bytes.substr(at, *length))) return false;
    at += *length;
  }
  return true;
}

}  // namespace

EvaluateCall evaluate_call_of(const cindral::EvaluateRequest& request) {
  EvaluateCall call{
      .feature_key = request.feature_key(),
      .environment_id = request.environment_id(),
      .client_id = request.client_id(),
      .client_secret = request.client_secret(),
      .context = {},
  };
  call.context.reserve(static_cast<std::size_t>(request.context_size()));
  for (const cindral::Context& entry : request.context()) {
    call.context.emplace_back(entry.key(), entry.value());
  }
  return call;
}

bool read_evaluate_call(std::string_view bytes, EvaluateCall& call) {
  call = EvaluateCall{};
  // A short message is mostly ASCII throughout, its tags and lengths included: its texts then
  // need no look of their own.
  const bool ascii_throughout = is_ascii(bytes);
  return read_text_fields(bytes, [&](unsigned char tag, std::string_view content) {
    if (tag == length_delimited_tag(3)) {
      std::pair<std::string_view, std::string_view> entry;
      const bool read = read_text_fields(content, [&](unsigned char inner, std::string_view text) {
        if (!ascii_throughout && !is_ascii(text)) return false;
        if (inner == length_delimited_tag(1)) {
          entry.first = text;
        } else if (inner == length_delimited_tag(2)) {
          entry.second = text;
        } else {
          return false;
        }
        return true;
      });
      if (read) call.context.push_back(entry);
      return read;
    }
    if (!ascii_throughout && !is_ascii(content)) return false;
    switch (tag) {
      case length_delimited_tag(1):
        call.feature_key = content;
        return true;
      case length_delimited_tag(2):
        call.environment_id = content;
        return true;
      case length_delimited_tag(4):
        return true;  // feature_id: read by no check
      case length_delimited_tag(5):
        call.client_id = content;
        return true;
      case length_delimited_tag(6):
        call.client_secret = content;
        return true;
      default:
        return false;
    }
  });
}

void read_evaluation_context(const EvaluateCall& call, evaluation::EvaluationInput& input) {
  input.targeting_key.clear();
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8> entries;
  for (const auto& entry : call.context) {
    if (entry.first == "bucketingKey") {
      input.targeting_key.assign(entry.second);
    } else {
      entries.push_back(entry);
    }
  }
  // By key, the later of one key after the earlier: the last of each run is what entering them
  // in request order leaves. A few entries are sorted in place (std::stable_sort would take a
  // buffer for them).
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (entries.size() <= kKeptEntries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_key(entries[j], entries[j - 1]); --j) {
        std::swap(entries[j], entries[j - 1]);
      }
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), by_key);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);

  evaluation::Attributes& attributes = input.attributes;
  const bool same_keys =
      attributes.size() == entries.size() &&
      std::equal(entries.begin(), entries.end(), attributes.begin(),
                 [](const auto& entry, const auto& held) { return entry.first == held.first; });
  if (!same_keys) {
    attributes.clear();
    for (const auto& [key, value] : entries) {
      attributes.emplace_hint(attributes.end(), std::string(key), evaluation::Json(value));
    }
    return;
  }
  auto held = attributes.begin();
  for (const auto& [key, value] : entries) {
    evaluation::Json& text = (held++)->second;
    if (text.is_string()) {
      text.get_ref<std::string&>().assign(value);
    } else {
      text = evaluation::Json(value);
    }
  }
}

RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const cindral::EvaluateRequest& request) {
  return evaluate(service, evaluate_call_of(request));
}

RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const EvaluateCall& call) {
  if (call.client_id.empty()) {
    return std::unexpected(evaluate_refusal(RpcCode::InvalidArgument, "client_id is required"));
  }
  if (call.client_secret.empty()) {
    return std::unexpected(
        evaluate_refusal(RpcCode::InvalidArgument, "client_secret is required"));
  }
  if (call.feature_key.empty()) {
    return std::unexpected(evaluate_refusal(RpcCode::InvalidArgument, "feature_key is required"));
  }
  auto client =
      check_repeated_client_credentials(*service.clients, call.client_id, call.client_secret);
  if (!client) return std::unexpected(std::move(client.error()));
  if (names_other_environment(call, client->environment_id)) {
    return std::unexpected(evaluate_refusal(
        RpcCode::PermissionDenied, "environment_id does not match the client's environment"));
  }
  if (auto refusal = evaluation_context_refusal(call)) {
    return std::unexpected(evaluate_refusal(RpcCode::InvalidArgument, std::move(*refusal)));
  }

  auto found = service.evaluation_snapshots
                   ? service.evaluation_snapshots->find(client->team_id, call.feature_key)
                   : logic::load_evaluation_flag(*service.pool, client->team_id, call.feature_key);
  if (!found) {
    return std::unexpected(
        evaluate_refusal(RpcCode::Internal, "db error: " + found.error().error.message()));
  }
  if (!*found) {
    return std::unexpected(evaluate_refusal(RpcCode::NotFound,
                                            "feature with given key not found for client's team"));
  }
  const evaluation::EvaluationFlag& model = ***found;
  // A thread keeps the input of its last small context for the next call, which mostly brings
  // the same keys again: their nodes and texts are written over instead of made anew. A larger
  // context is read into an input of its own, so that no thread holds much of one.
  thread_local evaluation::EvaluationInput small_input;
  evaluation::EvaluationInput large_input;
  evaluation::EvaluationInput& input = small_context(call) ? small_input : large_input;
  input.flag_key.assign(model.key);
  // As sent: the stages hold canonical text, so another spelling of the id finds no stage.
  input.environment_id.assign(call.environment_id);
  read_evaluation_context(call, input);
  const evaluation::EvaluationResult result =
      evaluation::evaluate_feature_with_dependencies(input, model);

  cindral::EvaluateReply reply;
  reply.set_enabled(result.value.is_boolean() && result.value.get<bool>());
  return reply;
}

}  // namespace quorvel::rpc
