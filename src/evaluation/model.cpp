#include "evaluation/model.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/plain_json_text.hpp"
#include "evaluation/matcher.hpp"

namespace quorvel::evaluation {

std::string_view wire_text(EvaluationReason reason) {
  switch (reason) {
    case EvaluationReason::Static:
      return "STATIC";
    case EvaluationReason::TargetingMatch:
      return "TARGETING_MATCH";
    case EvaluationReason::Split:
      return "SPLIT";
    case EvaluationReason::Disabled:
      return "DISABLED";
    case EvaluationReason::Unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::string_view wire_text(EvaluationErrorCode code) {
  switch (code) {
    case EvaluationErrorCode::ParseError:
      return "PARSE_ERROR";
    case EvaluationErrorCode::TargetingKeyMissing:
      return "TARGETING_KEY_MISSING";
    case EvaluationErrorCode::InvalidContext:
      return "INVALID_CONTEXT";
    case EvaluationErrorCode::General:
      return "GENERAL";
    case EvaluationErrorCode::FlagNotFound:
      return "FLAG_NOT_FOUND";
  }
  return "GENERAL";
}

std::string_view wire_text(DependencyBlockCode code) {
  switch (code) {
    case DependencyBlockCode::DependencyDisabled:
      return "DEPENDENCY_DISABLED";
    case DependencyBlockCode::DependencyStageDisabled:
      return "DEPENDENCY_STAGE_DISABLED";
    case DependencyBlockCode::DependencyTargetingMismatch:
      return "DEPENDENCY_TARGETING_MISMATCH";
    case DependencyBlockCode::DependencyFlagNotFound:
      return "DEPENDENCY_FLAG_NOT_FOUND";
    case DependencyBlockCode::DependencyChainBlocked:
      return "DEPENDENCY_CHAIN_BLOCKED";
    case DependencyBlockCode::DependencyCycleDetected:
      return "DEPENDENCY_CYCLE_DETECTED";
    case DependencyBlockCode::DependencyEvaluationFailed:
      return "DEPENDENCY_EVALUATION_FAILED";
  }
  return "DEPENDENCY_EVALUATION_FAILED";
}

nlohmann::ordered_json evaluation_answer(const EvaluationResult& result) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["flagKey"] = result.flag_key;
  // The stored value's objects are sorted by member name; the conversion keeps that order.
  answer["value"] = nlohmann::ordered_json(result.value);
  answer["variant"] = result.variant ? nlohmann::ordered_json(*result.variant) : nullptr;
  answer["reason"] = wire_text(result.reason);
  answer["errorCode"] =
      result.error_code ? nlohmann::ordered_json(wire_text(*result.error_code)) : nullptr;
  return answer;
}

namespace {

constexpr auto kReplaceInvalidText = nlohmann::json::error_handler_t::replace;

// Text that JSON writes as it is: printable ASCII without quotes or backslashes.
bool plain_json_text(std::string_view text) {
  return json::is_plain_json_text(text.data(), text.size());
}

template <typename Integer>
void append_integer(std::string& out, Integer number) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  out.append(digits, end);
}

// Writes an answer into a room of its own size as long as every text in it is written as it
// is and no number needs the JSON writer (a fraction); each step says whether it could.
class PlainAnswerWriter {
 public:
  PlainAnswerWriter(char* begin, char* end) : at_(begin), end_(end) {}

  template <std::size_t N>
  bool literal(const char (&bytes)[N]) {
    return put(std::string_view(bytes, N - 1));
  }

  bool put(std::string_view bytes) {
    if (static_cast<std::size_t>(end_ - at_) < bytes.size()) return false;
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
    return true;
  }

  // Copied first and then looked at where it lies in the room, which goes on after it.
  bool text(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() + 2 + json::kPlainJsonTextPadding) {
      return false;
    }
    std::memcpy(at_ + 1, text.data(), text.size());
    if (!json::is_plain_json_text_padded(at_ + 1, text.size())) return false;
    *at_ = '"';
    at_ += text.size() + 1;
    *at_++ = '"';
    return true;
  }

  // As append_json_value writes it.
  bool value(const Json& value) {
    switch (value.type()) {
      case Json::value_t::boolean:
        return *value.get_ptr<const bool*>() ? literal("true") : literal("false");
      case Json::value_t::null:
        return literal("null");
      case Json::value_t::string:
        return text(*value.get_ptr<const std::string*>());
      case Json::value_t::number_integer:
        return integer(*value.get_ptr<const std::int64_t*>());
      case Json::value_t::number_unsigned:
        return integer(*value.get_ptr<const std::uint64_t*>());
      case Json::value_t::object: {
        if (!literal("{")) return false;
        bool first = true;
        for (const auto& [name, member] : *value.get_ptr<const Json::object_t*>()) {
          if ((!first && !literal(",")) || !text(name) || !literal(":") || !this->value(member)) {
            return false;
          }
          first = false;
        }
        return literal("}");
      }
      case Json::value_t::array: {
        if (!literal("[")) return false;
        bool first = true;
        for (const auto& element : *value.get_ptr<const Json::array_t*>()) {
          if ((!first && !literal(",")) || !this->value(element)) return false;
          first = false;
        }
        return literal("]");
      }
      default:
        return false;
    }
  }

  char* end() const { return at_; }

 private:
  template <typename Integer>
  bool integer(Integer number) {
    const auto [end, failed] = std::to_chars(at_, end_, number);
    if (failed != std::errc()) return false;
    at_ = end;
    return true;
  }

  char* at_;
  char* end_;
};

// The answer written piece by piece, whatever its texts and values hold.
std::string answer_text_in_pieces(const EvaluationResult& result) {
  // Literals as views: their lengths are known here, not counted again on every answer.
  using namespace std::string_view_literals;
  std::string out;
  out.reserve(128);
  out += R"({"flagKey":)"sv;
  append_json_text(out, result.flag_key);
  out += R"(,"value":)"sv;
  append_json_value(out, result.value);
  out += R"(,"variant":)"sv;
  if (result.variant) {
    append_json_text(out, *result.variant);
  } else {
    out += "null"sv;
  }
  out += R"(,"reason":")"sv;
  out += wire_text(result.reason);
  out += R"(","errorCode":)"sv;
  if (result.error_code) {
    out += '"';
    out += wire_text(*result.error_code);
    out += '"';
  } else {
    out += "null"sv;
  }
  out += '}';
  return out;
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
  if (!plain_json_text(text)) {
    out += Json(text).dump(-1, ' ', false, kReplaceInvalidText);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::string:
      append_json_text(out, value.get_ref<const std::string&>());
      return;
    // Variant values are mostly small objects of texts and integers: written here member by
    // member, as the JSON writer writes them (members in stored order, no spaces), they cost
    // none of the writer's set-up on every answer.
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, name);
        out += ':';
        append_json_value(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    default:  // fractions, whose shortest form only the writer knows
      out += value.dump(-1, ' ', false, kReplaceInvalidText);
  }
}

std::string evaluation_answer_text(const EvaluationResult& result) {
  // Mostly every text is plain and the value small: then the answer is written into room on the
  // stack and copied once into its text, else written again piece by piece.
  // Set, as the plain test of each text reads past its end.
  char room[256] = {};
  PlainAnswerWriter out(std::begin(room), std::end(room));
  const bool written =
      out.literal(R"({"flagKey":)") && out.text(result.flag_key) && out.literal(R"(,"value":)") &&
      out.value(result.value) && out.literal(R"(,"variant":)") &&
      (result.variant ? out.text(*result.variant) : out.literal("null")) &&
      out.literal(R"(,"reason":")") && out.put(wire_text(result.reason)) &&
      out.literal(R"(","errorCode":)") &&
      (result.error_code ? out.text(wire_text(*result.error_code)) : out.literal("null")) &&
      out.literal("}");
  if (!written) return answer_text_in_pieces(result);
  return std::string(std::begin(room), out.end());
}

namespace {

EvaluationFlag placeholder_flag(const Uuid& id) {
  EvaluationFlag flag;
  flag.id = id.to_string();
  flag.key = flag.id;
  return flag;
}

}  // namespace

EvaluationFlag unlinked_flag(FlagDefinition&& definition) {
  prepare_conditions(definition.stages);
  return EvaluationFlag{
      .id = std::move(definition.id),
      .key = std::move(definition.key),
      .feature_type = definition.feature_type,
      .dependencies = {},
      .stages = std::move(definition.stages),
      .variants = std::move(definition.variants),
      .enabled = definition.enabled,
      .is_on = definition.is_on,
  };
}

EvaluationModel::EvaluationModel(FlagDefinitions definitions) {
  by_id_.reserve(definitions.size());
  // Every node first, so that each link finds its target whatever the order.
  std::vector<std::pair<EvaluationFlag*, std::vector<Uuid>>> links;
  links.reserve(definitions.size());
  for (auto& [id, definition] : definitions) {
    EvaluationFlag& flag = nodes_.emplace_back(unlinked_flag(std::move(definition)));
    by_id_.emplace(id, &flag);
    links.emplace_back(&flag, std::move(definition.dependency_ids));
  }
  for (auto& [flag, dependency_ids] : links) {
    flag->dependencies.reserve(dependency_ids.size());
    for (const Uuid& dependency_id : dependency_ids) {
      flag->dependencies.push_back(&node(dependency_id));
    }
  }
}

const EvaluationFlag* EvaluationModel::find(const Uuid& id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second;
}

const EvaluationFlag& EvaluationModel::node(const Uuid& id) {
  auto [place, added] = by_id_.try_emplace(id, nullptr);
  if (added) place->second = &nodes_.emplace_back(placeholder_flag(id));
  return *place->second;
}

std::shared_ptr<const EvaluationFlag> build_evaluation_flag(const Uuid& id,
                                                            FlagDefinitions definitions) {
  auto model = std::make_shared<EvaluationModel>(std::move(definitions));
  const EvaluationFlag& flag = model->node(id);
  return std::shared_ptr<const EvaluationFlag>(std::move(model), &flag);
}

}  // namespace quorvel::evaluation
