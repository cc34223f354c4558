/*
 * Classifies feature flags by kind through a multiple-choice question to the judgment engine. A
 * flag's text is built into an input with a content hash, and a judgment is queued either for a
 * single flag or page by page for a team's unclassified flags. The answers are later reduced to a
 * derived JSON object, and applying it writes the kind to the flag. The hash ties these steps
 * together: it prevents judging unchanged content again and keeps a result for outdated content
 * from being applied. A kind whose source is the user is not overwritten.
 */
#include "logic/integrations/judgment/flag_kind.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "database/flags/feature_repository.hpp"

namespace quorvel::logic::judgment {
namespace {

// This and the kind text below look up stored judgments, while queueing passes the enum values
// Feature and FlagKind. Both must name the same rows, or the check for unchanged content would
// find nothing.
constexpr std::string_view kFlagKindSubjectType = "feature";
constexpr std::string_view kFlagKindKindText = "flag_kind";
constexpr std::string_view kFlagKindUnknownOption = "unknown";

// The text refers to `feature`, the member under which questions() places the flag in the state;
// rename both together.
constexpr std::string_view kFlagKindInstructions =
    "What kind of feature flag is `feature`, based on its key, description, purpose, and tags?";

std::map<std::string, Json> build_flag_kind_options() {
  return {
      {"release",
       "Temporary flag that hides or gradually rolls out new or changed functionality. Removed "
       "after the rollout finishes."},
      {"experiment",
       "Temporary flag for an A/B test or experiment that compares variants and measures "
       "results."},
      {"ops",
       "Long-lived operational control: kill switch, circuit breaker, maintenance mode, load "
       "shedding, or fallback toggle."},
      {"permission",
       "Long-lived entitlement: turns functionality on for specific plans, customers, roles, or "
       "beta programs."},
      {"config",
       "Long-lived configuration value that tunes behavior, such as a limit, timeout, or text, "
       "instead of gating a feature."},
      {std::string(kFlagKindUnknownOption),
       "The key, description, purpose, and tags are not enough to tell."},
  };
}

// A number as JSON; null when it is not finite (JSON has no NaN or infinity).
Json finite_kind_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Non-finite values become null but their options stay listed.
Json kind_probabilities_json(const std::map<std::string, double>& probabilities) {
  Json out = Json::object();
  for (const auto& [option, probability] : probabilities)
    out[option] = finite_kind_number(probability);
  return out;
}

// The pointer refers into `answers` and is valid only as long as that map. Null means there is no
// "kind" answer or it is not a choice; the lookup key must match the one questions() uses.
const ChoiceAnswer* flag_kind_answer(const Answers& answers) {
  auto found = answers.find("kind");
  if (found == answers.end()) return nullptr;
  return std::get_if<ChoiceAnswer>(&found->second);
}

// Whether a stored input judged the content of this hash: its "content_hash" is the same text,
// byte for byte. An input without one judged nothing that can be recognised.
bool judged_flag_content(const Json& input, std::string_view content_hash) {
  if (!input.is_object()) return false;
  auto found = input.find("content_hash");
  return found != input.end() && found->is_string() &&
         found->get_ref<const std::string&>() == content_hash;
}

// For inputs fresh from build_flag_kind_input, which sets the member; at() and get() throw on an
// input without a text hash, so stored inputs go through judged_flag_content instead.
std::string flag_input_content_hash(const Json& input) {
  return input.at("content_hash").get<std::string>();
}

// The confidence of a derived result: any JSON number, else 0.
double derived_kind_confidence(const Json& derived) {
  // derive() writes null for a confidence that is not finite, and that null is read back here as
  // 0.
  auto found = derived.find("confidence");
  if (found == derived.end() || !found->is_number()) return 0;
  return found->get<double>();
}

Json flag_kind_input_of(const logic::FeatureResponse& flag) {
  return build_flag_kind_input(flag.key, flag.description, flag.purpose, flag.tags,
                               flag.feature_type);
}

}  // namespace

// Trimming comes before clipping, so leading blanks do not use up the character limit. Absent,
// empty and blank texts all become null, so switching between them leaves the flag's content the
// same.
Json clipped_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  const auto trimmed = text::trim(*text);
  if (trimmed.empty()) return nullptr;
  return std::string(text::first_chars(trimmed, kClippedTextChars));
}

std::string_view judged_feature_type(db::FeatureType type) {
  return type == db::FeatureType::Contextual ? "contextual" : "simple";
}

// The content that is hashed. Description and purpose are clipped, so an edit beyond the limit
// does not count as a change; key and tags go in whole, the tags in the order given.
Json flag_kind_content(std::string_view key, const std::optional<std::string>& description,
                       const std::optional<std::string>& purpose,
                       std::span<const std::string> tags) {
  Json content = Json::object();
  content["description"] = clipped_text(description);
  content["key"] = std::string(key);
  content["purpose"] = clipped_text(purpose);
  content["tags"] = Json(std::vector<std::string>(tags.begin(), tags.end()));
  return content;
}

std::string flag_kind_content_hash(std::string_view key,
                                   const std::optional<std::string>& description,
                                   const std::optional<std::string>& purpose,
                                   std::span<const std::string> tags) {
  return judgment_content_hash(flag_kind_content(key, description, purpose, tags));
}

Json build_flag_kind_input(std::string_view key, const std::optional<std::string>& description,
                           const std::optional<std::string>& purpose,
                           std::span<const std::string> tags, db::FeatureType feature_type) {
  // The hash is taken before feature_type is added, because flag_kind_content_hash, which apply()
  // compares with, does not know the type. Hashing afterwards would make the two differ and leave
  // judgments unapplied. It also means that a change of type alone does not lead to a new
  // judgment.
  Json feature = flag_kind_content(key, description, purpose, tags);
  Json input = Json::object();
  input["content_hash"] = judgment_content_hash(feature);
  feature["feature_type"] = std::string(judged_feature_type(feature_type));
  input["feature"] = std::move(feature);
  return input;
}

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::map<std::string, Json>& flag_kind_options() {
  static const std::map<std::string, Json> options = build_flag_kind_options();
  return options;
}

Question flag_kind_question() {
  // Six options: within the question limits, so the checked construction cannot refuse it.
  return choice_question(Json(std::string(kFlagKindInstructions)), flag_kind_options()).value();
}

// Drops options the question did not offer, without rescaling the rest: {"ops": 0.7, "other": 0.3}
// becomes {"ops": 0.7}.
std::map<std::string, double> offered_probabilities(const ChoiceAnswer& answer) {
  std::map<std::string, double> offered;
  for (const auto& [option, probability] : answer.probabilities) {
    if (flag_kind_options().contains(option)) offered.emplace(option, probability);
  }
  return offered;
}

// A finding needs a choice answer, enough confidence, and an offered option that parses as a flag
// kind. A confident "unknown" therefore yields none, just as a hesitant "ops" does.
std::optional<FlagKindFinding> kind_from_answers(const Answers& answers) {
  const ChoiceAnswer* answer = flag_kind_answer(answers);
  if (answer == nullptr) return std::nullopt;
  // Written so that a confidence that is not a number never counts as enough.
  if (!(answer->confidence >= kMinKindConfidence)) return std::nullopt;
  if (!flag_kind_options().contains(answer->choice)) return std::nullopt;
  auto kind = db::parse_flag_kind(answer->choice);
  if (!kind) return std::nullopt;  // "unknown"
  return FlagKindFinding{.kind = *kind,
                         .probabilities = offered_probabilities(*answer),
                         .confidence = answer->confidence};
}

FlagKindJudgment::FlagKindJudgment(std::unique_ptr<db::FeatureRepository> features)
    : features_(std::move(features)) {}

// Deleting through the unique_ptr needs the complete FeatureRepository type, whose header is
// included above.
FlagKindJudgment::~FlagKindJudgment() = default;

// Passes on the "feature" member alone, so the content hash stays out of the question's state. An
// input that lacks the member, or is not an object, gives a null feature instead of an error.
StateAndQuestions FlagKindJudgment::questions(const Json& input) const {
  Json feature = nullptr;
  if (input.is_object()) {
    if (auto found = input.find("feature"); found != input.end()) feature = *found;
  }
  Json state = Json::object();
  state["feature"] = std::move(feature);
  Questions questions;
  questions.emplace("kind", flag_kind_question());
  return {std::move(state), std::move(questions)};
}

// Confidence and probabilities are recorded even when no kind was found: "unknown" at 0.9 gives a
// null kind with confidence 0.9. apply() goes by the kind alone, so such a result changes no flag.
Json FlagKindJudgment::derive(const Json& /*input*/, const Answers& answers) const {
  Json derived = Json::object();
  const auto finding = kind_from_answers(answers);
  derived["kind"] = finding ? Json(std::string(db::db_text(finding->kind))) : Json(nullptr);
  const ChoiceAnswer* answer = flag_kind_answer(answers);
  derived["confidence"] =
      answer != nullptr ? finite_kind_number(answer->confidence) : Json(nullptr);
  derived["probabilities"] =
      answer != nullptr ? kind_probabilities_json(offered_probabilities(*answer)) : Json::object();
  return derived;
}

// Having nothing to apply is success: no derived object, no usable kind, a deleted flag, a kind
// set by the user, or content that has changed since. Errors come only from reading or writing the
// flag.
Result<void> FlagKindJudgment::apply(const db::AiJudgmentRow& judgment) const {
  if (!judgment.derived || !judgment.derived->is_object()) return {};
  const Json& derived = *judgment.derived;
  auto kind_member = derived.find("kind");
  if (kind_member == derived.end() || !kind_member->is_string()) return {};
  auto kind = db::parse_flag_kind(kind_member->get_ref<const std::string&>());
  if (!kind) return {};
  const auto confidence = static_cast<float>(derived_kind_confidence(derived));

  // The flag is read now, not taken from the judgment's input, since its text and the source of
  // its kind may have changed while the judgment was waiting.
  auto flag = features_->get_feature(judgment.subject_id);
  if (!flag) {
    if (flag.error().kind() == ErrorKind::NotFound) return {};  // deleted meanwhile
    return fail(std::move(flag).error());
  }
  if (flag->flag_kind_source == db::FlagKindSource::User) return {};
  // Must use the same hash function and the same four fields as build_flag_kind_input, or no
  // judgment would match.
  const auto current =
      flag_kind_content_hash(flag->key, flag->description, flag->purpose, flag->tags);
  // A judgment of older content is left unapplied: the change that altered the flag queued a
  // judgment of its own.
  if (!judged_flag_content(judgment.input, current)) return {};
  auto stored = features_->set_ai_flag_kind(flag->id, *kind, confidence);
  if (!stored) return fail(std::move(stored).error());
  return {};
}

// Returns nothing, so the caller's own work does not fail on account of a judgment: lookup and
// queueing errors are logged as warnings, and the other early exits are silent.
void queue_flag_kind_judgment(const AiRuntime* runtime, const logic::FeatureResponse& flag,
                              const Uuid& team_id) {
  if (runtime == nullptr || !runtime->engine) return;
  const JudgmentEngine& engine = *runtime->engine;
  if (flag.flag_kind_source == db::FlagKindSource::User) return;
  auto flag_id = Uuid::parse(flag.id);
  if (!flag_id) return;
  if (!read_team_ai_settings(engine, team_id, AiFeature::FlagKind)) return;

  Json input = flag_kind_input_of(flag);
  auto stored =
      engine.judgments().find_for_subject(kFlagKindSubjectType, *flag_id, kFlagKindKindText);
  if (!stored) {
    log::get(kFlagKindLogTarget)
        ->warn("Could not read flag kind judgment for feature {}: {}", *flag_id,
               stored.error().message());
    return;
  }
  // Unchanged content is not judged again, whatever became of its judgment.
  if (*stored && judged_flag_content((*stored)->input, flag_input_content_hash(input))) return;
  auto queued = queue_judgment(engine, team_id, JudgmentSubjectType::Feature, *flag_id,
                               JudgmentKind::FlagKind, std::move(input));
  if (!queued) {
    log::get(kFlagKindLogTarget)
        ->warn("Could not queue flag kind judgment for feature {}: {}", *flag_id,
               queued.error().message());
  }
}

// Walks the unclassified flags page by page and returns how many judgments were queued. A failed
// page or judgment lookup ends the run with an error, and the count so far is not reported.
Result<std::uint64_t> backfill_flag_kind_judgments(const JudgmentEngine& engine,
                                                   const Uuid& team_id,
                                                   const UnclassifiedPages& pages) {
  if (!read_team_ai_settings(engine, team_id, AiFeature::FlagKind)) return 0;
  std::uint64_t queued = 0;
  // Empty for the first page; afterwards it marks the last flag seen.
  std::optional<db::UnclassifiedCursor> cursor;
  while (true) {
    auto page = pages(cursor, kBackfillPageSize);
    if (!page) return fail(std::move(page).error());
    if (page->empty()) break;
    // Taken from the page's last flag whether or not that flag gets queued, so skipped flags
    // cannot bring the same page back.
    cursor = db::UnclassifiedCursor{.created_at = page->back().created_at, .id = page->back().id};
    // A page shorter than requested is the last one. When the final page happens to be full, one
    // more call returns an empty page and ends the loop.
    const bool last_page = static_cast<std::int64_t>(page->size()) < kBackfillPageSize;

    std::vector<Uuid> ids;
    ids.reserve(page->size());
    for (const auto& flag : *page) ids.push_back(flag.id);
    // One lookup serves the whole page instead of one for each flag.
    auto judgments =
        engine.judgments().find_for_subjects(kFlagKindSubjectType, ids, kFlagKindKindText);
    if (!judgments) return fail(std::move(judgments).error());
    // The map points into `judgments`, which must stay unchanged while the map is in use. If a
    // subject came up twice, emplace would keep the first row.
    std::unordered_map<Uuid, const db::AiJudgmentRow*> by_subject;
    for (const auto& judgment : *judgments) by_subject.emplace(judgment.subject_id, &judgment);

    for (const auto& flag : *page) {
      // The limit counts queued judgments, not flags looked at. This break leaves only the inner
      // loop; the check after it ends the paging.
      if (queued >= kBackfillLimit) break;
      Json input = build_flag_kind_input(flag.key, flag.description, flag.purpose, flag.tags,
                                         flag.feature_type);
      // Unchanged content waits for its judgment, unless that judgment failed.
      if (auto found = by_subject.find(flag.id); found != by_subject.end()) {
        const db::AiJudgmentRow& stored = *found->second;
        // Unlike queue_flag_kind_judgment, a failed judgment is queued again here even for the
        // same content, so a backfill can be run to retry failures.
        if (stored.status != "failed" &&
            judged_flag_content(stored.input, flag_input_content_hash(input))) {
          continue;
        }
      }
      auto outcome = queue_judgment(engine, team_id, JudgmentSubjectType::Feature, flag.id,
                                    JudgmentKind::FlagKind, std::move(input));
      // A flag that cannot be queued is logged and passed over; it does not count toward the limit
      // and the rest of the page goes on.
      if (outcome) {
        ++queued;
      } else {
        log::get(kFlagKindLogTarget)
            ->warn("Could not queue flag kind judgment for feature {}: {}", flag.id,
                   outcome.error().message());
      }
    }
    if (last_page || queued >= kBackfillLimit) break;
  }
  return queued;
}

}  // namespace quorvel::logic::judgment
