/*
 * Builds choice and score questions within their size limits and puts errors into words. The count
 * is checked before a question is made, so a caller gets either a question or the limit it missed
 * together with the offending count. A TessaronError has two forms: message() is a sentence with
 * details, code() a short key.
 */
#include <fmt/format.h>

#include "logic/judgment/client.hpp"

namespace quorvel::logic::judgment {

std::string QuestionLimitError::debug() const {
  return fmt::format("{}({})", kind == Kind::ChoiceOptions ? "ChoiceOptions" : "ScoreLevels",
                     count);
}

std::expected<Question, QuestionLimitError> choice_question(Json instructions,
                                                            std::map<std::string, Json> options) {
  // Both limits are inclusive. The options are a map, so a key counts once.
  if (options.size() < kMinChoiceOptions || options.size() > kMaxChoiceOptions) {
    return std::unexpected(
        QuestionLimitError{QuestionLimitError::Kind::ChoiceOptions, options.size()});
  }
  return ChoiceQuestion{std::move(instructions), std::move(options)};
}

std::expected<Question, QuestionLimitError> score_question(Json instructions,
                                                           std::vector<Json> levels) {
  // An empty list is refused as well; debug() then gives "ScoreLevels(0)".
  if (levels.empty() || levels.size() > kMaxScoreLevels) {
    return std::unexpected(QuestionLimitError{QuestionLimitError::Kind::ScoreLevels, levels.size()});
  }
  return ScoreQuestion{std::move(instructions), std::move(levels)};
}

std::string TessaronError::message() const {
  switch (kind) {
    case Kind::NotConfigured:
      return "Tessaron judgments are not configured";
    case Kind::Timeout:
      return "Tessaron request timed out";
    case Kind::Busy:
      return "Tessaron request not sent: all request slots busy";
    case Kind::RateLimited:
      return "Tessaron rate limit or overload";
    case Kind::Connection:
      return fmt::format("Tessaron connection error: {}", text);
    case Kind::Http:
      return fmt::format("Tessaron returned HTTP {}: {}", status, text);
    case Kind::Decode:
      return fmt::format("Could not decode Tessaron response: {}", text);
  }
  // Reached only when `kind` holds a value outside the cases above; the text is then empty.
  return {};
}

std::string TessaronError::code() const {
  switch (kind) {
    case Kind::NotConfigured:
      return "unavailable";
    case Kind::Timeout:
      return "timeout";
    case Kind::Busy:
      return "busy";
    case Kind::RateLimited:
      return "rate_limited";
    case Kind::Connection:
      return "transport";
    case Kind::Http:
      // The status is part of the key, so 503 gives "http_503"; `text` is left out.
      return fmt::format("http_{}", status);
    case Kind::Decode:
      return "decode";
  }
  return {};
}

}  // namespace quorvel::logic::judgment
