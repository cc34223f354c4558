// The code-reference reads over HTTP: where a flag is referenced (per branch scan, counts,
// coverage, stored context), a team's scanned repositories and its recently deleted keys, the
// order of their checks and who may read them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/insight/code_refs_rows.hpp"
#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "logic/insight/code_refs/coverage.hpp"
#include "logic/insight/code_refs/feature_view.hpp"
#include "logic/insight/code_refs/repository_summary.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::code_refs_reads_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;
using team_member_fixture::ordered_keys_at;
using team_member_fixture::quoted;

// One server and its database serve the whole suite, so rows left by one test are still there for
// the next. Most data goes into `team_`, which is new for each test. The helpers write rows
// straight by SQL, which lets a test choose ages in the past and stored contexts of odd shape.
class CodeRefsReadsTest : public ::testing::Test {
 protected:
  // The server comes first because the teams and tokens are made through it. `member_` is an
  // ordinary member of `member_team_`, while `outsider_` is Team Admin of `other_team_` only.
  static void SetUpTestSuite() {
    // The coverage window is fixed at 7 days. The ages chosen in the coverage tests and the
    // literal 7 in `view_as_one_tree` depend on this number, so they must change together.
    app_ = new TestApp(TestAppOptions{
        .configure = [](config::Config& config) { config.code_refs.coverage_days = 7; }});
    admin_ = new std::string(app_->admin_token());
    member_team_ = new Uuid(team_member_fixture::add_team(*app_, "Readers"));
    member_ = new std::string(team_member_fixture::member_token(*app_, "reader", *member_team_,
                                                                /*team_admin=*/false));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Elsewhere"));
    outsider_ = new std::string(
        team_member_fixture::member_token(*app_, "outsider", *other_team_, /*team_admin=*/true));
  }
  static void TearDownTestSuite() {
    delete outsider_;
    delete other_team_;
    delete member_;
    delete member_team_;
    delete admin_;
    delete app_;
  }

  // A fresh team for each test, so that repositories and flags never meet.
  void SetUp() override { team_ = team_member_fixture::add_team(*app_, Uuid::v4().to_string()); }

  // The key is placed between SQL quotes as it is, so a key holding a single quote would break the
  // statement. Without `team` the flag belongs to the running test's own team.
  Uuid flag(std::string_view key, std::optional<Uuid> team = std::nullopt) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id) VALUES ({}, '{}', 'Simple', {})",
        quoted(id), key, quoted(team.value_or(team_))));
    return id;
  }
  // `template_sql` and `last_upload_sql` are SQL expressions.
  Uuid repository(std::string_view name, std::string_view default_branch = "main",
                  std::string_view template_sql = "NULL", std::string_view last_upload_sql = "NULL",
                  bool pinned = false, std::optional<Uuid> team = std::nullopt) {
    return code_refs_rows::add_repository(*app_, team.value_or(team_), name, default_branch,
                                          template_sql, pinned, last_upload_sql);
  }
  // A branch scan `age` before now (an SQL interval).
  Uuid branch(const Uuid& repository, std::string_view name, std::string_view age = "1 hour",
              std::string_view commit = "c0ffee") {
    return code_refs_rows::add_branch(*app_, repository, name, age, commit);
  }
  // `context_sql` is an SQL expression of the stored context.
  void reference(const Uuid& branch, const std::optional<Uuid>& feature, std::string_view key,
                 std::string_view path, int line, std::string_view context_sql = "NULL",
                 std::string_view kind = "sdk_call") {
    // alias, project and is_test are left to the column defaults, which the flag view test expects
    // to read as null, null and false. `context_sql` is an argument and not part of the format
    // string, so its JSON braces are not doubled.
    app_->execute(fmt::format(
        "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind, "
        "context) VALUES ({}, {}, '{}', '{}', {}, '{}', {})",
        quoted(branch), feature ? quoted(*feature) : "NULL", key, path, line, kind, context_sql));
  }
  void deletion(std::string_view key, std::string_view age,
                std::optional<Uuid> team = std::nullopt) {
    // Only the log entry is written: no flag is created or removed, and the flag's id is a random
    // one used for both entity_id and feature_id. The key and the team are found in the metadata.
    // Calling this twice with one key gives that key two deletions.
    app_->execute(fmt::format(
        "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
        "created_at) VALUES ('feature_deleted', 'feature', '{0}', 'Deleted', "
        "jsonb_build_object('feature_id', '{0}', 'feature_key', '{1}', 'team_id', '{2}'), "
        "now() - interval '{3}')",
        Uuid::v4().to_string(), key, team.value_or(team_).to_string(), age));
  }
  std::string scan_time(const Uuid& branch) {
    // The time is read back from the row because the scan's age is counted from the moment of
    // insertion, which the test does not know. A missing row gives an empty string, which
    // `rfc3339` turns into its unreadable marker, so the comparison fails instead of passing by
    // chance.
    return app_
        ->scalar(fmt::format("SELECT {} FROM code_ref_branches WHERE id = {}",
                             utc_text("scanned_at"), quoted(branch)))
        .value_or("");
  }
  // An SQL expression writing a timestamp column with all its microseconds.
  static std::string utc_text(std::string_view column) {
    // Converting to UTC first makes the text independent of the session's time zone, so the
    // literal Z at the end is true. US writes six digits: a quarter of a second becomes .250000.
    return fmt::format(R"(to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'))",
                       column);
  }
  // The stored time as the API writes it (fewest fraction digits that hold it).
  static std::string rfc3339(const std::string& utc) {
    // Text that does not parse comes back inside a marker instead of ending the test, so the
    // failed comparison prints what was read.
    const auto at = parse_rfc3339(utc);
    return at ? format_rfc3339(*at, Rfc3339Style::Z) : "<unreadable " + utc + ">";
  }

  // A token of nullopt stands for the caller without credentials, whom the access test expects to
  // get 401.
  static HttpReply get(std::string_view target, std::optional<std::string> token) {
    return app_->request("GET", target, token);
  }
  // `query` is appended unchanged and so must bring its own question mark.
  static std::string view_path(const Uuid& feature, std::string_view query = "") {
    return fmt::format("/api/v1/features/{}/code-refs{}", feature.to_string(), query);
  }
  // `rest` may carry a query after the read's name, as in "deleted-keys?days=4".
  static std::string team_path(const Uuid& team, std::string_view rest) {
    return fmt::format("/api/v1/teams/{}/code-refs/{}", team.to_string(), rest);
  }
  // Reads as the administrator. The status is checked with EXPECT because gtest's ASSERT macros
  // can't be used in a function that returns a value; after a wrong status the body is still
  // parsed and returned, so later checks may fail as well.
  json ok(std::string_view target) {
    auto reply = get(target, *admin_);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return reply.json();
  }

  static std::string client_token(const Uuid& team, std::vector<std::string> scopes) {
    return code_refs_rows::system_client_token(*app_, *admin_, team, std::move(scopes));
  }

  // These are static because gtest builds a new fixture object for each test, while the server and
  // its callers must outlive them all. The fixture owns the pointers from SetUpTestSuite to
  // TearDownTestSuite.
  static TestApp* app_;
  static std::string* admin_;
  static Uuid* member_team_;
  static std::string* member_;
  static Uuid* other_team_;
  static std::string* outsider_;
  // Not static, so each test's object has its own, filled in by SetUp before the test body runs.
  Uuid team_;
};

TestApp* CodeRefsReadsTest::app_ = nullptr;
std::string* CodeRefsReadsTest::admin_ = nullptr;
Uuid* CodeRefsReadsTest::member_team_ = nullptr;
std::string* CodeRefsReadsTest::member_ = nullptr;
Uuid* CodeRefsReadsTest::other_team_ = nullptr;
std::string* CodeRefsReadsTest::outsider_ = nullptr;

// --- the flag view ------------------------------------------------------------------------

TEST_F(CodeRefsReadsTest, FlagViewListsEachBranchScanWithCountsAndCoverage) {
  const Uuid checkout = flag("checkout");
  const Uuid other = flag("other");
  // "api": default branch scanned yesterday, plus a feature branch; "web": default branch
  // scanned long ago, plus a recent branch whose name differs only in case; "docs": no reference
  // to the flag but the latest default-branch scan of the team.
  const Uuid api = repository("api", "main", "'https://git.example/{path}#L{line}'");
  const Uuid api_main = branch(api, "main", "1 day", "aaa");
  const Uuid api_feature = branch(api, "feature-x", "2 hours", "bbb");
  const Uuid web = repository("web", "main");
  const Uuid web_main = branch(web, "main", "30 days", "ccc");
  // This is the newest scan in the team. If branch names were compared without regard to case, web
  // would count as covered and lastScanAt would show this scan instead of the one of docs.
  branch(web, "Main", "1 minute");
  const Uuid docs = repository("docs", "trunk");
  // The flag is not referenced here, yet this scan must supply lastScanAt: the summary's time is
  // taken over the team's default branches, not just over the entries listed.
  const Uuid docs_trunk = branch(docs, "trunk", "10 minutes");
  reference(api_main, checkout, "checkout", "src/b.ts", 9);
  reference(api_main, checkout, "checkout", "src/a.ts", 20);
  reference(api_main, checkout, "checkout", "src/a.ts", 3);
  reference(api_main, other, "other", "src/a.ts", 4);
  reference(api_feature, checkout, "checkout", "src/a.ts", 5, "NULL", "alias");
  reference(api_feature, checkout, "checkout", "src/new.ts", 1);
  reference(web_main, checkout, "checkout", "web/x.ts", 1);
  reference(docs_trunk, other, "other", "README.md", 1);

  struct Case {
    std::string query;
    std::vector<std::string> entries;  // name/branch of each entry, in the answer's order
    std::uint64_t refs, files, repositories;
  };
  // On default branches, api has three references in two files and web one in one file: 4 refs, 3
  // files. With all branches, feature-x adds two references, but its src/a.ts was already counted
  // for api, so only src/new.ts is new: 6 refs, 4 files. docs has no reference to the flag and
  // stays out, leaving 2 repositories.
  const std::vector<Case> cases = {
      {"", {"api/main", "web/main"}, 4, 3, 2},
      {"?branches=default", {"api/main", "web/main"}, 4, 3, 2},
      // The same path in two branches of one repository counts once; the repository too.
      {"?branches=all", {"api/feature-x", "api/main", "web/main"}, 6, 4, 2},
      {"?branches=all&other=ignored", {"api/feature-x", "api/main", "web/main"}, 6, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = get(view_path(checkout, c.query), *admin_);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const auto answer = reply.json();
    std::vector<std::string> entries;
    for (const auto& entry : answer["repositories"]) {
      entries.push_back(entry["name"].get<std::string>() + "/" +
                        entry["branch"].get<std::string>());
      // Coverage follows default-branch scans only, whatever the filter lists.
      EXPECT_EQ(entry["covered"], entry["name"] == "api") << entries.back();
    }
    EXPECT_EQ(entries, c.entries);
    const auto& summary = answer["summary"];
    EXPECT_EQ(summary["refs"], c.refs);
    EXPECT_EQ(summary["files"], c.files);
    EXPECT_EQ(summary["repositories"], c.repositories);
    // api and docs are covered and web is not, so two of the team's three repositories give
    // partial, under either filter.
    EXPECT_EQ(summary["coverage"], "partial");
    EXPECT_EQ(summary["lastScanAt"], rfc3339(scan_time(docs_trunk)));
  }

  const auto reply = get(view_path(checkout), *admin_);
  // Key order is checked on the raw body, since a parsed `json` keeps its keys sorted and would
  // hide the order in which they were written.
  EXPECT_EQ(ordered_keys(reply.body), (std::vector<std::string>{"summary", "repositories"}));
  EXPECT_EQ(ordered_keys_at(reply.body, "/summary"),
            (std::vector<std::string>{"refs", "files", "repositories", "lastScanAt", "coverage"}));
  EXPECT_EQ(ordered_keys_at(reply.body, "/repositories/0"),
            (std::vector<std::string>{"id", "name", "branch", "commitSha", "scannedAt", "covered",
                                      "browseUrlTemplate", "references"}));
  EXPECT_EQ(ordered_keys_at(reply.body, "/repositories/0/references/0"),
            (std::vector<std::string>{"key", "path", "line", "kind", "alias", "project", "isTest",
                                      "context"}));
  const auto answer = reply.json();
  const auto& first = answer["repositories"][0];
  EXPECT_EQ(first["id"], api.to_string());
  EXPECT_EQ(first["commitSha"], "aaa");
  EXPECT_EQ(first["scannedAt"], rfc3339(scan_time(api_main)));
  EXPECT_EQ(first["browseUrlTemplate"], "https://git.example/{path}#L{line}");
  // Path, then line; another flag's reference in the same scan is not shown.
  std::vector<std::string> places;
  for (const auto& ref : first["references"]) {
    places.push_back(ref["path"].get<std::string>() + ":" + std::to_string(ref["line"].get<int>()));
  }
  EXPECT_EQ(places, (std::vector<std::string>{"src/a.ts:3", "src/a.ts:20", "src/b.ts:9"}));
  EXPECT_EQ(first["references"][0], (json{{"key", "checkout"},
                                          {"path", "src/a.ts"},
                                          {"line", 3},
                                          {"kind", "sdk_call"},
                                          {"alias", nullptr},
                                          {"project", nullptr},
                                          {"isTest", false},
                                          {"context", nullptr}}));
  // web was stored without a template, which is answered as null.
  EXPECT_EQ(answer["repositories"][1]["browseUrlTemplate"], nullptr);
}

TEST_F(CodeRefsReadsTest, TeamCoverageIsNoneWithoutRepositoriesAndPartialWhenAnyIsStale) {
  const Uuid lonely = flag("lonely");
  // No repository at all.
  auto answer = ok(view_path(lonely));
  // Having no repository is the one case that gives none here; the flag's lack of references plays
  // no part in it.
  EXPECT_EQ(answer["summary"], (json{{"refs", 0},
                                     {"files", 0},
                                     {"repositories", 0},
                                     {"lastScanAt", nullptr},
                                     {"coverage", "none"}}));
  EXPECT_EQ(answer["repositories"], json::array());

  // Only repositories whose default branch was never scanned recently: partial, not none.
  const Uuid old = repository("old", "main");
  // Eight days lie outside the 7-day window, and the fresh scan of develop does not help because
  // that is not the default branch.
  const Uuid old_main = branch(old, "main", "8 days");
  branch(old, "develop", "1 minute");
  answer = ok(view_path(lonely));
  EXPECT_EQ(answer["summary"]["coverage"], "partial");
  // The window limits coverage but not this time: the 8-day-old scan is still reported as the last
  // one, and the newer scan of develop is passed over.
  EXPECT_EQ(answer["summary"]["lastScanAt"], rfc3339(scan_time(old_main)));
  EXPECT_EQ(answer["summary"]["refs"], 0);

  // A repository without any scan keeps the team partial.
  const Uuid bare = repository("bare", "main");
  // A name that merely begins with the default branch's name must not count as that branch.
  branch(old, "main-fresh", "1 minute");
  // Moving the existing scan to one day ago makes `old` covered, so `bare`, with no scan at all,
  // is now the only reason the team stays partial.
  app_->execute(fmt::format(
      "UPDATE code_ref_branches SET scanned_at = now() - interval '1 day' WHERE id = {}",
      quoted(old_main)));
  EXPECT_EQ(ok(view_path(lonely))["summary"]["coverage"], "partial");

  // Every repository's default branch scanned within the window: complete.
  branch(bare, "main", "6 days");
  // Two of two repositories are covered. The result is complete although the flag still has no
  // reference, so coverage tells how much was scanned and not whether anything was found.
  EXPECT_EQ(ok(view_path(lonely))["summary"]["coverage"], "complete");
}

// Both stored shapes, objects and [line, text] pairs, come out as objects with just line and text.
// A list that reads only in part is dropped as a whole instead of being shown with gaps.
TEST_F(CodeRefsReadsTest, StoredContextIsShownWhenItReadsAsLinesAndNullOtherwise) {
  const Uuid feature = flag("ctx");
  const Uuid main = branch(repository("repo"), "main");
  struct Case {
    std::string name;
    std::string stored;  // SQL expression
    json shown;
  };
  // An empty list stays an empty list and is kept apart from null, while SQL NULL and a JSON null
  // both read as null. The extra member x is left out of the answer. 2147483648 is one more than
  // the largest signed 32-bit number, 2147483647.
  const std::vector<Case> cases = {
      {"null", "NULL", nullptr},
      {"JSON null", "'null'::jsonb", nullptr},
      {"objects", R"('[{"line": 1, "text": "a"}, {"line": 2, "text": "b", "x": true}]'::jsonb)",
       json{{{"line", 1}, {"text", "a"}}, {{"line", 2}, {"text", "b"}}}},
      {"pairs", R"('[[3, "c"]]'::jsonb)", json{{{"line", 3}, {"text", "c"}}}},
      {"empty list", "'[]'::jsonb", json::array()},
      {"not a list", R"('{"line": 1, "text": "a"}'::jsonb)", nullptr},
      {"missing text", R"('[{"line": 1}]'::jsonb)", nullptr},
      {"text not a string", R"('[{"line": 1, "text": 5}]'::jsonb)", nullptr},
      {"line beyond 32 bits", R"('[{"line": 2147483648, "text": "a"}]'::jsonb)", nullptr},
      {"line a fraction", R"('[{"line": 1.5, "text": "a"}]'::jsonb)", nullptr},
      {"one bad element spoils all", R"('[{"line": 1, "text": "a"}, 7]'::jsonb)", nullptr},
      {"pair too long", R"('[[1, "a", "b"]]'::jsonb)", nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Paths are padded to two digits because the answer sorts by path and the checks below go by
    // index. The twelve cases become f00.ts to f11.ts; unpadded, f10.ts would come before f2.ts
    // and be compared with the wrong case.
    reference(main, feature, "ctx", fmt::format("f{:02}.ts", i), 1, cases[i].stored);
  }
  const auto answer = ok(view_path(feature));
  const auto& references = answer["repositories"][0]["references"];
  // This must stop the test on a mismatch, since the loop below indexes the answer by the number
  // of cases.
  ASSERT_EQ(references.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(references[i]["context"], cases[i].shown);
  }
}

// The flag view as one document built from the store's rows and written the way the frame
// writes a JSON answer: what the handler's answer must equal byte for byte, however it is sent.
std::string view_as_one_tree(const std::shared_ptr<db::Pool>& pool, const Uuid& team,
                             const Uuid& feature, bool default_branch_only) {
  using nlohmann::ordered_json;
  const db::CodeRefRepository store(pool);
  // The 7 must equal the coverage_days given to the server in SetUpTestSuite. The cutoff is
  // computed slightly later than the handler's, which does no harm while the scans compared lie
  // hours or weeks away from the limit.
  const auto cutoff = logic::coverage_cutoff(now(), 7);
  auto repositories = store.list_team_repositories(team);
  auto groups = store.list_feature_references(feature, default_branch_only);
  // A store error is reported here, and the empty string returned next then fails the caller's
  // comparison as well. An ASSERT is not possible in a function returning a string.
  EXPECT_TRUE(repositories.has_value() && groups.has_value());
  if (!repositories || !groups) return {};
  std::set<Uuid> covered;
  std::optional<Timestamp> last_scan;
  // The walk covers the team's repositories and not just those in `groups`, because coverage and
  // the last scan time also depend on repositories that don't mention the flag.
  for (const auto& entry : *repositories) {
    if (logic::repository_covered(entry.repository.default_branch, entry.branches, cutoff)) {
      covered.insert(entry.repository.id);
    }
    // The name must match exactly, and the cutoff is not applied, so a scan too old for coverage
    // can still be the last one.
    for (const auto& branch : entry.branches) {
      if (branch.name == entry.repository.default_branch &&
          (!last_scan || branch.scanned_at > *last_scan)) {
        last_scan = branch.scanned_at;
      }
    }
  }
  // A file is a repository together with a path: src/a.ts on two branches of one repository counts
  // once, but the same path in two repositories counts twice.
  std::set<std::pair<Uuid, std::string>> files;
  std::set<Uuid> referencing;
  std::uint64_t refs = 0;
  ordered_json entries = ordered_json::array();
  for (const auto& group : *groups) {
    ordered_json references = ordered_json::array();
    for (const auto& row : group.references) {
      ++refs;
      files.emplace(group.repository.id, row.path);
      // `ordered_json` writes keys in the order they are first assigned, so the order of these
      // statements is part of the expected bytes, here and for the entry and summary below.
      ordered_json reference;
      reference["key"] = row.feature_key;
      reference["path"] = row.path;
      reference["line"] = row.line;
      reference["kind"] = row.kind;
      // Both arms are wrapped in `ordered_json` because the conditional operator needs one common
      // type for the text and the null.
      reference["alias"] = row.alias ? ordered_json(*row.alias) : ordered_json(nullptr);
      reference["project"] = row.project ? ordered_json(*row.project) : ordered_json(nullptr);
      reference["isTest"] = row.is_test;
      // An unreadable context gives no value and becomes null, whereas an empty list does give a
      // value and becomes an empty array.
      if (const auto lines = logic::read_context_lines(row.context)) {
        reference["context"] = ordered_json::array();
        for (const auto& line : *lines) {
          reference["context"].push_back(ordered_json{{"line", line.line}, {"text", line.text}});
        }
      } else {
        reference["context"] = nullptr;
      }
      references.push_back(std::move(reference));
    }
    // A repository with several branch scans appears in several groups; the set counts it once.
    referencing.insert(group.repository.id);
    ordered_json entry;
    entry["id"] = group.repository.id.to_string();
    entry["name"] = group.repository.name;
    entry["branch"] = group.branch.name;
    entry["commitSha"] = group.branch.commit_sha;
    entry["scannedAt"] = format_rfc3339(group.branch.scanned_at, Rfc3339Style::Z);
    entry["covered"] = covered.contains(group.repository.id);
    entry["browseUrlTemplate"] = group.repository.browse_url_template
                                     ? ordered_json(*group.repository.browse_url_template)
                                     : ordered_json(nullptr);
    entry["references"] = std::move(references);
    entries.push_back(std::move(entry));
  }
  // The summary is built last because its counts come from the loop above, but it is put into the
  // answer first, where the document has it.
  ordered_json summary;
  summary["refs"] = refs;
  summary["files"] = files.size();
  summary["repositories"] = referencing.size();
  summary["lastScanAt"] =
      last_scan ? ordered_json(format_rfc3339(*last_scan, Rfc3339Style::Z)) : ordered_json(nullptr);
  // Emptiness must be tested first: with no repositories both sizes are 0 and equal, so the next
  // test would call the team complete.
  summary["coverage"] = repositories->empty()                    ? "none"
                        : covered.size() == repositories->size() ? "complete"
                                                                 : "partial";
  ordered_json answer;
  answer["summary"] = std::move(summary);
  answer["repositories"] = std::move(entries);
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The handler's body is compared as text and not as parsed JSON, so differences in spacing,
// escaping or key order count too. This is done once for a short answer and once for one large
// enough to be streamed.
TEST_F(CodeRefsReadsTest, FlagViewIsWrittenByteForByteAsTheWholeDocumentWould) {
  const Uuid feature = flag("bytes");
  const Uuid shop =
      repository("shop \"quoted\" ✓", "main", R"('https://git.example/{path}?a="b"')");
  const Uuid shop_main = branch(shop, "main", "2 hours", "abc123");
  const Uuid shop_topic = branch(shop, "topic/é", "1 hour", "def456");
  const Uuid stale = repository("stale", "trunk");
  // At 30 days this repository is uncovered while shop is covered, so both values of covered and a
  // partial summary appear in the compared text.
  const Uuid stale_trunk = branch(stale, "trunk", "30 days");
  // Texts the writer must escape as the document would: quotes, backslashes, control
  // characters, text beyond ASCII; both stored context shapes and one that does not read.
  app_->execute(fmt::format(
      "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind, alias, "
      "project, is_test, context) VALUES "
      "({0}, {2}, 'bytes', E'src/a\\\\b \"q\" \\t\\u0001.ts', 2147483647, 'alias', "
      "'isOn(\"bytes\")', 'wéb', true, "
      "'[{{\"line\": 1, \"text\": \"a \\\\ b \\n \\u001f ✓\", \"extra\": 1}}]'::jsonb), "
      "({0}, {2}, 'bytes', 'src/a.ts', 1, 'literal', NULL, NULL, false, '[[7, \"x\"]]'::jsonb), "
      "({0}, {2}, 'bytes', 'src/a.ts', 3, 'sdk_call', NULL, NULL, false, '[]'::jsonb), "
      "({1}, {2}, 'bytes', 'src/a.ts', 1, 'sdk_call', NULL, NULL, false, '{{\"bad\": 1}}'::jsonb), "
      "({3}, {2}, 'bytes', 'lib/x.ts', 5, 'sdk_call', NULL, NULL, false, NULL)",
      quoted(shop_main), quoted(shop_topic), quoted(feature), quoted(stale_trunk)));
  // Of the five rows just inserted, three are on shop's main, one on its topic branch and one on
  // stale's trunk. The default view therefore holds four references and the full view five.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all branches" : "default branches");
    const auto reply = get(view_path(feature, all ? "?branches=all" : ""), *admin_);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, view_as_one_tree(app_->pool(), team_, feature, !all));
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_TRUE(reply.header("Content-Length")) << "a short answer goes out whole";
  }

  // An answer of megabytes goes out while it is written, and still reads the same.
  app_->execute(fmt::format(
      "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind, "
      "context) SELECT b, {}, 'bytes', format('src/deep/%s/file-%s.ts', repeat('d', 100), i), "
      "i, 'sdk_call', jsonb_build_array(jsonb_build_object('line', i, 'text', repeat('é', 50))) "
      "FROM unnest(ARRAY[{}, {}]::uuid[]) AS b, generate_series(1, 4000) AS i",
      quoted(feature), quoted(shop_main), quoted(shop_topic)));
  // The insert added 4000 rows to each of shop's two branches, so the filter for all branches is
  // needed to read both halves.
  const auto streamed = get(view_path(feature, "?branches=all"), *admin_);
  ASSERT_EQ(streamed.status, 200u);
  // The length isn't known when the headers leave, so the body is sent in chunks and
  // Content-Length must be absent.
  EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(streamed.header("Content-Length"));
  EXPECT_EQ(streamed.header("Content-Type"), "application/json");
  // Each added row takes more than 300 bytes: the path has over 100 characters, and the 50
  // accented letters take two bytes each in UTF-8. Times 8000 rows, that is comfortably above the
  // two million asked for.
  EXPECT_GT(streamed.body.size(), 2'000'000u);
  EXPECT_EQ(streamed.body, view_as_one_tree(app_->pool(), team_, feature, false));
  // 8000 generated references and the five written by hand. Parsing the body also shows that the
  // streamed document is complete.
  EXPECT_EQ(streamed.json()["summary"]["refs"], 8005);
}

// The order is the flag id, the filter, the flag's existence and then access. Several cases break
// two rules at once, and the error expected tells which check came first.
TEST_F(CodeRefsReadsTest, FlagViewChecksItsRequestInOrder) {
  const Uuid feature = flag("known");
  const std::string unknown = Uuid::v4().to_string();
  const std::string unknown_path = "/api/v1/features/" + unknown + "/code-refs";
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> token;
    unsigned status;
    std::string error;
    std::string message;
  };
  const std::string bad_branches = "branches must be default or all";
  // An empty branches value is refused, unlike a missing one, which means the default. The
  // outsider gets 404 and not 403 for an unknown flag, because without the flag there is no team
  // to check membership against.
  const std::vector<Case> cases = {
      {"malformed id before a bad filter", "/api/v1/features/nope/code-refs?branches=x", *admin_,
       400, "invalid_input", "invalid feature id"},
      {"bad filter before the flag is looked up", unknown_path + "?branches=x", *admin_, 400,
       "invalid_input", bad_branches},
      {"letter case counts", view_path(feature, "?branches=Default"), *admin_, 400, "invalid_input",
       bad_branches},
      {"empty filter", view_path(feature, "?branches="), *admin_, 400, "invalid_input",
       bad_branches},
      {"unknown flag", unknown_path, *admin_, 404, "not_found",
       fmt::format("Feature {} not found", unknown)},
      // Only the flag names the team whose access is judged.
      {"unknown flag before access", unknown_path, *outsider_, 404, "not_found",
       fmt::format("Feature {} not found", unknown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(get(c.target, c.token), c.status, c.error, c.message);
  }
  // A parameter given twice is the query reader's refusal.
  EXPECT_EQ(get(view_path(feature, "?branches=all&branches=all"), *admin_).status, 400u);
}

// --- the repository list ------------------------------------------------------------------

TEST_F(CodeRefsReadsTest, RepositoryListShowsEveryRepositoryWithItsBranchesInNameOrder) {
  // zeta is stored before alpha, and its main before its dev, so the name order expected below
  // can't be the order of insertion.
  const Uuid zeta = repository("zeta", "main", "'https://z.example/{path}'",
                               "'2026-03-04T05:06:07.25Z'", /*pinned=*/true);
  const Uuid zeta_main = branch(zeta, "main", "2 days", "abc");
  const Uuid zeta_dev = branch(zeta, "dev", "1 day", "def");
  const Uuid alpha = repository("alpha", "trunk");
  // Another team's repository is not listed.
  repository("alpha", "main", "NULL", "NULL", false, *other_team_);

  const auto reply = get(team_path(team_, "repositories"), *admin_);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(ordered_keys(reply.body), std::vector<std::string>{"items"});
  EXPECT_EQ(ordered_keys_at(reply.body, "/items/0"),
            (std::vector<std::string>{"id", "name", "browseUrlTemplate", "defaultBranch",
                                      "lastUploadAt", "covered", "pinned", "branches"}));
  EXPECT_EQ(ordered_keys_at(reply.body, "/items/1/branches/0"),
            (std::vector<std::string>{"name", "commitSha", "scannedAt", "refCount", "filesScanned",
                                      "keysSearched", "truncatedCount"}));
  const auto items = reply.json()["items"];
  ASSERT_EQ(items.size(), 2u);
  // A repository without scans is listed all the same, uncovered and with an empty list of
  // branches.
  EXPECT_EQ(items[0], (json{{"id", alpha.to_string()},
                            {"name", "alpha"},
                            {"browseUrlTemplate", nullptr},
                            {"defaultBranch", "trunk"},
                            {"lastUploadAt", nullptr},
                            {"covered", false},
                            {"pinned", false},
                            {"branches", json::array()}}));
  const auto& z = items[1];
  EXPECT_EQ(z["id"], zeta.to_string());
  EXPECT_EQ(z["browseUrlTemplate"], "https://z.example/{path}");
  // The stored .25 seconds come back with three digits, as .250.
  EXPECT_EQ(z["lastUploadAt"], "2026-03-04T05:06:07.250Z");
  // zeta's main was scanned two days ago, well inside the 7-day window.
  EXPECT_EQ(z["covered"], true);
  EXPECT_EQ(z["pinned"], true);
  ASSERT_EQ(z["branches"].size(), 2u);
  // The four counts are not set by this test; they come with the row that
  // `code_refs_rows::add_branch` makes. The test adds no references, so 12 is not a number of
  // references it stored itself.
  EXPECT_EQ(z["branches"][0], (json{{"name", "dev"},
                                    {"commitSha", "def"},
                                    {"scannedAt", rfc3339(scan_time(zeta_dev))},
                                    {"refCount", 12},
                                    {"filesScanned", 11},
                                    {"keysSearched", 13},
                                    {"truncatedCount", 14}}));
  EXPECT_EQ(z["branches"][1]["name"], "main");
  EXPECT_EQ(z["branches"][1]["scannedAt"], rfc3339(scan_time(zeta_main)));
}

TEST_F(CodeRefsReadsTest, RepositoryIsCoveredOnlyByARecentScanOfItsDefaultBranch) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> branches;  // name, age
    bool covered;
  };
  // The first two ages lie close to either side of the 7-day limit: one hour inside and one minute
  // outside. The gaps leave room for the time that passes between the insert and the read.
  const std::vector<Case> cases = {
      {"recent default", {{"main", "6 days 23 hours"}}, true},
      {"stale default", {{"main", "7 days 1 minute"}}, false},
      {"stale default, recent other", {{"main", "8 days"}, {"dev", "1 minute"}}, false},
      {"name differs in case", {{"Main", "1 minute"}}, false},
      {"no branch", {}, false},
  };
  // Items are answered in name order and checked by index, so the names must sort as the cases do.
  // r0 to r4 do; from an eleventh case on, r10 would sort before r2 and the numbers would need
  // padding.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Uuid repo = repository(fmt::format("r{}", i), "main");
    for (const auto& [name, age] : cases[i].branches) branch(repo, name, age);
  }
  const auto items = ok(team_path(team_, "repositories"))["items"];
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(items[i]["covered"], cases[i].covered);
  }
}

TEST_F(CodeRefsReadsTest, RepositoryListOfATeamWithoutScansIsEmpty) {
  // A team with no repositories is a normal answer with an empty list and not an error.
  EXPECT_EQ(ok(team_path(team_, "repositories")), (json{{"items", json::array()}}));
  expect_error(get("/api/v1/teams/nope/code-refs/repositories", *admin_), 400, "invalid_input",
               "invalid team_id");
}

// --- the deleted keys ---------------------------------------------------------------------

TEST_F(CodeRefsReadsTest, DeletedKeysAreTheLatestDeletionOfEachKeyNoFlagUsesAgain) {
  // The keys are logged out of alphabetical order, and apple twice, at 40 and 2 days. It must
  // appear once, with the later time. mango, at 100 days, is too old for the default window and
  // shows only when 365 days are asked for.
  deletion("zebra", "3 days");
  deletion("apple", "40 days");
  deletion("apple", "2 days");
  deletion("mango", "100 days");
  deletion("reborn", "5 days");
  // A living flag of the same team uses this key again, which takes it off the list although its
  // deletion is just five days old.
  flag("reborn");
  deletion("foreign", "1 day", *other_team_);

  const auto reply = get(team_path(team_, "deleted-keys"), *admin_);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body), std::vector<std::string>{"keys"});
  EXPECT_EQ(ordered_keys_at(reply.body, "/keys/0"), (std::vector<std::string>{"key", "deletedAt"}));
  const auto keys = reply.json()["keys"];
  ASSERT_EQ(keys.size(), 2u) << keys.dump();
  EXPECT_EQ(keys[0]["key"], "apple");
  EXPECT_EQ(keys[1]["key"], "zebra");
  // The expected time is the newest deletion of apple, the one two days ago. The team is part of
  // the condition because the activity log is shared by the whole suite.
  const auto latest_apple = app_->scalar(
      fmt::format("SELECT {} FROM activity_log WHERE activity_type = 'feature_deleted' AND "
                  "metadata->>'feature_key' = 'apple' AND metadata->>'team_id' = '{}'",
                  utc_text("max(created_at)"), team_.to_string()));
  EXPECT_EQ(keys[0]["deletedAt"], rfc3339(latest_apple.value_or("")));

  struct Window {
    std::string query;
    std::vector<std::string> keys;
  };
  // The youngest listed deletion is two days old, so one day finds nothing. Four days reach apple
  // and zebra, 90 still miss mango at 100, and 365 include it. reborn and foreign appear in none
  // of them.
  const std::vector<Window> windows = {
      {"?days=1", {}},
      {"?days=4", {"apple", "zebra"}},
      {"?days=90&other=1", {"apple", "zebra"}},
      {"?days=365", {"apple", "mango", "zebra"}},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.query);
    std::vector<std::string> got;
    // The answer needs a name of its own: looping directly over `ok(...)["keys"]` would, before
    // C++23, refer into a temporary already destroyed.
    const auto answer = ok(team_path(team_, "deleted-keys" + w.query));
    for (const auto& key : answer["keys"]) got.push_back(key["key"]);
    EXPECT_EQ(got, w.keys);
  }
  // A team that deleted nothing.
  EXPECT_EQ(ok(team_path(*member_team_, "deleted-keys")), (json{{"keys", json::array()}}));
}

// The order is the team id, the window and then access: days=0 with a malformed team id answers
// about the id, and days=0 from the outsider answers about the range instead of with 403.
TEST_F(CodeRefsReadsTest, DeletedKeysWindowIsCheckedBeforeTheCaller) {
  const std::string range = "days must be between 1 and 365";
  struct Case {
    std::string query;
    std::optional<std::string> token;
  };
  // The outsider may not read the team, yet a bad window is refused first.
  const std::vector<Case> cases = {
      {"?days=0", *admin_},    {"?days=-5", *admin_},     {"?days=366", *admin_},
      {"?days=0", *outsider_}, {"?days=366", *outsider_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expect_error(get(team_path(team_, "deleted-keys" + c.query), c.token), 400, "invalid_input",
                 range);
  }
  expect_error(get("/api/v1/teams/nope/code-refs/deleted-keys?days=0", *admin_), 400,
               "invalid_input", "invalid team_id");
  // These values are not a single whole number. Just the status is checked, since the message of
  // this refusal is not this read's own range message.
  for (const auto* query : {"?days=abc", "?days=2&days=3", "?days=1.5"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get(team_path(team_, std::string("deleted-keys") + query), *admin_).status, 400u);
  }
}

// --- a failing store --------------------------------------------------------------------

TEST_F(CodeRefsReadsTest, StoreFailureAnswersAGeneric500WithoutTheDatabasesText) {
  const Uuid feature = flag("broken");
  struct Case {
    std::string target;
    std::string table;  // renamed away while the read runs
  };
  // Each table is one that its read depends on, so renaming it makes the query fail inside the
  // database while the server itself keeps running.
  const std::vector<Case> cases = {
      {view_path(feature), "code_ref_branches"},
      {team_path(team_, "repositories"), "code_ref_branches"},
      {team_path(team_, "deleted-keys"), "activity_log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The rename is undone right after the request and before any check. The suite shares one
    // database, so a check that ended the test in between would leave the table missing for every
    // test after it.
    app_->execute(fmt::format("ALTER TABLE {0} RENAME TO {0}_gone", c.table));
    const auto reply = get(c.target, *admin_);
    app_->execute(fmt::format("ALTER TABLE {0}_gone RENAME TO {0}", c.table));
    EXPECT_EQ(reply.status, 500u) << reply.body;
    // PostgreSQL reports a missing table as a relation, with its name, that does not exist.
    // Neither the name nor that word may reach the caller.
    EXPECT_EQ(reply.body.find(c.table), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("relation"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), "internal") << reply.body;
  }
}

// --- who may read -------------------------------------------------------------------------

TEST_F(CodeRefsReadsTest, ReadByMembersAdministratorsAndTheTeamsOwnClients) {
  // This test uses `member_team_` because `member_` belongs to that team and not to the fresh
  // `team_`. That team lasts for the whole suite, so the flag's key carries a random id to keep it
  // from meeting another.
  const Uuid team = *member_team_;
  const Uuid feature = flag("guarded-" + Uuid::v4().to_string(), team);
  // Either scope, admin:read or code_refs:write, is enough to read, so a scanner can read back
  // what it uploads. The foreign client holds both, which means its refusal must come from the
  // team and not from a missing scope.
  const std::string reader = client_token(team, {"admin:read"});
  const std::string scanner = client_token(team, {"code_refs:write"});
  const std::string evaluator = client_token(team, {"evaluate"});
  const std::string foreign = client_token(*other_team_, {"admin:read", "code_refs:write"});
  const std::string scope_denied = "System client token scope does not allow this operation";
  const std::string foreign_denied = "System client token is not allowed for this resource";
  struct Who {
    std::string name;
    std::optional<std::string> token;
    unsigned status;
    std::string message;  // of a refusal
    std::string code;     // of a refusal
  };
  // An empty message marks a caller for whom just the status is compared: those who may read, and
  // the one without a token. The outsider's case shows that being Team Admin counts only within
  // one's own team.
  const std::vector<Who> callers = {
      {"member", *member_, 200, "", ""},
      {"administrator of no team", *admin_, 200, "", ""},
      {"own client reading", reader, 200, "", ""},
      {"own scanner", scanner, 200, "", ""},
      {"Team Admin of another team", *outsider_, 403, "team_membership_required", "policy_denied"},
      {"own client without a reading scope", evaluator, 403, scope_denied,
       "system_client_scope_violation"},
      {"another team's client", foreign, 403, foreign_denied, "system_client_scope_violation"},
      {"nobody", std::nullopt, 401, "", ""},
  };
  const std::vector<std::string> targets = {
      view_path(feature),
      team_path(team, "repositories"),
      team_path(team, "deleted-keys"),
  };
  // The three reads must judge all eight callers alike, so each pair of read and caller is tried.
  for (const auto& target : targets) {
    for (const auto& who : callers) {
      SCOPED_TRACE(target + " as " + who.name);
      const auto reply = get(target, who.token);
      EXPECT_EQ(reply.status, who.status) << reply.body;
      if (who.message.empty()) continue;
      const auto body = reply.json();
      EXPECT_EQ(body.value("error", ""), "forbidden");
      EXPECT_EQ(body.value("message", ""), who.message);
      EXPECT_EQ(body.value("code", ""), who.code);
    }
  }

  // An administrator reads a team of no row as empty.
  const Uuid nowhere = Uuid::v4();
  // `ok` also requires status 200, so an id that no team has is not answered with 404 to an
  // administrator.
  EXPECT_EQ(ok(team_path(nowhere, "repositories")), (json{{"items", json::array()}}));
  EXPECT_EQ(ok(team_path(nowhere, "deleted-keys")), (json{{"keys", json::array()}}));

  // Membership is read afresh on every request.
  const Uuid left = team_member_fixture::add_team(*app_, "Left " + Uuid::v4().to_string());
  // The membership is added by SQL after `member_` was issued, and the same token is used for both
  // requests below, so nothing but the row in user_teams differs between 200 and 403.
  app_->execute(fmt::format(
      "INSERT INTO user_teams (user_id, team_id) SELECT id, {} FROM users WHERE username = "
      "'reader'",
      quoted(left)));
  EXPECT_EQ(get(team_path(left, "repositories"), *member_).status, 200u);
  app_->execute(fmt::format(
      "DELETE FROM user_teams WHERE team_id = {} AND user_id = (SELECT id FROM users WHERE "
      "username = 'reader')",
      quoted(left)));
  // The read that succeeded a moment ago must not have left a remembered permission behind.
  expect_error(get(team_path(left, "repositories"), *member_), 403, "forbidden",
               "team_membership_required");
}

}  // namespace
}  // namespace quorvel::testing::code_refs_reads_test
