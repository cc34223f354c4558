// The flag-kind judgment: the AI service is asked what a flag is for (a release, an experiment,
// an operational control, a permission or a configuration value), and a confident answer
// becomes the flag's kind with the source "ai". A kind a person chose is final: nothing is
// queued for such a flag and no finished judgment is applied to it.
//
// A judgment's input carries the content hash of the judged texts (key, clipped description and
// purpose, tags), which decides whether the judgment still describes the flag: a flag edited
// after its judgment was queued keeps its kind until the judgment of the new content lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_listing.hpp"
#include "database/flags/feature_records.hpp"
#include "database/flags/feature_repository.hpp"
#include "logic/flags/feature_response.hpp"
#include "logic/judgment/client.hpp"
#include "logic/judgment/service.hpp"

namespace quorvel::logic::judgment {

inline constexpr std::string_view kFlagKindLogTarget = "cindral_backend::judgment::flag_kind";

// Descriptions and purposes enter judgments trimmed of white space and cut to this many
// characters (not bytes).
inline constexpr std::size_t kClippedTextChars = 1000;
// The kind is taken only from an answer at least this confident.
inline constexpr double kMinKindConfidence = 0.5;
// The backfill reads this many flags a page and queues at most this many judgments a call.
inline constexpr std::int64_t kBackfillPageSize = 500;
inline constexpr std::uint64_t kBackfillLimit = 500;

// The clipped form of a text: null when absent or blank once trimmed, else the first
// kClippedTextChars characters of the trimmed text.
Json clipped_text(const std::optional<std::string>& text);

// "simple" / "contextual".
std::string_view judged_feature_type(db::FeatureType type);

// The four judged texts as a hash sees them: {description, key, purpose, tags} (clipped
// description and purpose, the key and tags as stored). Shared by the hash and the input, so
// the two cannot drift apart.
Json flag_kind_content(std::string_view key, const std::optional<std::string>& description,
                       const std::optional<std::string>& purpose,
                       std::span<const std::string> tags);

// judgment_content_hash of the four-member content: the type does not count.
std::string flag_kind_content_hash(std::string_view key,
                                   const std::optional<std::string>& description,
                                   const std::optional<std::string>& purpose,
                                   std::span<const std::string> tags);

// {content_hash, feature: {description, feature_type, key, purpose, tags}}.
Json build_flag_kind_input(std::string_view key, const std::optional<std::string>& description,
                           const std::optional<std::string>& purpose,
                           std::span<const std::string> tags, db::FeatureType feature_type);

// The choice question "kind" over the five kinds and "unknown", each with its description.
Question flag_kind_question();
// The names of the question's six options, in the order they are sent.
const std::map<std::string, Json>& flag_kind_options();

// A kind read out of the answers.
struct FlagKindFinding {
  db::FlagKind kind;
  // Only the options the question offered; other names the service sent are dropped.
  std::map<std::string, double> probabilities;
  double confidence = 0;
  bool operator==(const FlagKindFinding&) const = default;
};

// The probabilities of an answer, kept only for the options the kind question offered.
std::map<std::string, double> offered_probabilities(const ChoiceAnswer& answer);

// The kind named by the choice answer "kind" with a confidence of at least 0.5; none for a
// missing answer, another answer form, a lower (or not a number) confidence, "unknown", or a
// choice the question did not offer.
std::optional<FlagKindFinding> kind_from_answers(const Answers& answers);

// The judgment task of the kind "flag_kind".
class FlagKindJudgment final : public JudgmentTask {
 public:
  explicit FlagKindJudgment(std::unique_ptr<db::FeatureRepository> features);
  ~FlagKindJudgment() override;

  JudgmentKind kind() const override { return JudgmentKind::FlagKind; }
  // State {feature: the input's "feature" member, or null}; one question, "kind". The content
  // hash is not sent.
  StateAndQuestions questions(const Json& input) const override;
  // {confidence, kind, probabilities}; `kind` null unless the answers name one confidently,
  // `confidence` and `probabilities` copied from a choice answer whatever its choice.
  Json derive(const Json& input, const Answers& answers) const override;
  // Stores the derived kind on the flag when its content still hashes to the judged content
  // and no person chose its kind; a deleted flag, no kind or a changed flag change nothing.
  Result<void> apply(const db::AiJudgmentRow& judgment) const override;

 private:
  std::unique_ptr<db::FeatureRepository> features_;
};

// After a committed create or update: queues the flag's judgment unless AI judgments are off
// (no runtime, no engine, the team's switch off or unreadable), a person chose the kind, or the
// stored judgment already judged the same content (whatever its status). Never fails: its own
// failures are logged as warnings.
void queue_flag_kind_judgment(const AiRuntime* runtime, const logic::FeatureResponse& flag,
                              const Uuid& team_id);

// One page of the team's flags still without a kind, after the cursor (none: from the start).
using UnclassifiedPages = std::function<Result<std::vector<db::Feature>>(
    const std::optional<db::UnclassifiedCursor>& after, std::int64_t limit)>;

// Queues judgments for flags of the team that have no kind: 0 when the team's switch is off
// (then nothing is read). Pages of 500 by (created_at, id), one judgment lookup per page, at
// most 500 queued per call; a flag whose stored judgment has the same content and has not
// failed is skipped. A failed queueing is logged and not counted; a failed read ends the call
// with its error (what was queued stays queued).
Result<std::uint64_t> backfill_flag_kind_judgments(const JudgmentEngine& engine,
                                                   const Uuid& team_id,
                                                   const UnclassifiedPages& pages);

}  // namespace quorvel::logic::judgment
