// The rules of the flag cleanup report without a database: the recommendation of each flag over
// every branch of its decision, the stale reasons at their edges, the report's query, the
// coverage of a team's repositories and the order of the reported rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "logic/insight/code_refs/coverage.hpp"
#include "logic/insight/flag_cleanup.hpp"
#include "logic/insight/flag_cleanup_report.hpp"

namespace quorvel::flag_cleanup_test {
namespace {

using namespace std::chrono_literals;
using logic::CoverageState;
using logic::Recommendation;
using R = Recommendation;

// A UTC offset in the text is applied, not dropped: "2026-03-01T00:30:00+01:00" becomes 23:30 UTC
// on 28 February. UsageWindowCountsUtcDays depends on that.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// Most tests pass this fixed moment in as the current time, so an edge can be placed one
// microsecond to either side of it and give the same result on every run.
const Timestamp kNow = at("2026-06-15T12:00:00Z");

// An active release flag, old enough for every window, never evaluated, never referenced.
db::CleanupCandidateRow old_flag() {
  // Members not named here keep their defaults, which stand for no references, no evaluations and
  // no expiry. The cases with an empty change list rely on that. The age of 200 days lies beyond
  // the largest window in use, 90 days, so the age test cuts a flag off only where a case moves
  // created_at.
  return db::CleanupCandidateRow{
      .feature_id = Uuid::v4(),
      .key = "checkout",
      .lifecycle_stage = "active",
      .flag_kind = std::string("release"),
      .active = true,
      .created_at = kNow - std::chrono::days(200),
  };
}

using Change = std::function<void(db::CleanupCandidateRow&)>;

// The text is captured by value because the returned change runs after this call has ended. It is
// stored as given, which lets a case pass "ARCHIVED" or "Deprecated" to show that the stage is
// matched without regard to letter case.
Change stage(std::string text) {
  return [text](db::CleanupCandidateRow& flag) { flag.lifecycle_stage = text; };
}
// Passing nullopt clears the release kind set by old_flag. Unlike the stage, the kind is matched
// exactly: "ops" is long-lived, while "Ops" is judged like a release flag.
Change kind(std::optional<std::string> text) {
  return [text](db::CleanupCandidateRow& flag) { flag.flag_kind = text; };
}
// The tables vary only whether there are references, so any count above zero would serve the cases
// here.
Change referenced() {
  return [](db::CleanupCandidateRow& flag) { flag.references_count = 3; };
}
// Sets the count of evaluations of the flag on its own and leaves the bulk count alone. The two
// are kept apart because a flag that is only polled in bulk gets a different answer when no code
// refers to it.
Change evaluated() {
  return [](db::CleanupCandidateRow& flag) { flag.evaluations = 12; };
}
Change bulk_polled() {
  return [](db::CleanupCandidateRow& flag) { flag.bulk_evaluations = 40; };
}
// A flag counts as expired only once this moment lies strictly before the current time: an expiry
// at kNow leaves a config flag unreported, one microsecond earlier gives an ops flag PlanRemoval.
Change expires(Timestamp when) {
  return [when](db::CleanupCandidateRow& flag) { flag.expires_at = when; };
}
Change created(Timestamp when) {
  return [when](db::CleanupCandidateRow& flag) { flag.created_at = when; };
}

// One row of the decision table: the changes are applied to a fresh old_flag. An expected value of
// nullopt means the flag gets no recommendation at all, which differs from Unknown. The window
// comes last with a default so that rows which don't test the age can leave it out.
struct RecommendationCase {
  std::string name;
  std::vector<Change> changes;
  CoverageState coverage;
  std::optional<Recommendation> expected;
  std::int64_t inactive_days = 30;
};

TEST(RecommendCleanup, DecidesEveryBranchOfTheTable) {
  const auto full = CoverageState::Full;
  const auto partial = CoverageState::Partial;
  const auto none = CoverageState::None;
  // The rows also fix which rule wins. An archived flag with references is reported even when new.
  // A long-lived kind is passed over until it expires, then gets PlanRemoval even if referenced
  // and unused, where a release flag gets RemoveCode. Expiry skips the age test. Coverage matters
  // only without references: an evaluated flag is InUse with no repositories, Unknown when partly
  // covered and Investigate when fully covered.
  const std::vector<RecommendationCase> cases{
      // Which flags are judged at all.
      {"draft", {stage("draft"), referenced(), evaluated()}, full, std::nullopt},
      {"archived, unreferenced", {stage("archived"), evaluated()}, full, std::nullopt},
      {"archived, referenced, new and expired",
       {stage("archived"), referenced(), created(kNow), expires(kNow - 1h)},
       none,
       R::ArchivedReferenced},
      {"archived in another letter case",
       {stage("ARCHIVED"), referenced()},
       partial,
       R::ArchivedReferenced},
      {"unknown stage", {stage("retired"), referenced()}, full, std::nullopt},
      // Long-lived kinds only once they expire, and then whatever else holds.
      {"ops, old, unused", {kind("ops")}, full, std::nullopt},
      {"permission, referenced", {kind("permission"), referenced()}, full, std::nullopt},
      {"config, expires exactly now", {kind("config"), expires(kNow)}, full, std::nullopt},
      {"ops, expired a moment ago", {kind("ops"), expires(kNow - 1us)}, full, R::PlanRemoval},
      {"ops, expired, referenced and unused",
       {kind("ops"), expires(kNow - 1s), referenced()},
       none,
       R::PlanRemoval},
      {"kind text of no kind is judged like release", {kind("Ops")}, full, R::Archive},
      {"no kind", {kind(std::nullopt)}, full, R::Archive},
      {"experiment", {kind("experiment"), evaluated()}, none, R::InUse},
      // Referenced.
      {"referenced and evaluated", {referenced(), evaluated()}, partial, R::InUse},
      {"referenced, bulk polls only", {referenced(), bulk_polled()}, full, R::InUse},
      // Bulk polls count as use of referenced code, so the stage and the expiry still decide.
      {"referenced, bulk polls only, deprecated",
       {stage("deprecated"), referenced(), bulk_polled()},
       partial,
       R::PlanRemoval},
      {"referenced, bulk polls only, expired",
       {referenced(), bulk_polled(), expires(kNow - 1s)},
       none,
       R::PlanRemoval},
      {"referenced, evaluated, deprecated",
       {stage("Deprecated"), referenced(), evaluated()},
       none,
       R::PlanRemoval},
      {"referenced, evaluated, expired",
       {referenced(), evaluated(), expires(kNow - 1s)},
       full,
       R::PlanRemoval},
      {"referenced, never evaluated, full", {referenced()}, full, R::RemoveCode},
      {"referenced, never evaluated, none",
       {referenced(), stage("deprecated")},
       none,
       R::RemoveCode},
      {"referenced, never evaluated, expired",
       {referenced(), expires(kNow - 1s)},
       partial,
       R::RemoveCode},
      // Not referenced, evaluated on their own.
      {"evaluated, no repositories", {evaluated()}, none, R::InUse},
      {"evaluated, partly covered", {evaluated(), bulk_polled()}, partial, R::Unknown},
      {"evaluated, fully covered", {evaluated()}, full, R::Investigate},
      {"evaluated and polled, fully covered", {evaluated(), bulk_polled()}, full, R::Investigate},
      // Not referenced, never evaluated on their own.
      {"polled only, no repositories", {bulk_polled()}, none, R::Unverified},
      {"polled only, partly covered", {bulk_polled()}, partial, R::Unknown},
      {"polled only, fully covered", {bulk_polled()}, full, R::InvestigateBulkOnly},
      {"unused, no repositories", {}, none, R::Unverified},
      {"unused, partly covered", {}, partial, R::Unknown},
      {"unused, fully covered", {}, full, R::Archive},
      {"unused, deprecated, in upper case", {stage("DEPRECATED")}, full, R::Archive},
      // The age test of the window.
      {"created 23 hours ago, window of one day", {created(kNow - 23h)}, full, std::nullopt, 1},
      {"created 25 hours ago, window of one day", {created(kNow - 25h)}, full, R::Archive, 1},
      {"created exactly at the window's start",
       {created(kNow - std::chrono::days(30))},
       full,
       R::Archive},
      {"created a moment after the window's start",
       {created(kNow - std::chrono::days(30) + 1us)},
       full,
       std::nullopt},
      {"young but expired skips the age test",
       {created(kNow - 1h), expires(kNow - 1s)},
       full,
       R::Archive},
      {"young, referenced and expired",
       {created(kNow), expires(kNow - 1s), referenced(), evaluated()},
       none,
       R::PlanRemoval},
      {"created 89 days ago, window of 90",
       {created(kNow - std::chrono::days(89))},
       none,
       std::nullopt,
       90},
  };
  for (const auto& test : cases) {
    // A fresh flag for each case keeps the changes of one row from leaking into the next.
    auto flag = old_flag();
    // Within a row the changes touch different fields, so their order has no effect on the result.
    for (const auto& change : test.changes) change(flag);
    EXPECT_EQ(logic::recommend_cleanup(flag, kNow, test.inactive_days, test.coverage),
              test.expected)
        << test.name;
  }
}

TEST(RecommendCleanup, WordsAndSentencesAreFixed) {
  struct Case {
    Recommendation recommendation;
    std::string_view word;
    std::string_view text;
  };
  // The position of a row is part of the test: it must equal the numeric value of its enumerator.
  // A new recommendation therefore has to be inserted here at the same place as in its
  // declaration, not just appended.
  const std::vector<Case> cases{
      {R::ArchivedReferenced, "archived_referenced", "Code still references an archived flag"},
      {R::PlanRemoval, "plan_removal", "Deprecated or expired: plan removal"},
      {R::InUse, "in_use", "In use"},
      {R::RemoveCode, "remove_code", "Remove the code at the listed locations, then archive"},
      {R::Unknown, "unknown", "Unknown: scan the repositories that are not covered first"},
      {R::Unverified, "unverified",
       "Not evaluated (or only in bulk polls), and no code scans. Check the code before you "
       "archive."},
      {R::Archive, "archive", "Archive the flag"},
      {R::Investigate, "investigate",
       "Investigate: dynamic key, repository not registered, or a caller outside the team"},
      {R::InvestigateBulkOnly, "investigate_bulk_only",
       "Investigate: seen only in OFREP bulk polls, never read on its own"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [recommendation, word, text] = cases[i];
    // The report sorts by the declaration order, which is the order of this table.
    EXPECT_EQ(static_cast<std::size_t>(recommendation), i) << word;
    EXPECT_EQ(logic::recommendation_word(recommendation), word);
    EXPECT_EQ(logic::recommendation_text(recommendation), text) << word;
    // Parsing must undo recommendation_word, since the filter of the report's query is written in
    // these same words.
    EXPECT_EQ(logic::parse_recommendation(word), recommendation) << word;
  }
  // Parsing a single word is exact about letter case and blanks. Blanks around the pieces of a
  // filter are removed earlier, by validate_flag_cleanup_query, which is why " in_use" is fine
  // there while " archive" is refused here.
  for (const std::string_view other : {"Archive", " archive", "archive ", "in-use", ""}) {
    EXPECT_EQ(logic::parse_recommendation(other), std::nullopt) << other;
  }
}

// The edges the flag view's tests leave open: windows that start exactly at creation, and
// stored texts of stage and kind.
TEST(StaleReasons, WindowsStartStrictlyAfterCreation) {
  // Both edges are exclusive here: a flag created exactly at day30 has no stale reason yet. The
  // recommendation treats the same edge differently, as a flag created exactly 30 days ago is
  // already old enough for Archive.
  const auto day30 = kNow - std::chrono::days(30);
  const auto day90 = kNow - std::chrono::days(90);
  struct Case {
    std::string name;
    logic::StaleReasonInput input;
    std::vector<std::string> reasons;
  };
  // Take the flag last evaluated 45 days ago: that is outside the 30 days, so it has no recent
  // evaluations, but its count of 1 within 90 days holds back the second reason. An archived flag
  // keeps only "Expired", however old and switched off it is. The reasons about age and use are
  // left out for it.
  const std::vector<Case> cases{
      {"created exactly 30 days ago", {.lifecycle_stage = "active", .created_at = day30}, {}},
      {"created a moment before 30 days",
       {.lifecycle_stage = "active", .created_at = day30 - 1us},
       {"No recent evaluations"}},
      {"created exactly 90 days ago, off",
       {.lifecycle_stage = "active", .created_at = day90, .active = false},
       {"No recent evaluations"}},
      {"created a moment before 90 days, off",
       {.lifecycle_stage = "active", .created_at = day90 - 1us, .active = false},
       {"No recent evaluations", "No evaluations in 90 days", "Disabled for 90+ days"}},
      {"old, evaluated in the 90 days but not recently",
       {.lifecycle_stage = "ACTIVE",
        .evaluation_count_90d = 1,
        .last_evaluated_at = kNow - std::chrono::days(45),
        .created_at = day90 - 1s},
       {"No recent evaluations"}},
      {"release created 31 days ago, never evaluated",
       {.lifecycle_stage = "active", .created_at = kNow - std::chrono::days(31)},
       {"No recent evaluations"}},
      {"archived, old and expired",
       {.lifecycle_stage = "archived",
        .expires_at = kNow - 1s,
        .created_at = day90 - 1s,
        .active = false},
       {"Expired"}},
      {"expires a moment from now",
       {.lifecycle_stage = "draft", .expires_at = kNow + 1s, .created_at = kNow},
       {}},
  };
  // Whole lists are compared, so an extra reason or another order fails as well as a missing one.
  for (const auto& [name, input, reasons] : cases) {
    EXPECT_EQ(logic::compute_stale_reasons(input, kNow), reasons) << name;
  }
}

TEST(StaleReasons, CandidateKindTextDecidesLongLived) {
  struct Case {
    std::optional<std::string> kind;
    bool long_lived;
  };
  // Kind texts that match none of the three long-lived words exactly, including the empty text and
  // no kind at all, count as not long-lived.
  for (const auto& [text, long_lived] : std::vector<Case>{{"ops", true},
                                                          {"permission", true},
                                                          {"config", true},
                                                          {"release", false},
                                                          {"experiment", false},
                                                          {"OPS", false},
                                                          {"", false},
                                                          {std::nullopt, false}}) {
    auto flag = old_flag();
    flag.flag_kind = text;
    flag.expires_at = kNow;
    // Switched off, unlike old_flag, so that the check of input.active below shows the value was
    // carried over and not left at a default. The expiry is set for the same reason.
    flag.active = false;
    const auto input = logic::stale_reason_input(flag);
    EXPECT_EQ(input.long_lived, long_lived) << text.value_or("<none>");
    EXPECT_EQ(input.lifecycle_stage, "active");
    EXPECT_EQ(input.expires_at, kNow);
    EXPECT_EQ(input.created_at, flag.created_at);
    EXPECT_FALSE(input.active);
  }
}

TEST(FlagCleanupQuery, BoundsAndFilterWords) {
  // The inputs are optional because a request may leave out either one. The message is compared
  // only for rows without an expected query.
  struct Case {
    std::string name;
    std::optional<std::int64_t> inactive_days;
    std::optional<std::string_view> recommendation;
    std::optional<logic::FlagCleanupQuery> expected;  // none: refused with `message`
    std::string message;
  };
  // A filter is split at commas, each piece is trimmed and empty pieces are dropped, so "
  // ,in_use,,in_use , " gives InUse twice: repeats are kept. A filter with nothing left equals no
  // filter. The first unknown piece is named in its trimmed form, and a bad number of days is
  // reported before any bad word.
  const std::vector<Case> cases{
      {"nothing given", std::nullopt, std::nullopt, logic::FlagCleanupQuery{}, ""},
      {"one day", 1, std::nullopt, logic::FlagCleanupQuery{.inactive_days = 1}, ""},
      {"ninety days", 90, std::nullopt, logic::FlagCleanupQuery{.inactive_days = 90}, ""},
      {"zero days", 0, std::nullopt, std::nullopt, "inactiveDays must be between 1 and 90, got 0"},
      {"91 days", 91, std::nullopt, std::nullopt, "inactiveDays must be between 1 and 90, got 91"},
      {"negative", -5, std::nullopt, std::nullopt, "inactiveDays must be between 1 and 90, got -5"},
      {"the largest number", INT64_MAX, std::nullopt, std::nullopt,
       "inactiveDays must be between 1 and 90, got 9223372036854775807"},
      {"days are checked before words", 0, "bogus", std::nullopt,
       "inactiveDays must be between 1 and 90, got 0"},
      {"two words with blanks", std::nullopt, "archive, remove_code",
       logic::FlagCleanupQuery{.recommendations = {R::Archive, R::RemoveCode}}, ""},
      {"repeats and empty pieces", std::nullopt, " ,in_use,,in_use , ",
       logic::FlagCleanupQuery{.recommendations = {R::InUse, R::InUse}}, ""},
      {"only commas", std::nullopt, ",,", logic::FlagCleanupQuery{}, ""},
      {"empty text", std::nullopt, "", logic::FlagCleanupQuery{}, ""},
      {"white space only", std::nullopt, " \t ", logic::FlagCleanupQuery{}, ""},
      {"word in another case", std::nullopt, "Archive", std::nullopt,
       "unknown recommendation 'Archive'"},
      {"trimmed piece is named", std::nullopt, "archive,  bogus  ,other", std::nullopt,
       "unknown recommendation 'bogus'"},
      {"inner blank is kept", std::nullopt, "in use", std::nullopt,
       "unknown recommendation 'in use'"},
  };
  for (const auto& test : cases) {
    const auto query = logic::validate_flag_cleanup_query(test.inactive_days, test.recommendation);
    if (test.expected) {
      // An assertion, not an expectation, because the next line dereferences the result, which
      // holds no query on failure. It ends the whole test, so later rows don't run.
      ASSERT_TRUE(query.has_value()) << test.name << ": " << query.error().text();
      EXPECT_EQ(*query, *test.expected) << test.name;
    } else {
      // Reading the error below is valid only when there is no query, so the test has to stop here
      // otherwise.
      ASSERT_FALSE(query.has_value()) << test.name;
      EXPECT_EQ(query.error().kind(), ErrorKind::InvalidInput) << test.name;
      EXPECT_EQ(query.error().text(), test.message) << test.name;
    }
  }
}

TEST(FlagCleanupQuery, UsageWindowCountsUtcDays) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Case {
    std::string_view now;
    std::int64_t days;
    sys_days first;
  };
  // The current UTC day is itself the last day of the window, so the first day is today minus days
  // - 1. For 30 days up to 15 June that is 17 May: 15 days in May and 15 in June. A window of one
  // day starts today, and the row with an offset starts on 28 February because that is its UTC
  // date.
  for (const auto& [now_text, days, first] : std::vector<Case>{
           {"2026-06-15T12:00:00Z", 30, sys_days{2026y / May / 17}},
           {"2026-06-15T00:00:00Z", 30, sys_days{2026y / May / 17}},
           {"2026-06-15T23:59:59.999999Z", 1, sys_days{2026y / June / 15}},
           {"2026-03-01T00:30:00+01:00", 1, sys_days{2026y / February / 28}},
           {"2026-06-15T12:00:00Z", 90, sys_days{2026y / March / 18}},
       }) {
    // The time of day must not matter: midnight and noon on 15 June give the same first day.
    EXPECT_EQ(logic::usage_window_start(at(now_text), days), first) << now_text << " " << days;
  }
}

TEST(FlagCleanupCoverage, ScansAtTheCutOffCount) {
  const Timestamp cutoff = logic::coverage_cutoff(kNow, 7);
  EXPECT_EQ(cutoff, at("2026-06-08T12:00:00Z"));
  // So many days that the cut-off would leave the range of time: every scan counts.
  EXPECT_EQ(logic::coverage_cutoff(kNow, UINT32_MAX), Timestamp::min());
  // A hundred years is still well within the range of time, so the result has to be exact here and
  // not the clamped minimum.
  EXPECT_EQ(logic::coverage_cutoff(kNow, 36500), kNow - std::chrono::days(36500));

  // Each call draws a new id, so the rows are kept in variables below and the expected list can
  // hold the very same rows, ids included.
  const auto repository = [](std::string name, std::optional<Timestamp> scanned) {
    return db::RepositoryScanRow{
        .id = Uuid::v4(), .name = std::move(name), .last_scan_at = scanned};
  };
  const auto at_cutoff = repository("api", cutoff);
  // One microsecond too old: together with the row above it pins the cut-off as inclusive.
  const auto just_before = repository("billing", cutoff - 1us);
  const auto never = repository("cli", std::nullopt);
  const auto recent = repository("web", kNow);

  auto summary = logic::summarize_coverage({at_cutoff, just_before, never, recent}, cutoff);
  EXPECT_EQ(summary.state, CoverageState::Partial);
  EXPECT_EQ(summary.repositories, 4u);
  // The list of uncovered repositories holds both the outdated scan and the one that never ran, in
  // the order they were passed in.
  EXPECT_EQ(summary.uncovered, (std::vector<db::RepositoryScanRow>{just_before, never}));

  summary = logic::summarize_coverage({at_cutoff, recent}, cutoff);
  EXPECT_EQ(summary.state, CoverageState::Full);
  EXPECT_TRUE(summary.uncovered.empty());

  // Not one repository is covered, yet the state is Partial. None is reserved for a team with no
  // repositories at all, and the recommendations differ: an unused flag is Unknown with Partial
  // but Unverified with None.
  summary = logic::summarize_coverage({never}, cutoff);
  EXPECT_EQ(summary.state, CoverageState::Partial);

  summary = logic::summarize_coverage({}, cutoff);
  EXPECT_EQ(summary.state, CoverageState::None);
  EXPECT_EQ(summary.repositories, 0u);

  for (const auto state : {CoverageState::None, CoverageState::Partial, CoverageState::Full}) {
    EXPECT_FALSE(logic::coverage_state_word(state).empty());
  }
  EXPECT_EQ(logic::coverage_state_word(CoverageState::Partial), "partial");
}

// The stale reasons of the rows read the clock, so these flags are dated from the real time.
TEST(FlagCleanupRows, SortedByRecommendationThenKeyBytes) {
  // Read once, so that the creation dates and the time given to the judging function agree.
  const Timestamp real_now = now();
  const auto flag = [&](std::string key, std::vector<Change> changes) {
    auto candidate = old_flag();
    candidate.key = std::move(key);
    // Replaces the date that old_flag derived from kNow, which would drift away from the real
    // clock as time passes.
    candidate.created_at = real_now - std::chrono::days(200);
    for (const auto& change : changes) change(candidate);
    return candidate;
  };
  // The flags are listed out of order on purpose, with names that differ only in case, a name that
  // is a prefix of another and one outside ASCII, so a correct result can't come from keeping the
  // input order.
  std::vector<db::CleanupCandidateRow> candidates{
      flag("zeta", {stage("archived"), referenced()}),
      flag("beta", {referenced(), evaluated()}),
      flag("Beta", {referenced(), evaluated()}),
      flag("\xC3\xA9t\xC3\xA9", {}),  // "été": its first byte sorts after every ASCII letter
      flag("draft-one", {stage("draft")}),
      flag("ab", {}),
      flag("a", {}),
      flag("old", {stage("archived")}),
      flag("alpha", {stage("archived"), referenced()}),
  };

  const auto keys_of = [](const std::vector<logic::CleanupRow>& rows) {
    std::vector<std::string> keys;
    for (const auto& row : rows) keys.push_back(row.flag.key);
    return keys;
  };
  // An empty query filters nothing, yet nine flags give seven rows: "draft-one" and "old" get no
  // recommendation, one being a draft and the other archived without references, so they are left
  // out.
  auto rows = logic::judge_cleanup_candidates(candidates, real_now, {}, CoverageState::Full);
  // The recommendation decides first, so "zeta" comes before "Beta". Within a group the bytes of
  // the key decide: upper case "B" is 0x42 and sorts before "b", 0x62, and "a" comes before the
  // longer "ab".
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"alpha", "zeta", "Beta", "beta", "a", "ab",
                                                     "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(rows[0].recommendation, R::ArchivedReferenced);
  EXPECT_EQ(rows[2].recommendation, R::InUse);
  EXPECT_EQ(rows[4].recommendation, R::Archive);
  // Never evaluated for 200 days, and on.
  EXPECT_EQ(rows[4].stale_reasons,
            (std::vector<std::string>{"No recent evaluations", "No evaluations in 90 days"}));
  // An archived flag that has not expired has no stale reasons, though it is 200 days old and was
  // never evaluated.
  EXPECT_TRUE(rows[0].stale_reasons.empty());

  // The filter names Unverified, which can't occur with full coverage, so the two calls below
  // differ by their coverage alone.
  const logic::FlagCleanupQuery filter{.recommendations = {R::InUse, R::Unverified}};
  rows = logic::judge_cleanup_candidates(candidates, real_now, filter, CoverageState::Full);
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"Beta", "beta"}));
  // Without repositories the unused flags turn from Archive into Unverified and now pass the
  // filter. They follow the InUse rows because Unverified is declared after InUse.
  rows = logic::judge_cleanup_candidates(candidates, real_now, filter, CoverageState::None);
  EXPECT_EQ(keys_of(rows),
            (std::vector<std::string>{"Beta", "beta", "a", "ab", "\xC3\xA9t\xC3\xA9"}));
}

}  // namespace
}  // namespace quorvel::flag_cleanup_test
