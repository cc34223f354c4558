#include "grpc/evaluate.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/short_bytes.hpp"
#include "core/short_search.hpp"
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

// The largest context a thread keeps for the next call (see evaluate_enabled).
constexpr std::size_t kKeptEntries = 16;
constexpr std::size_t kKeptKeyBytes = 64;
constexpr std::size_t kKeptValueBytes = 256;

bool small_context(const EvaluateCall& call) {
  if (call.context.size() > kKeptEntries) return false;
  return short_search::all_of(call.context, [](const auto& entry) {
    return entry.first.size() <= kKeptKeyBytes && entry.second.size() <= kKeptValueBytes;
  });
}

// The context entry whose value is the targeting key.
constexpr std::string_view kTargetingKeyEntry = "bucketingKey";

// The field numbers of the messages as their first (and, below 16, only) byte spells them with
// the length-delimited wire type.
constexpr unsigned char length_delimited_tag(int field) {
  return static_cast<unsigned char>((field << 3) | 2);
}

// A length as a varint of at most two bytes (lengths up to 16383) that fits in what is left of
// the bytes, moving `at` past it; false for a longer one, which the library reads instead, and for
// one past the end.
inline bool read_short_length(const char*& at, const char* end, std::size_t& length) {
  if (at == end) return false;
  const auto first = static_cast<unsigned char>(*at++);
  if ((first & 0x80) == 0) {
    length = first;
  } else {
    if (at == end) return false;
    const auto second = static_cast<unsigned char>(*at++);
    if ((second & 0x80) != 0) return false;
    length = static_cast<std::size_t>(first & 0x7f) | (static_cast<std::size_t>(second) << 7);
  }
  return length <= static_cast<std::size_t>(end - at);
}

// Thirty-two bytes at a time, the last few in one word that overlaps the one before: a request's
// texts are read through once or twice on every call.
bool is_ascii(std::string_view text) {
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto word_at = [](const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  };
  std::uint64_t seen = 0;
  if (text.size() < sizeof seen) {
    for (; at != end; ++at) seen |= static_cast<unsigned char>(*at);
    return (seen & 0x80) == 0;
  }
  for (; end - at >= 32; at += 32) {
    seen |= word_at(at) | word_at(at + 8) | word_at(at + 16) | word_at(at + 24);
  }
  for (; end - at >= 8; at += 8) seen |= word_at(at);
  seen |= word_at(end - 8);
  return (seen & 0x8080808080808080ULL) == 0;
}

// One context entry's bytes read into `entry`: false unless they are text fields 1 and 2 alone
// (each of ASCII unless `ascii_throughout` vouches for them), the last of each winning.
bool read_context_entry(const char* at, const char* end, bool ascii_throughout,
                        std::pair<std::string_view, std::string_view>& entry) {
  while (at != end) {
    const auto tag = static_cast<unsigned char>(*at++);
    std::size_t length;
    if (!read_short_length(at, end, length)) return false;
    const std::string_view text(at, length);
    at += length;
    if (!ascii_throughout && !is_ascii(text)) return false;
    if (tag == length_delimited_tag(1)) {
      entry.first = text;
    } else if (tag == length_delimited_tag(2)) {
      entry.second = text;
    } else {
      return false;
    }
  }
  return true;
}

// A text written over one of the same length in place: a thread's input mostly gets texts as
// long as the last call's (the same subject, the same environment), and std::string's general
// assignment costs several times the copy.
inline void assign_text(std::string& held, std::string_view text) {
  if (held.size() == text.size()) {
    bytes::copy_short(held.data(), text.data(), text.size());
  } else {
    held.assign(text);
  }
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
  call.feature_key = {};
  call.environment_id = {};
  call.client_id = {};
  call.client_secret = {};
  call.context.clear();
  // A short message is mostly ASCII throughout, its tags and lengths included: its texts then
  // need no look of their own.
  const bool ascii_throughout = is_ascii(bytes);
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at != end) {
    const auto tag = static_cast<unsigned char>(*at++);
    std::size_t length;
    if (!read_short_length(at, end, length)) return false;
    const char* const content = at;
    at += length;
    if (tag == length_delimited_tag(3)) {
      std::pair<std::string_view, std::string_view> entry;
      if (!read_context_entry(content, at, ascii_throughout, entry)) return false;
      call.context.push_back(entry);
      continue;
    }
    const std::string_view text(content, length);
    if (!ascii_throughout && !is_ascii(text)) return false;
    switch (tag) {
      case length_delimited_tag(1):
        call.feature_key = text;
        break;
      case length_delimited_tag(2):
        call.environment_id = text;
        break;
      case length_delimited_tag(4):
        break;  // feature_id: read by no check
      case length_delimited_tag(5):
        call.client_id = text;
        break;
      case length_delimited_tag(6):
        call.client_secret = text;
        break;
      default:
        return false;
    }
  }
  return true;
}

void read_evaluation_context(const EvaluateCall& call, evaluation::EvaluationInput& input) {
  input.targeting_key.clear();
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8> entries;
  for (const auto& entry : call.context) {
    if (entry.first == kTargetingKeyEntry) {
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

void HeldEvaluationInput::read_context(const EvaluateCall& call) {
  if (!laid_out_ || !same_keys(call)) {
    laid_out_ = false;  // until the places are those of the input as read
    read_evaluation_context(call, input_);
    lay_out(call);
    return;
  }
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (places_[i] != nullptr) assign_text(*places_[i], call.context[i].second);
  }
}

bool HeldEvaluationInput::same_keys(const EvaluateCall& call) const {
  if (call.context.size() != key_ends_.size()) return false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < key_ends_.size(); ++i) {
    const std::string_view key = call.context[i].first;
    if (key.size() != key_ends_[i] - begin ||
        !bytes::same_short(keys_.data() + begin, key.data(), key.size())) {
      return false;
    }
    begin = key_ends_[i];
  }
  return true;
}

void HeldEvaluationInput::lay_out(const EvaluateCall& call) {
  keys_.clear();
  key_ends_.clear();
  places_.clear();
  const auto& context = call.context;
  for (std::size_t i = 0; i < context.size(); ++i) {
    const std::string_view key = context[i].first;
    keys_.append(key);
    key_ends_.push_back(keys_.size());
    const bool overridden =
        std::any_of(context.begin() + static_cast<std::ptrdiff_t>(i) + 1, context.end(),
                    [&](const auto& later) { return later.first == key; });
    std::string* place = nullptr;
    if (!overridden && key == kTargetingKeyEntry) {
      place = &input_.targeting_key;
    } else if (!overridden) {
      auto& attributes = input_.attributes;
      const auto held = std::find_if(attributes.begin(), attributes.end(),
                                     [&](const auto& attribute) { return attribute.first == key; });
      // Always there, as a text: read_evaluation_context entered it so. Were it not, the next
      // call is read in full again.
      if (held == attributes.end() || !held->second.is_string()) return;
      place = &held->second.template get_ref<std::string&>();
    }
    places_.push_back(place);
  }
  laid_out_ = true;
}

RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const cindral::EvaluateRequest& request) {
  return evaluate(service, evaluate_call_of(request));
}

RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const EvaluateCall& call) {
  auto enabled = evaluate_enabled(service, call);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  cindral::EvaluateReply reply;
  reply.set_enabled(*enabled);
  return reply;
}

RpcResult<bool> evaluate_enabled(const FeatureEvaluationService& service,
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

  // The flag's model, and what keeps it while it is evaluated: nothing for a flag that the
  // snapshot this thread holds lends (the evaluation below ends before the thread looks up
  // again).
  const evaluation::EvaluationFlag* model = nullptr;
  logic::EvaluationTarget owner;
  if (service.evaluation_snapshots) {
    auto found = service.evaluation_snapshots->find_lent(client->team_id, call.feature_key);
    if (!found) {
      return std::unexpected(
          evaluate_refusal(RpcCode::Internal, "db error: " + found.error().error.message()));
    }
    if (*found) {
      model = (*found)->model;
      owner = std::move((*found)->owner);
    }
  } else {
    auto found = logic::load_evaluation_flag(*service.pool, client->team_id, call.feature_key);
    if (!found) {
      return std::unexpected(
          evaluate_refusal(RpcCode::Internal, "db error: " + found.error().error.message()));
    }
    if (*found) {
      owner = std::move(**found);
      model = owner.get();
    }
  }
  if (model == nullptr) {
    return std::unexpected(evaluate_refusal(RpcCode::NotFound,
                                            "feature with given key not found for client's team"));
  }
  // A thread keeps the input of its last small context for the next call, which mostly brings
  // the same keys again: their nodes and texts are written over instead of made anew. A larger
  // context is read into an input of its own, so that no thread holds much of one.
  std::optional<evaluation::EvaluationInput> large_input;
  evaluation::EvaluationInput* input = nullptr;
  if (small_context(call)) {
    thread_local HeldEvaluationInput held;
    held.read_context(call);
    input = &held.input();
  } else {
    input = &large_input.emplace();
    read_evaluation_context(call, *input);
  }
  assign_text(input->flag_key, model->key);
  // As sent: the stages hold canonical text, so another spelling of the id finds no stage.
  assign_text(input->environment_id, call.environment_id);
  return evaluation::evaluates_true(*input, *model);
}

}  // namespace quorvel::rpc
