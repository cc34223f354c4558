/*
 * Decides how well the written reason of a flag change names a cause, and records the verdict.
 * record_justification_check trims and cuts the reason into an input object, then takes one of two
 * paths. If the hand-written scanners find a citation, the row is stored and record_rule_judgment
 * settles it as "ok"; otherwise the same input is queued, and JustificationJudgment turns it into
 * questions and the answers into a verdict. Both verdicts are objects with `source` and `verdict`,
 * which is what lets one apply() copy either into the activity's metadata.
 */
#include "logic/judgment/justification.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace quorvel::logic::judgment {
namespace {

constexpr std::string_view kJustificationLogTarget = "cindral_backend::judgment::justification";

// The placeholder limit is inclusive and the cause limit exclusive: a placeholder score of 0.6 is
// flagged, while a cause score of 0.4 still passes and 0.39 does not.
constexpr double kPlaceholderAt = 0.6;
constexpr double kWeakCauseBelow = 0.4;
// Reported as the probability when `concrete_cause` has no answer; it lies above kWeakCauseBelow,
// in line with an unanswered cause not counting as weak.
constexpr double kUnansweredCause = 0.5;

struct ReasonKindEntry {
  ReasonKind kind;
  std::string_view text;
  std::string_view action;
};

// The single source for both texts of a kind and for parsing. The order matters twice: parse
// errors list the texts in it, and reason_kind_entry falls back to the last entry, so StageChange
// must stay at the end.
constexpr std::array kReasonKinds = {
    ReasonKindEntry{ReasonKind::EmergencyDisable, "emergency_disable",
                    "Turn off a feature flag in an emergency (kill switch)"},
    ReasonKindEntry{ReasonKind::EmergencyEnable, "emergency_enable",
                    "Turn a feature flag back on after an emergency kill switch"},
    ReasonKindEntry{ReasonKind::FreezeOverride, "freeze_override",
                    "Override an active change freeze to change a feature flag"},
    ReasonKindEntry{ReasonKind::ScheduledChange, "scheduled_change",
                    "Schedule a future change to a feature flag"},
    ReasonKindEntry{ReasonKind::ArchiveCleanup, "archive_cleanup",
                    "Archive a feature flag that is no longer needed, and describe its cleanup"},
    ReasonKindEntry{ReasonKind::FreezeWindow, "freeze_window",
                    "Create or change a change-freeze window that blocks feature flag changes"},
    ReasonKindEntry{ReasonKind::StageChange, "stage_change",
                    "Request a stage change (deploy, approve or roll back a feature flag in an "
                    "environment)"},
};

const ReasonKindEntry& reason_kind_entry(ReasonKind kind) {
  for (const auto& entry : kReasonKinds) {
    if (entry.kind == kind) return entry;
  }
  // Reached only for a value that has no entry in the table; the reference always points into
  // static storage, so the string views taken from it stay valid.
  return kReasonKinds.back();
}

// --- The reference patterns ------------------------------------------------------------------
// Scanned over the code points by hand: the patterns need Unicode's word characters, digits and
// white space, and a hand scan keeps to one pass where a backtracking engine would not.

// The text's code points; a byte that starts no well-formed character stands for U+FFFD,
// which is neither a word character nor white space.
std::u32string justification_code_points(std::string_view text) {
  std::u32string points;
  // A code point takes at least one byte, so the byte count is an upper bound and the string never
  // has to grow.
  points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 point = 0;
    // U8_NEXT moves `at` past the bytes it read, which is why the loop has no increment, and
    // yields a negative value for malformed input.
    U8_NEXT(bytes, at, length, point);
    points.push_back(point < 0 ? U'\uFFFD' : static_cast<char32_t>(point));
  }
  return points;
}

// A word character of Unicode regular expressions: alphabetic, a mark, a decimal digit, a
// connector punctuation or a joiner.
bool is_regex_word_char(char32_t point) {
  const auto c = static_cast<UChar32>(point);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL))
    return true;
  // Marks, digits and connectors are not all alphabetic, so the general category decides them. The
  // underscore is connector punctuation and thus a word character: "_OPS-12" has no word start
  // before the O.
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Decimal digits of any script count, but not other numerals such as a superscript two, whose
// category differs.
bool is_regex_digit(char32_t point) {
  return u_charType(static_cast<UChar32>(point)) == U_DECIMAL_DIGIT_NUMBER;
}

// Key letters are ASCII only, unlike the word boundary around them: in "ÉPS-1" the É cannot start
// a key, and P cannot either because a word character precedes it.
bool is_upper_ascii(char32_t point) { return point >= U'A' && point <= U'Z'; }
bool is_upper_or_digit_ascii(char32_t point) {
  return is_upper_ascii(point) || (point >= U'0' && point <= U'9');
}

// A word starts at `at`: the text starts there or the character before is no word character.
bool boundary_before(const std::u32string& text, std::size_t at) {
  return at == 0 || !is_regex_word_char(text[at - 1]);
}

// The end of the run of digits from `at` when it is at least one digit long and ends a word;
// a shorter end inside the run never does, since a digit follows it.
bool digits_end_word(const std::u32string& text, std::size_t at) {
  // `at` may equal the text's length, as with "OPS-" at the end of the text; the run is then empty
  // and the result false.
  std::size_t end = at;
  while (end < text.size() && is_regex_digit(text[end])) ++end;
  return end > at && (end == text.size() || !is_regex_word_char(text[end]));
}

// \b[A-Z][A-Z0-9]+-\d+\b
bool has_ticket_key(const std::u32string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Both conditions are needed for a start: in "devOPS-12" the O is a capital but stands inside
    // a word.
    if (!is_upper_ascii(text[at]) || !boundary_before(text, at)) {
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size() && is_upper_or_digit_ascii(text[end])) ++end;
    // The run must hold at least two characters, so "A-1" fails. For "OPS-12" the run ends at
    // index 3, the hyphen, and the digits from index 4 reach the end of the text; "OPS-12a" fails
    // because a letter follows the digits.
    if (end > at + 1 && end < text.size() && text[end] == U'-' && digits_end_word(text, end + 1))
      return true;
    // No other start inside the run can follow a word boundary.
    at = end;
  }
  return false;
}

// https?://\S+
bool has_link(const std::u32string& text) {
  static constexpr std::u32string_view kHttp = U"http";
  static constexpr std::u32string_view kSeparator = U"://";
  const std::u32string_view view(text);
  // The search resumes one character after a failed hit, so an "http" without a separator does not
  // hide a real link later in the text.
  for (std::size_t at = view.find(kHttp); at != std::u32string_view::npos;
       at = view.find(kHttp, at + 1)) {
    std::size_t next = at + kHttp.size();
    if (next < view.size() && view[next] == U's') ++next;
    if (view.substr(next).starts_with(kSeparator)) {
      next += kSeparator.size();
      if (next < view.size() && !text::is_white_space(view[next])) return true;
    }
  }
  return false;
}

// #\d+
bool has_numbered_reference(const std::u32string& text) {
  // Comparing `at + 1` with the size keeps the look-ahead in range and avoids an underflow on
  // empty text. No word boundary is asked for, so "fix#42b" matches.
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] == U'#' && is_regex_digit(text[at + 1])) return true;
  }
  return false;
}

// \bINC\d+\b
bool has_incident_number(const std::u32string& text) {
  static constexpr std::u32string_view kIncident = U"INC";
  const std::u32string_view view(text);
  for (std::size_t at = view.find(kIncident); at != std::u32string_view::npos;
       at = view.find(kIncident, at + 1)) {
    // The digits must follow directly: "INC0012345" matches here, while "INC-12" does not and is
    // accepted by has_ticket_key instead.
    if (boundary_before(text, at) && digits_end_word(text, at + kIncident.size())) return true;
  }
  return false;
}

NoulQuestion justification_noul(std::string_view instructions, std::string_view when_true,
                                std::string_view when_false) {
  return NoulQuestion{.instructions = Json(std::string(instructions)),
                      .criteria = NoulCriteria{.when_true = Json(std::string(when_true)),
                                               .when_false = Json(std::string(when_false))}};
}

// Null both when the question has no answer and when the answer is of another type, so callers
// treat the two alike. The pointer refers into `answers` and lives only as long as that map entry.
const NoulAnswer* justification_noul_answer(const Answers& answers, const std::string& name) {
  auto found = answers.find(name);
  return found == answers.end() ? nullptr : std::get_if<NoulAnswer>(&found->second);
}

// Null when `object` is not an object or lacks the key; a key holding JSON null still gives a
// pointer, so callers check the type where it matters. The pointer refers into `object`.
const Json* justification_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Failures end here as a warning, because the change the reason belongs to has already committed.
void log_justification_failure(JudgmentSubjectType subject_type, const Uuid& subject_id,
                               const ServiceError& error) {
  log::get(kJustificationLogTarget)
      ->warn("Could not record justification check for {} {}: {}", subject_type_text(subject_type),
             subject_id, error);
}

}  // namespace

std::string_view reason_kind_text(ReasonKind kind) { return reason_kind_entry(kind).text; }

std::string_view reason_kind_action(ReasonKind kind) { return reason_kind_entry(kind).action; }

std::expected<ReasonKind, std::string> parse_reason_kind(std::string_view text) {
  std::array<std::string_view, kReasonKinds.size()> texts{};
  // The texts are collected while searching: when nothing matches, the loop has run to its end and
  // `texts` is complete for the error message.
  for (std::size_t i = 0; i < kReasonKinds.size(); ++i) {
    if (kReasonKinds[i].text == text) return kReasonKinds[i].kind;
    texts[i] = kReasonKinds[i].text;
  }
  return std::unexpected(json::unknown_variant(text, texts));
}

bool justification_rule_check(std::string_view text) {
  // Decoded once and shared by the four scans, which compare whole characters rather than bytes.
  // One hit is enough, and the order of the scans affects only how early the check stops.
  const std::u32string points = justification_code_points(text);
  return has_ticket_key(points) || has_link(points) || has_numbered_reference(points) ||
         has_incident_number(points);
}

StateAndQuestions build_justification_questions(std::string_view action,
                                                const std::optional<std::string>& feature_key,
                                                std::string_view reason) {
  StateAndQuestions asked{
      .state = Json{{"action", std::string(action)},
                    {"feature_key", feature_key ? Json(*feature_key) : Json(nullptr)},
                    {"reason", std::string(reason)}},
      .questions = {},
  };
  // The question names are the keys derive_justification_verdict looks up; renaming one on one
  // side only would make it read as unanswered. The two scales run in opposite directions: a high
  // score is good here and bad for `placeholder_text`.
  asked.questions.emplace(
      "concrete_cause",
      justification_noul(
          "Does `reason` state a specific cause or purpose for `action`, such as an incident, a "
          "bug, a ticket, customer impact, a release plan, or a deadline?",
          "The reason names a specific cause or purpose that another engineer could check or "
          "act on.",
          "The reason is generic, contains no facts, or only repeats the action."));
  asked.questions.emplace(
      "placeholder_text",
      justification_noul("Is `reason` placeholder or filler text with no information, such as "
                         "\"test\", \"asdf\", \"n/a\", \"urgent\", \"fix\", or \"as requested\"?",
                         "The reason is placeholder or filler text.",
                         "The reason contains real information."));
  return asked;
}

// Either finding alone makes the verdict "weak", and both can apply, each adding its hint. A
// placeholder score of 0.1 with a cause score of 0.3 gives "weak", probability 0.3 and the
// missing-cause hint; with no answers at all the result is "ok" with 0.5 and no hints.
Json derive_justification_verdict(const Answers& answers) {
  const NoulAnswer* placeholder_answer = justification_noul_answer(answers, "placeholder_text");
  // NaN compares false: a value that is no number is no placeholder.
  const bool placeholder =
      placeholder_answer != nullptr && placeholder_answer->noul >= kPlaceholderAt;
  double probability = kUnansweredCause;
  bool weak_cause = false;
  if (const NoulAnswer* cause = justification_noul_answer(answers, "concrete_cause")) {
    probability = cause->noul;
    weak_cause = cause->noul < kWeakCauseBelow;
  }
  Json hints = Json::array();
  if (placeholder) hints.push_back(kPlaceholderHint);
  if (weak_cause) hints.push_back(kMissingCauseHint);
  // Only the cause score is reported as the probability, never the placeholder score. JSON has no
  // NaN or infinity, so such a value is written as null.
  return Json{{"hints", std::move(hints)},
              {"probability", std::isfinite(probability) ? Json(probability) : Json(nullptr)},
              {"source", "model"},
              {"verdict", placeholder || weak_cause ? "weak" : "ok"}};
}

Json rule_justification_verdict() { return Json{{"source", "rule"}, {"verdict", "ok"}}; }

JustificationJudgment::JustificationJudgment(std::unique_ptr<db::ActivityLogRepository> activities)
    : activities_(std::move(activities)) {}

// Reads the input object built by record_justification_check and tolerates damage: an unreadable
// kind keeps the general action, a missing key becomes null and a missing reason an empty string,
// so questions are built in every case.
StateAndQuestions JustificationJudgment::questions(const Json& input) const {
  std::string_view action = kUnknownReasonAction;
  if (const Json* kind = justification_member(input, "reason_kind");
      kind != nullptr && kind->is_string()) {
    if (auto parsed = parse_reason_kind(kind->get_ref<const std::string&>()))
      action = reason_kind_action(*parsed);
  }
  std::optional<std::string> feature_key;
  if (const Json* key = justification_member(input, "feature_key");
      key != nullptr && key->is_string())
    feature_key = key->get<std::string>();
  std::string reason;
  if (const Json* given = justification_member(input, "reason");
      given != nullptr && given->is_string())
    reason = given->get<std::string>();
  return build_justification_questions(action, feature_key, reason);
}

Json JustificationJudgment::derive(const Json& /*input*/, const Answers& answers) const {
  return derive_justification_verdict(answers);
}

Result<void> JustificationJudgment::apply(const db::AiJudgmentRow& judgment) const {
  // A reason can belong to another kind of record, which has no activity metadata to write; that
  // counts as success.
  if (judgment.subject_type != subject_type_text(JudgmentSubjectType::Activity)) return {};
  // A named copy, since `source`, `probability` and `verdict` point into it until `recorded` is
  // built. A row without a derived value becomes JSON null, in which every lookup finds nothing.
  const Json derived = judgment.derived ? *judgment.derived : Json(nullptr);
  const Json* source = justification_member(derived, "source");
  const bool rule = source != nullptr && source->is_string() && *source == "rule";
  const Json* probability = justification_member(derived, "probability");
  const Json* verdict = justification_member(derived, "verdict");
  // The rule's verdict carries no probability, so it is recorded as certain, 1.0. A probability
  // the model path stored as null stays null.
  Json recorded{
      {"model", judgment.model ? Json(*judgment.model) : Json(nullptr)},
      {"probability", probability ? *probability
                      : rule      ? Json(1.0)
                                  : Json(nullptr)},
      {"verdict", verdict ? *verdict : Json(nullptr)},
  };
  return activities_->set_activity_metadata(judgment.subject_id, "ai_justification",
                                            std::move(recorded));
}

void record_justification_check(const JudgmentEngine* engine, const Uuid& team_id,
                                const Uuid& subject_id,
                                const std::optional<std::string>& feature_key,
                                std::string_view reason, ReasonKind reason_kind,
                                JudgmentSubjectType subject_type) {
  if (engine == nullptr) return;
  const std::string_view trimmed = text::trim(reason);
  if (trimmed.empty()) return;
  // Comes after the two checks that need no lookup, so a missing engine or a blank reason costs no
  // settings read.
  if (!read_team_ai_settings(*engine, team_id, AiFeature::JustificationCheck)) return;

  // Trimming comes before the cut, so leading white space does not use up any of the
  // kMaxReasonChars characters.
  Json input{{"feature_key", feature_key ? Json(*feature_key) : Json(nullptr)},
             {"reason", std::string(text::first_chars(trimmed, kMaxReasonChars))},
             {"reason_kind", std::string(reason_kind_text(reason_kind))}};

  // The whole reason is checked: a reference past the stored cut still decides it.
  if (justification_rule_check(reason)) {
    // The hash must be taken before `input` is moved into the new row below.
    std::string input_hash = judgment_content_hash(input);
    auto row = engine->judgments().upsert_pending(db::NewAiJudgment{
        .input_hash = std::move(input_hash),
        .input = std::move(input),
        .team_id = team_id,
        .subject_id = subject_id,
        .kind = std::string(kind_text(JudgmentKind::Justification)),
        .subject_type = std::string(subject_type_text(subject_type)),
    });
    if (!row) {
      log_justification_failure(subject_type, subject_id, row.error());
      return;
    }
    // The pending row is already stored at this point; only settling it runs in the background.
    // The task owns its copy of the row but merely borrows the engine, which must outlive it.
    engine->spawn([engine, judgment = std::move(*row)] {
      record_rule_judgment(*engine, judgment, rule_justification_verdict());
    });
    return;
  }

  // Only the answer is left to the background here too; an error at this point means the judgment
  // could not be queued.
  auto queued = queue_judgment(*engine, team_id, subject_type, subject_id,
                               JudgmentKind::Justification, std::move(input));
  if (!queued) log_justification_failure(subject_type, subject_id, queued.error());
}

void record_rule_judgment(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                          Json verdict) {
  // Stored like an answered run, model "rule"; a kind without a task is stored, not applied.
  auto kind = parse_judgment_kind(judgment.kind);
  // Null both for a kind text that cannot be parsed and for a kind nobody registered.
  const JudgmentTask* task = kind ? engine.task(*kind) : nullptr;
  db::JudgmentResult result{.model = "rule",
                            .input_tokens = std::nullopt,
                            .raw_answers = Json::object(),
                            .derived = std::move(verdict)};
  if (task == nullptr) {
    // The input hash goes with the id, tying the verdict to the input it was made from and not
    // just to the row.
    if (auto stored = engine.judgments().mark_done(judgment.id, judgment.input_hash, result);
        !stored) {
      log::get(kJudgmentServiceLogTarget)
          ->error("Could not store AI judgment {} result: {}", judgment.id, stored.error());
    }
    return;
  }
  store_judgment_result(engine, judgment, std::move(result), *task);
}

}  // namespace quorvel::logic::judgment
