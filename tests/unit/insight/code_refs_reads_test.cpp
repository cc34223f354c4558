// The rules behind the code-reference reads: when a repository counts as covered (at the
// cut-off instant exactly, by the default branch's exact name), the repository summary's
// document, the `branches` filter and the deleted-key window.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logic/insight/code_refs/coverage.hpp"
#include "logic/insight/code_refs/feature_view.hpp"
#include "logic/insight/code_refs/repository_summary.hpp"
#include "logic/insight/code_refs/team_reads.hpp"

namespace quorvel::logic::code_refs_reads_test {
namespace {

using std::chrono::microseconds;

// Throws on text that does not parse, so a wrong literal stops the test instead of shifting the
// cut-off.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// A branch scan in which only the name and the instant matter. The ids are random and must not
// appear in any expected text; the counters are left at their defaults, which the summary test
// reads back as 0.
db::CodeRefBranchRow scan(std::string name, Timestamp scanned_at) {
  return db::CodeRefBranchRow{.id = Uuid::v4(),
                              .repository_id = Uuid::v4(),
                              .name = std::move(name),
                              .commit_sha = "abc",
                              .scanned_at = scanned_at,
                              .scanner_version = "1"};
}

TEST(RepositoryCoverage, OnlyADefaultBranchScanAtOrAfterTheCutoffCovers) {
  // The half second keeps the cut-off off a whole second, so a comparison that dropped the
  // fraction would be noticed.
  const Timestamp cutoff = at("2026-05-01T12:00:00.5Z");
  struct Case {
    std::string name;
    std::vector<db::CodeRefBranchRow> branches;
    bool covered;
  };
  // The rows probe both conditions separately: the instant, where equal to the cut-off still
  // covers and one microsecond less does not, and the name, which must match exactly. A recent
  // scan of another branch cannot stand in for a stale default branch.
  const std::vector<Case> cases = {
      {"exactly at the cut-off", {scan("main", cutoff)}, true},
      {"a microsecond earlier", {scan("main", cutoff - microseconds(1))}, false},
      {"later", {scan("main", cutoff + std::chrono::hours(1))}, true},
      {"name differs in case", {scan("Main", cutoff + std::chrono::hours(1))}, false},
      {"name with a blank", {scan("main ", cutoff + std::chrono::hours(1))}, false},
      {"other branch recent, default stale",
       {scan("dev", cutoff + std::chrono::hours(1)), scan("main", cutoff - std::chrono::hours(1))},
       false},
      {"one of several", {scan("dev", cutoff - std::chrono::hours(1)), scan("main", cutoff)}, true},
      {"no branch", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "main" is the default branch in each row; the scans vary around it.
    EXPECT_EQ(repository_covered("main", c.branches, cutoff), c.covered);
  }
}

TEST(RepositoryCoverage, CutoffIsWholeDaysBackAtFullPrecision) {
  const Timestamp now = at("2026-05-08T12:00:00.123456Z");
  // Seven days before 8 May is 1 May at the same time of day, with the microseconds kept. The
  // cut-off is not rounded to midnight.
  EXPECT_EQ(coverage_cutoff(now, 7), at("2026-05-01T12:00:00.123456Z"));
  // A window beyond the clock's range covers every scan rather than failing the answer.
  EXPECT_EQ(coverage_cutoff(now, UINT32_MAX), Timestamp::min());
}

TEST(RepositorySummary, DocumentKeepsEveryKeyInOrderWithNullsAndBranchesInStoreOrder) {
  const Uuid id = Uuid::parse("0b9c2a4e-4f6a-4c54-9d7e-3c1f5e0d2a11").value();
  const Timestamp cutoff = at("2026-05-01T00:00:00Z");
  // The team id and the creation time are set but have no key in the document, so the comparison
  // below also proves that they are not published.
  db::CodeRefRepositoryWithBranches bare{.repository = {.id = id,
                                                        .team_id = Uuid::v4(),
                                                        .name = "shop",
                                                        .browse_url_template = std::nullopt,
                                                        .default_branch = "main",
                                                        .created_at = cutoff,
                                                        .last_upload_at = std::nullopt,
                                                        .settings_pinned = false},
                                         .branches = {}};
  // With no branches there is nothing that could cover the repository, so "covered" is false, and
  // the list is written as [] and not left out.
  EXPECT_EQ(build_repository_response(bare, cutoff).to_json().dump(),
            R"({"id":"0b9c2a4e-4f6a-4c54-9d7e-3c1f5e0d2a11","name":"shop",)"
            R"("browseUrlTemplate":null,"defaultBranch":"main","lastUploadAt":null,)"
            R"("covered":false,"pinned":false,"branches":[]})");

  auto full = bare;
  full.repository.browse_url_template = "https://git.example/{path}";
  full.repository.last_upload_at = at("2026-05-02T03:04:05.5Z");
  full.repository.settings_pinned = true;
  // Scanned a month before the cut-off and placed first. It must neither prevent coverage nor be
  // sorted behind "main".
  auto dev = scan("dev", at("2026-04-01T00:00:00Z"));
  // Four different numbers, so that two counters swapped on their way into the document would be
  // noticed.
  dev.ref_count = 1;
  dev.files_scanned = 2;
  dev.keys_searched = 3;
  dev.truncated_count = 4;
  // "main" was scanned exactly at the cut-off, which is enough to turn "covered" to true.
  full.branches = {dev, scan("main", cutoff)};
  // The half second of the last upload is padded to .500, while whole seconds are written without
  // a fraction.
  EXPECT_EQ(build_repository_response(full, cutoff).to_json().dump(),
            R"({"id":"0b9c2a4e-4f6a-4c54-9d7e-3c1f5e0d2a11","name":"shop",)"
            R"("browseUrlTemplate":"https://git.example/{path}","defaultBranch":"main",)"
            R"("lastUploadAt":"2026-05-02T03:04:05.500Z","covered":true,"pinned":true,)"
            R"("branches":[{"name":"dev","commitSha":"abc","scannedAt":"2026-04-01T00:00:00Z",)"
            R"("refCount":1,"filesScanned":2,"keysSearched":3,"truncatedCount":4},)"
            R"({"name":"main","commitSha":"abc","scannedAt":"2026-05-01T00:00:00Z",)"
            R"("refCount":0,"filesScanned":0,"keysSearched":0,"truncatedCount":0}]})");
}

TEST(CodeRefReadQueries, BranchesFilterTakesOnlyItsTwoWords) {
  struct Case {
    std::optional<std::string_view> given;
    std::optional<bool> default_only;  // none: refused
  };
  // Absent means the default branch only. Present but empty is refused, as are other letter cases,
  // surrounding blanks and a list of both words: the match is exact.
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"default", true}, {"all", false}, {"Default", {}},
      {"ALL", {}},          {"", {}},          {" all", {}},   {"default,all", {}},
  };
  for (const auto& c : cases) {
    // Keeps an absent value apart from an empty one in the failure output.
    SCOPED_TRACE(std::string(c.given.value_or("<absent>")));
    const auto got = default_branch_only(c.given);
    if (c.default_only) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.default_only);
    } else {
      ASSERT_FALSE(got.has_value());
      // The text is the same for each refused value and does not repeat the input.
      EXPECT_EQ(fmt::format("{}", got.error()), "Invalid input: branches must be default or all");
    }
  }
}

TEST(CodeRefReadQueries, DeletedKeyWindowIsOneTo365DaysAnd90WhenAbsent) {
  struct Case {
    std::optional<std::int64_t> given;
    std::optional<std::int32_t> days;  // none: refused
  };
  // Both ends of the range are tested together with their outer neighbours: 1 and 365 pass, 0 and
  // 366 do not. The last value, 2^40, does not fit the 32-bit result and must be refused, not cut
  // down to it.
  const std::vector<Case> cases = {
      {std::nullopt, 90},          {1, 1}, {365, 365}, {0, {}}, {-5, {}}, {366, {}},
      {std::int64_t{1} << 40, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? std::to_string(*c.given) : "<absent>");
    // Takes 64 bits and returns 32. The narrowing loses nothing, because only values from 1 to 365
    // are accepted.
    const auto got = deleted_keys_days(c.given);
    if (c.days) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.days);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(fmt::format("{}", got.error()), "Invalid input: days must be between 1 and 365");
    }
  }
}

}  // namespace
}  // namespace quorvel::logic::code_refs_reads_test
