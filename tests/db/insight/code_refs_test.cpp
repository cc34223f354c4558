// The code-reference statements against PostgreSQL: the upload's upserts (pinned settings, the
// default branch of a new repository, both uploader columns), key resolution, the swap of a
// branch's references, last-seen marks, the deleted keys, and the store's reads and retention
// delete.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "database/columns.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "database/insight/code_refs/upload_statements.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::testing::code_refs_test {
namespace {

using db::CodeRefBranchScan;
using db::NewCodeReference;

// The helpers write committed rows through the pool and check their own results, so a test can
// chain them: team, flag, repository, branch scan, references. Reads and the retention delete go
// through store_, while the upload's statements are called directly with the pool or a
// transaction.
class CodeRefsTest : public PoolDatabaseTest {
 protected:
  Uuid add_team() {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", id, id.to_string());
    return id;
  }
  // The key is the caller's choice, since many tests turn on which key exists in which team; the
  // id is fresh each time.
  Uuid add_flag(const Uuid& team, std::string_view key) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO features (id, key, feature_type, team_id) VALUES ($1, $2, 'Simple', $3)", id,
        key, team);
    return id;
  }
  // Writes only the log entry of a deletion; no flag ever existed under its id. Key and team are
  // stored nowhere but in the metadata. The age is interval text such as "20 days", taken off the
  // database's clock.
  void record_deletion(const Uuid& team, std::string_view key, std::string_view age) {
    run("INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
        "created_at) VALUES ('feature_deleted', 'feature', $1::text, 'deleted', "
        "jsonb_build_object('feature_id', $1::text, 'feature_key', $2::text, 'team_id', $3::text), "
        "NOW() - $4::interval)",
        Uuid::v4(), key, team.to_string(), age);
  }

  // Mind the order of the two branch arguments: first the default branch the upload states, which
  // may be absent, then the branch it scanned. With neither given, a new repository gets "main"
  // from the second.
  db::CodeRefRepositoryRow repository(const Uuid& team, std::string_view name,
                                      std::optional<std::string> default_branch = std::nullopt,
                                      std::string_view branch = "main",
                                      std::optional<std::string> url = std::nullopt) {
    auto row = db::upsert_code_ref_repository(*pool_, team, name, url, default_branch, branch);
    EXPECT_TRUE(row.has_value()) << row.error().debug();
    return *row;
  }
  // The counts differ from each other (3, 2, 4, 1), so a mixed-up column shows. ref_count is only
  // what the upload states; it does not follow the rows that replace() stores.
  db::CodeRefBranchRow branch(const Uuid& repository, std::string_view name,
                              db::CodeRefUploader uploader = {}, std::string commit = "abc") {
    auto row = db::upsert_code_ref_branch(*pool_, CodeRefBranchScan{.repository_id = repository,
                                                                    .name = std::string(name),
                                                                    .commit_sha = std::move(commit),
                                                                    .uploader = uploader,
                                                                    .scanner_version = "1.0",
                                                                    .files_scanned = 3,
                                                                    .ref_count = 2,
                                                                    .keys_searched = 4,
                                                                    .truncated_count = 1});
    EXPECT_TRUE(row.has_value()) << row.error().debug();
    return *row;
  }
  // Without a feature the reference carries a key that resolved to no flag, and its feature_id is
  // stored as null.
  static NewCodeReference reference(std::string key, std::string path, std::int32_t line,
                                    std::optional<Uuid> feature = std::nullopt) {
    return NewCodeReference{.feature_id = feature,
                            .feature_key = std::move(key),
                            .path = std::move(path),
                            .line = line,
                            .kind = "sdk_call"};
  }
  // The statement reports how many rows it inserted, which must equal the list's length, and that
  // includes zero for an empty list.
  void replace(const Uuid& branch, const std::vector<NewCodeReference>& references) {
    auto inserted = db::replace_branch_references(*pool_, branch, references);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().debug();
    EXPECT_EQ(*inserted, references.size());
  }

  // Initialised while the fixture is being constructed, after the base class but before gtest
  // calls SetUp(), so it takes pool_ as it stands at that moment.
  db::CodeRefRepository store_{pool_};
};

TEST_F(CodeRefsTest, RepositoryUpsertKeepsPinnedSettingsAndMovesTheUploadTime) {
  const Uuid team = add_team();
  const auto created = repository(team, "github.com/acme/shop", std::nullopt, "feature-x");
  EXPECT_EQ(created.default_branch, "feature-x");  // a new repository takes the uploaded branch
  EXPECT_FALSE(created.settings_pinned);
  EXPECT_FALSE(created.browse_url_template);

  // Another branch without a default branch leaves it; a template is taken.
  auto again = repository(team, "github.com/acme/shop", std::nullopt, "other", "https://h/{path}");
  // The same id shows that team and name together found the existing row, rather than adding a
  // second repository.
  EXPECT_EQ(again.id, created.id);
  EXPECT_EQ(again.default_branch, "feature-x");
  EXPECT_EQ(again.browse_url_template, "https://h/{path}");
  // Unpinned: a given default branch replaces, an absent template keeps the stored one.
  again = repository(team, "github.com/acme/shop", "main", "other");
  EXPECT_EQ(again.default_branch, "main");
  EXPECT_EQ(again.browse_url_template, "https://h/{path}");

  // Pinning is set directly in the table, as uploads do not pin. The upload time is moved back a
  // day so that the next upsert has a visible distance to cover.
  run("UPDATE code_ref_repositories SET settings_pinned = TRUE, "
      "last_upload_at = NOW() - interval '1 day' WHERE id = $1",
      created.id);
  // The default branch and the template both differ from what is stored, so either one slipping
  // past the pin would show.
  const auto pinned =
      repository(team, "github.com/acme/shop", "develop", "develop", "https://other/{path}");
  EXPECT_EQ(pinned.default_branch, "main");
  EXPECT_EQ(pinned.browse_url_template, "https://h/{path}");
  EXPECT_TRUE(pinned.settings_pinned);
  // An unchanged creation time means the row was updated in place and not deleted and inserted
  // anew.
  EXPECT_EQ(pinned.created_at, created.created_at);
  // Both times are optional, so they are checked before the next line dereferences them.
  ASSERT_TRUE(pinned.last_upload_at && again.last_upload_at);
  // The variable still holds the time read before the row was aged. Had the upsert left the time
  // alone, it would be about 24 hours behind that value and fail the bound; the hour is only
  // slack.
  EXPECT_GT(*pinned.last_upload_at, *again.last_upload_at - std::chrono::hours(1));

  // The same name in another team is another repository.
  EXPECT_NE(repository(add_team(), "github.com/acme/shop").id, created.id);
}

TEST_F(CodeRefsTest, BranchUpsertOverwritesTheScanAndBothUploaderColumns) {
  const Uuid team = add_team();
  const auto repo = repository(team, "git.example/a/b");
  // No user or client is stored under these ids; the upsert takes them as they are.
  const Uuid user = Uuid::v4();
  const Uuid client = Uuid::v4();
  const auto first = branch(repo.id, "main", {.user_id = user}, "c1");
  EXPECT_EQ(first.uploaded_by_user_id, user);
  EXPECT_FALSE(first.uploaded_by_system_client_id);
  EXPECT_EQ(first.files_scanned, 3);
  EXPECT_EQ(first.truncated_count, 1);

  // The second upload names a client and no user. The user column has to become null, or the scan
  // would seem to have two uploaders at once.
  const auto second = branch(repo.id, "main", {.system_client_id = client}, "c2");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.commit_sha, "c2");
  EXPECT_FALSE(second.uploaded_by_user_id);
  EXPECT_EQ(second.uploaded_by_system_client_id, client);
  // Not strictly greater: two uploads in quick succession may carry the same time.
  EXPECT_GE(second.scanned_at, first.scanned_at);
  // The count has no condition, so it relies on the test starting with an empty table.
  EXPECT_EQ(count("SELECT count(*) FROM code_ref_branches"), 1);
}

TEST_F(CodeRefsTest, KeysResolveExactlyWithinTheTeam) {
  const Uuid team = add_team();
  const Uuid other = add_team();
  const Uuid checkout = add_flag(team, "checkout");
  add_flag(other, "search");
  // Of the four keys only "checkout" resolves: "Checkout" differs in case, "search" exists only in
  // the other team and "none" nowhere. Keys that do not resolve are left out of the map and raise
  // no error.
  const std::vector<std::string> keys = {"Checkout", "checkout", "search", "none"};
  auto ids = db::resolve_feature_ids(*pool_, team, keys);
  ASSERT_TRUE(ids.has_value()) << ids.error().debug();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(ids->at("checkout"), checkout);

  // An empty key list is valid input and gives an empty map.
  auto none = db::resolve_feature_ids(*pool_, team, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(CodeRefsTest, ReplacingReferencesSwapsTheWholeBranchScan) {
  const Uuid team = add_team();
  const Uuid flag = add_flag(team, "checkout");
  const auto repo = repository(team, "git.example/a/b");
  const auto main = branch(repo.id, "main");
  const auto other = branch(repo.id, "other");
  // The second branch stays as it is through every swap below and is counted at the end.
  replace(other.id, {reference("checkout", "keep.ts", 1, flag)});

  // The path holds a backslash and a double quote, the two characters that need escaping inside an
  // array literal.
  auto with_context = reference("checkout", "src/a\\b\"c.ts", 7, flag);
  with_context.alias = "CHECKOUT";
  with_context.project = "web";
  with_context.is_test = true;
  // The nested braces make an array with one object: nlohmann reads a list of pairs that start
  // with a string as an object. dump() turns it into the JSON text that the reference carries.
  with_context.context = nlohmann::json::array({{{"line", 6}, {"text", "it's {\"x\"}"}}}).dump();
  replace(main.id, {with_context, reference("checkout", "src/a.ts", 9, flag),
                    reference("ghost", "src/a.ts", 10)});
  EXPECT_EQ(count("SELECT count(*) FROM code_references WHERE branch_id = $1", main.id), 3);
  // dump() writes no spaces, yet the expected text has them after colons and commas: PostgreSQL
  // prints the stored jsonb in its own form, so the text that comes back is not the one sent.
  EXPECT_EQ(scalar("SELECT context::text FROM code_references WHERE line = 7"),
            R"([{"line": 6, "text": "it's {\"x\"}"}])");
  // Joined to text, a boolean reads "true"; selected alone, as in the next check, it arrives as
  // "t". A null in any of these columns would make the whole joined string null.
  EXPECT_EQ(scalar("SELECT path || '|' || alias || '|' || project || '|' || is_test FROM "
                   "code_references WHERE line = 7"),
            "src/a\\b\"c.ts|CHECKOUT|web|true");
  EXPECT_EQ(scalar("SELECT feature_id IS NULL AND context IS NULL AND alias IS NULL FROM "
                   "code_references WHERE feature_key = 'ghost'"),
            "t");

  // One reference replaces three. Any row left over would appear in the joined paths.
  replace(main.id, {reference("checkout", "src/new.ts", 1, flag)});
  EXPECT_EQ(
      scalar("SELECT string_agg(path, ',') FROM code_references WHERE branch_id = $1", main.id),
      "src/new.ts");
  // An empty list is no shortcut for doing nothing: it removes the branch's references, as for a
  // scan that found none.
  replace(main.id, {});
  EXPECT_EQ(count("SELECT count(*) FROM code_references WHERE branch_id = $1", main.id), 0);
  // Another branch's scan is not touched.
  EXPECT_EQ(count("SELECT count(*) FROM code_references WHERE branch_id = $1", other.id), 1);
}

// Every text goes into the statement inside array literals and every context as a JSON text in
// one: whatever characters they hold, each row stores exactly what its reference held, in the
// list's order.
TEST_F(CodeRefsTest, ReplacedReferencesStoreTheirTextsAndContextsExactly) {
  const Uuid team = add_team();
  const auto repo = repository(team, "git.example/a/b");
  const auto main = branch(repo.id, "main");
  const Uuid flag = add_flag(team, "flag");
  const std::string_view kinds[] = {"sdk_call", "literal", "alias"};
  // Unquoted in an array literal, a comma would split an element, braces would nest, and NULL
  // would become a null instead of the word. The empty string must also stay apart from null. In
  // COPY's text format \N and \. have meanings of their own, and here they must be plain text.
  const std::string_view texts[] = {
      "plain",
      R"(say "hi")",
      R"(back\slash)",
      R"(\")",
      R"(ends\)",
      "\"",
      "a,b",
      "{braces}",
      "}{",
      "NULL",
      "null",
      "",
      "  spaced ",
      "caf\u00e9 \u6f22\u5b57 \U0001f680",
      "tab\tnew\nline",
      "carriage\rreturn",
      R"(\N)",
      R"(\.)",
      "\\.\n\\.",
      R"({"a": [1, "\\"]})",
  };
  std::vector<NewCodeReference> references;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::string text(texts[i]);
    auto item =
        reference("k" + std::to_string(i), "src/" + text + ".ts", static_cast<std::int32_t>(i) + 1);
    item.alias = text;
    item.project = text;
    // The other columns vary too, so that a column read from the wrong list shows.
    if (i % 2 == 0) item.feature_id = flag;
    item.kind = kinds[i % std::size(kinds)];
    item.is_test = i % 3 == 0;
    // Here the text is escaped twice, first for JSON and then for the array literal around it, so
    // a backslash or quote lost at either layer changes the value read back.
    item.context =
        nlohmann::json::array({{{"line", 1}, {"text", text}}, {{"line", 2}, {"text", ""}}}).dump();
    references.push_back(std::move(item));
  }
  // A context that is there but empty stays apart from none.
  references.push_back(reference("empty", "src/empty.ts", 100));
  references.back().context = "[]";
  references.push_back(reference("none", "src/none.ts", 101));
  replace(main.id, references);

  // The lines rise through the list, 1 to 20 and then 100 and 101, so sorting by them restores the
  // order in which the references were sent.
  auto rows = pool_->exec(
      "SELECT feature_key, path, alias, project, context, feature_id, kind, is_test, line "
      "FROM code_references "
      "WHERE branch_id = $1 ORDER BY line",
      main.id);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  // The loop indexes both lists by the same i, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(rows->size(), references.size());
  for (std::size_t i = 0; i < references.size(); ++i) {
    const auto row = (*rows)[static_cast<int>(i)];
    const auto& sent = references[i];
    SCOPED_TRACE(sent.feature_key);
    EXPECT_EQ(db::read_text(row[0]), sent.feature_key);
    EXPECT_EQ(db::read_text(row[1]), sent.path);
    EXPECT_EQ(db::read_optional_text(row[2]), sent.alias);
    EXPECT_EQ(db::read_optional_text(row[3]), sent.project);
    // The two sides are compared as parsed JSON, because the database does not keep the spacing of
    // the text. transform() leaves an absent context absent, so null and "[]" are told apart.
    EXPECT_EQ(db::read_optional_json(row[4]), sent.context.transform([](const std::string& text) {
      return nlohmann::json::parse(text);
    }));
    EXPECT_EQ(db::read_optional_uuid(row[5]), sent.feature_id);
    EXPECT_EQ(db::read_text(row[6]), sent.kind);
    EXPECT_EQ(row[7].as<bool>(), sent.is_test);
    EXPECT_EQ(row[8].as<std::int32_t>(), sent.line);
  }
}

TEST_F(CodeRefsTest, LastSeenMarksOneRowPerFlagAndRefreshIt) {
  const Uuid team = add_team();
  const Uuid a = add_flag(team, "a");
  const Uuid b = add_flag(team, "b");
  const auto repo = repository(team, "git.example/a/b");
  // With no flags there is nothing to mark: the call succeeds and writes no row.
  ASSERT_TRUE(db::mark_features_last_seen(*pool_, {}, repo.id, "c0").has_value());
  EXPECT_EQ(count("SELECT count(*) FROM code_ref_last_seen"), 0);

  // One flag can be referenced in many places, so its id may come repeatedly. The repeat must
  // neither fail nor add a row: three ids give two marks.
  const std::vector<Uuid> twice = {a, a, b};
  ASSERT_TRUE(db::mark_features_last_seen(*pool_, twice, repo.id, "c1").has_value());
  EXPECT_EQ(count("SELECT count(*) FROM code_ref_last_seen"), 2);
  // All marks are aged by three days, so that a refreshed one can be told from one left alone.
  run("UPDATE code_ref_last_seen SET last_seen_at = NOW() - interval '3 days'");
  const std::vector<Uuid> only_a = {a};
  ASSERT_TRUE(db::mark_features_last_seen(*pool_, only_a, repo.id, "c2").has_value());
  // The commit and the outcome of the time check are joined into one string: "c2true" means that
  // both the commit and the time were renewed.
  EXPECT_EQ(scalar("SELECT last_commit_sha || (last_seen_at > NOW() - interval '1 hour') FROM "
                   "code_ref_last_seen WHERE feature_id = $1",
                   a),
            "c2true");
  // Flag b was missing from the second list and keeps its earlier commit. Marking adds or
  // refreshes; it does not clear what is absent.
  EXPECT_EQ(scalar("SELECT last_commit_sha FROM code_ref_last_seen WHERE feature_id = $1", b),
            "c1");
}

// One entry stands for each reason to be left out: "back" has a live flag again, "old" lies beyond
// the 90 days, and "elsewhere" belongs to another team. "twice" was deleted two times and must
// appear once.
TEST_F(CodeRefsTest, DeletedKeysAreTheTeamsRecentOnesThatNoLiveFlagCarries) {
  const Uuid team = add_team();
  const Uuid other = add_team();
  record_deletion(team, "twice", "20 days");
  record_deletion(team, "twice", "2 days");
  record_deletion(team, "back", "3 days");
  add_flag(team, "back");  // re-created
  record_deletion(team, "old", "120 days");
  record_deletion(other, "elsewhere", "1 day");
  record_deletion(team, "alpha", "30 days");

  auto keys = store_.list_deleted_feature_keys(team, 90);
  ASSERT_TRUE(keys.has_value()) << keys.error().debug();
  ASSERT_EQ(keys->size(), 2u);
  // The keys come alphabetically. With the latest deletion first, "twice" at 2 days would stand
  // before "alpha" at 30.
  EXPECT_EQ((*keys)[0].key, "alpha");
  EXPECT_EQ((*keys)[1].key, "twice");
  // The latest deletion counts: 2 days ago passes this bound and 20 days ago would not. The day in
  // between also absorbs a difference between the clocks of the test and the database.
  EXPECT_GT((*keys)[1].deleted_at, now() - std::chrono::days(3));

  // The team's youngest deletion is 2 days old, so a window of one day holds nothing, and the
  // answer is an empty list.
  auto recent = db::list_deleted_feature_keys(*pool_, team, 1);
  ASSERT_TRUE(recent.has_value());
  EXPECT_TRUE(recent->empty());
}

TEST_F(CodeRefsTest, TeamRepositoriesComeByNameWithTheirBranchesByName) {
  const Uuid team = add_team();
  auto empty = store_.list_team_repositories(team);
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  EXPECT_TRUE(empty->empty());

  // Zeta is stored before alpha and "main" before "develop", so an order by insertion would fail
  // both checks.
  const auto zeta = repository(team, "z.example/zeta");
  const auto alpha = repository(team, "a.example/alpha");
  repository(add_team(), "b.example/foreign");
  branch(zeta.id, "main");
  branch(zeta.id, "develop");
  auto listed = store_.list_team_repositories(team);
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].repository, alpha);
  // A repository without any scan is still listed, with an empty list of branches; a plain inner
  // join with the branches would lose it.
  EXPECT_TRUE((*listed)[0].branches.empty());
  EXPECT_EQ((*listed)[1].repository.id, zeta.id);
  ASSERT_EQ((*listed)[1].branches.size(), 2u);
  EXPECT_EQ((*listed)[1].branches[0].name, "develop");
  EXPECT_EQ((*listed)[1].branches[1].name, "main");
}

TEST_F(CodeRefsTest, FeatureReferencesAreGroupedByBranchScan) {
  const Uuid team = add_team();
  const Uuid flag = add_flag(team, "checkout");
  const Uuid other_flag = add_flag(team, "search");
  const auto shop = repository(team, "b.example/shop", "main");
  // The default branch here is "trunk", so a read that took "main" for the default everywhere
  // would miss this repository.
  const auto api = repository(team, "a.example/api", "trunk", "trunk");
  const auto shop_main = branch(shop.id, "main");
  const auto shop_dev = branch(shop.id, "dev");
  const auto api_trunk = branch(api.id, "trunk");
  // The rows go in out of order, and one belongs to another flag in the same scan. The groups must
  // sort by path and then line, and leave that row out.
  replace(shop_main.id,
          {reference("checkout", "b.ts", 5, flag), reference("checkout", "a.ts", 9, flag),
           reference("checkout", "a.ts", 2, flag), reference("search", "a.ts", 1, other_flag)});
  replace(shop_dev.id, {reference("checkout", "dev.ts", 1, flag)});
  replace(api_trunk.id, {reference("checkout", "api.go", 3, flag)});

  auto all = store_.list_feature_references(flag, false);
  ASSERT_TRUE(all.has_value()) << all.error().debug();
  ASSERT_EQ(all->size(), 3u);
  // Groups are ordered by repository name and then branch name: "a.example/api" comes first
  // although it was stored second, and "dev" comes before "main".
  EXPECT_EQ((*all)[0].repository, api);
  EXPECT_EQ((*all)[0].branch.name, "trunk");
  EXPECT_EQ((*all)[1].branch.name, "dev");
  EXPECT_EQ((*all)[2].branch.name, "main");
  std::vector<std::string> places;
  for (const auto& ref : (*all)[2].references)
    places.push_back(ref.path + ":" + std::to_string(ref.line));
  EXPECT_EQ(places, (std::vector<std::string>{"a.ts:2", "a.ts:9", "b.ts:5"}));

  // With true, only the scan of each repository's own default branch is left, so "dev" drops out
  // and the order stays the same.
  auto defaults = store_.list_feature_references(flag, true);
  ASSERT_TRUE(defaults.has_value());
  ASSERT_EQ(defaults->size(), 2u);
  EXPECT_EQ((*defaults)[0].branch.name, "trunk");
  EXPECT_EQ((*defaults)[1].branch.name, "main");

  // Referenced only on a non-default branch: nothing from the default branches, nor counted.
  const Uuid dev_only = add_flag(team, "dev-only");
  // The swap also removes the "checkout" reference that this branch held, which leaves that flag
  // on the two default branches alone.
  replace(shop_dev.id, {reference("dev-only", "x.ts", 1, dev_only)});
  EXPECT_TRUE(store_.list_feature_references(dev_only, true)->empty());
  EXPECT_EQ(store_.list_feature_references(dev_only, false)->size(), 1u);
  const std::vector<Uuid> ids = {dev_only, flag};
  auto counts = store_.count_feature_references(team, ids);
  ASSERT_TRUE(counts.has_value() && counts->has_value());
  // A flag with nothing to count is missing from the map rather than present with zero, so callers
  // have to handle an absent key.
  EXPECT_FALSE((*counts)->contains(dev_only));
  // Three references on the shop's "main" and one on the api's "trunk" make 4; the row of the
  // "search" flag is not among them.
  EXPECT_EQ((*counts)->at(flag), 4);
  EXPECT_TRUE(store_.list_feature_references(Uuid::v4(), false)->empty());
}

// The references are read a few thousand at a time: none is lost or read twice where one read
// ends and the next begins, nor where a scan's references straddle two reads.
TEST_F(CodeRefsTest, ManyFeatureReferencesComeWholeAndInOrderAcrossTheReads) {
  const Uuid team = add_team();
  const Uuid flag = add_flag(team, "busy");
  const auto shop = repository(team, "shop", "main");
  const auto main = branch(shop.id, "main");
  const auto dev = branch(shop.id, "dev");
  // The three rows of "dev" come ahead of those of "main", so the totals read are 5002, 5003, 5004
  // and 12348, and the change from one scan to the next falls within the first rows.
  for (const int count : {4999, 5000, 5001, 12345}) {
    SCOPED_TRACE(count);
    // The scans are kept between rounds and only their references are cleared, since both inserts
    // below start from nothing.
    run("DELETE FROM code_references");
    // "main" holds `count` references, "dev" (listed first) three.
    run("INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "SELECT $1, $2, 'busy', format('f%s.ts', lpad(i::text, 6, '0')), 1, 'sdk_call' "
        "FROM generate_series(1, $3::int) AS i",
        main.id, flag, count);
    run("INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "SELECT $1, $2, 'busy', 'n.ts', i, 'sdk_call' FROM generate_series(1, 3) AS i",
        dev.id, flag);
    auto groups = store_.list_feature_references(flag, false);
    ASSERT_TRUE(groups.has_value()) << groups.error().debug();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].branch.name, "dev");
    EXPECT_EQ((*groups)[0].references.size(), 3u);
    const auto& references = (*groups)[1].references;
    // Stops the round on a wrong count, before the loop indexes up to count.
    ASSERT_EQ(references.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      char path[16];
      // The zero-padding matches the lpad in the insert and makes text order equal number order;
      // without it "f10.ts" would sort before "f9.ts". The series starts at 1, hence i + 1. A name
      // such as "f012345.ts" takes 11 bytes with its terminator and fits in the 16.
      std::snprintf(path, sizeof path, "f%06d.ts", i + 1);
      if (references[static_cast<std::size_t>(i)].path != path) {
        ADD_FAILURE() << "reference " << i << " is "
                      << references[static_cast<std::size_t>(i)].path;
        // One lost row shifts all that follow, so only the first mismatch is reported instead of
        // thousands.
        break;
      }
    }
  }
}

TEST_F(CodeRefsTest, RepositoryAndFlagTeamAreFoundOnlyWhereTheyBelong) {
  const Uuid team = add_team();
  const Uuid other = add_team();
  const auto repo = repository(team, "git.example/a/b");
  EXPECT_EQ(store_.get_repository(team, repo.id).value(), repo);
  // A repository of another team gives the same empty answer as one that does not exist, so the
  // result does not tell the two apart.
  EXPECT_FALSE(store_.get_repository(other, repo.id).value());
  EXPECT_FALSE(store_.get_repository(team, Uuid::v4()).value());

  const Uuid flag = add_flag(team, "checkout");
  // Here the flag alone is given and its team is the answer; a caller that wants to restrict
  // access by team has to compare it.
  EXPECT_EQ(store_.get_feature_team(flag).value(), team);
  EXPECT_FALSE(store_.get_feature_team(Uuid::v4()).value());
}

// The ages sit close around the limit of 30 days: "stale" is one minute past it and "inside" one
// hour short, while "main" is far past it but is the default branch. Ages are set in the table
// because every upsert stamps a fresh scan time.
TEST_F(CodeRefsTest, RetentionDeletesOnlyStaleScansOfOtherThanTheDefaultBranch) {
  const Uuid team = add_team();
  const Uuid flag = add_flag(team, "checkout");
  const auto repo = repository(team, "git.example/a/b", "main");
  const auto main = branch(repo.id, "main");
  const auto stale = branch(repo.id, "stale");
  const auto inside = branch(repo.id, "inside");
  const auto fresh = branch(repo.id, "fresh");
  replace(stale.id, {reference("checkout", "a.ts", 1, flag)});
  ASSERT_TRUE(
      db::mark_features_last_seen(*pool_, std::vector<Uuid>{flag}, repo.id, "c").has_value());
  run("UPDATE code_ref_branches SET scanned_at = NOW() - interval '400 days' WHERE id = $1",
      main.id);
  run("UPDATE code_ref_branches SET scanned_at = NOW() - interval '30 days 1 minute' "
      "WHERE id = $1",
      stale.id);
  run("UPDATE code_ref_branches SET scanned_at = NOW() - interval '29 days 23 hours' "
      "WHERE id = $1",
      inside.id);

  auto deleted = store_.delete_stale_branches(30);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  // The result counts the deleted branch scans, not the references that went with them.
  EXPECT_EQ(*deleted, 1u);
  EXPECT_EQ(scalar("SELECT string_agg(name, ',' ORDER BY name) FROM code_ref_branches"),
            "fresh,inside,main");
  EXPECT_EQ(count("SELECT count(*) FROM code_references"), 0);  // gone with the scan
  // The mark belongs to the flag and the repository, so it still tells where the flag was last
  // seen after the scan itself is gone.
  EXPECT_EQ(count("SELECT count(*) FROM code_ref_last_seen"), 1);
  (void)fresh;

  // Once the default branch moves, the former default's scan ages out like any other.
  run("UPDATE code_ref_repositories SET default_branch = 'fresh' WHERE id = $1", repo.id);
  // "stale" is already gone and "inside" is still within the limit, so the one scan deleted now is
  // "main", 400 days old and no longer protected.
  EXPECT_EQ(store_.delete_stale_branches(30).value(), 1u);
  EXPECT_EQ(scalar("SELECT string_agg(name, ',' ORDER BY name) FROM code_ref_branches"),
            "fresh,inside");
}

// A refused row (here a flag deleted since its key was resolved) fails the whole swap: the
// caller's transaction keeps the previous scan, and the failure says nothing of the database.
TEST_F(CodeRefsTest, AReferenceTheDatabaseRefusesLeavesThePreviousScan) {
  const Uuid team = add_team();
  const Uuid flag = add_flag(team, "checkout");
  const auto main = branch(repository(team, "git.example/a/b").id, "main");
  replace(main.id, {reference("checkout", "old.ts", 1, flag)});
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    // The first reference would be accepted alone; the second names a flag id that does not exist.
    // One refused row has to fail both, and no part of the new list may remain.
    auto replaced =
        db::replace_branch_references(*tx, main.id,
                                      std::vector{reference("checkout", "new.ts", 1, flag),
                                                  reference("gone", "new.ts", 2, Uuid::v4())});
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().kind(), ErrorKind::DatabaseError);
    // The message may reach a caller, so it must not carry the table name that the database puts
    // in its own error text.
    EXPECT_EQ(replaced.error().message().find("code_references"), std::string::npos);
    // After a failed statement PostgreSQL can only roll the transaction back, and the commit has
    // to report that instead of passing for a success.
    EXPECT_FALSE(tx->commit().has_value());
  }
  // The removal of the old reference was undone together with the failed insert, so the earlier
  // scan is whole again.
  EXPECT_EQ(
      scalar("SELECT string_agg(path, ',') FROM code_references WHERE branch_id = $1", main.id),
      "old.ts");
}

TEST_F(CodeRefsTest, TheUploadStatementsRunInsideTheCallersTransaction) {
  const Uuid team = add_team();
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    auto repo = db::upsert_code_ref_repository(*tx, team, "git.example/a/b", std::nullopt,
                                               std::nullopt, "main");
    ASSERT_TRUE(repo.has_value());
    // The repository row is still uncommitted and visible on tx alone, so each step has to run on
    // the same transaction to find what the one before it stored.
    auto scan = db::upsert_code_ref_branch(
        *tx,
        CodeRefBranchScan{
            .repository_id = repo->id, .name = "main", .commit_sha = "c", .scanner_version = "1"});
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(db::replace_branch_references(*tx, scan->id, std::vector{reference("k", "a.ts", 1)})
                    .has_value());
  }  // dropped uncommitted
  // Dropping the transaction rolls it back. Had one of the statements used a connection of its
  // own, its row would still be here.
  EXPECT_EQ(count("SELECT count(*) FROM code_ref_repositories"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM code_references"), 0);
}

}  // namespace
}  // namespace quorvel::testing::code_refs_test
