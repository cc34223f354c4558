// The code-reference upload over HTTP through the whole chain: plain and gzip bodies (several
// members, truncated data, a bomb, declared and actual lengths at the limit), the document's
// rules in their order, the reference cap, the context kept, the summary with unknown and
// recently deleted keys, the scan replaced per branch, pinned settings and who uploaded.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/compression.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::code_refs_upload_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// 65536 bytes. The bodies in the size tests are built from this constant as 65536 and 65537 bytes,
// so changing it moves the cases and the expected message together.
constexpr std::size_t kLimit = 64 * 1024;
// The first test posts exactly six references and expects 201, so a lower cap would turn that
// upload into a 400.
constexpr std::uint64_t kMaxRefs = 6;

// One application and one admin token serve the whole suite, while each test gets its own team.
// Rows from earlier tests stay in the database, so a query on the code-reference tables must
// filter by team or by an id made in the test.
class CodeRefsUploadTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The limits have to be set here because the tests share the
  // one running application, and the token can be read only after the application exists.
  static void SetUpTestSuite() {
    app_ = new TestApp(TestAppOptions{.configure = [](config::Config& config) {
      config.code_refs.max_upload_bytes = kLimit;
      config.code_refs.max_refs_per_upload = kMaxRefs;
      config.code_refs.max_context_lines = 3;
    }});
    admin_ = new std::string(app_->admin_token());
  }
  // The suite owns both objects through raw pointers, so they are released here, after the last
  // test.
  static void TearDownTestSuite() {
    delete admin_;
    delete app_;
  }

  // A fresh team for each test, so that repositories and flags never meet.
  void SetUp() override { team_ = team_member_fixture::add_team(*app_, Uuid::v4().to_string()); }

  // Returns the new id so that a test can compare it with the feature_id stored on a reference.
  Uuid add_flag(std::string_view key) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id) VALUES ({}, '{}', 'Simple', {})",
        quoted(id), key, quoted(team_)));
    return id;
  }
  // Writes the log row directly instead of deleting a real flag, which lets the deletion lie in
  // the past. The age is a PostgreSQL interval such as '30 days', taken off NOW(). No features row
  // is created, so the key also counts as unknown.
  void record_deletion(std::string_view key, std::string_view age) {
    app_->execute(fmt::format(
        "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
        "created_at) VALUES ('feature_deleted', 'feature', '{0}', 'deleted', "
        "jsonb_build_object('feature_id', '{0}', 'feature_key', '{1}', 'team_id', '{2}'), "
        "NOW() - interval '{3}')",
        Uuid::v4().to_string(), key, team_.to_string(), age));
  }

  // Calls that pass only a key produce the same path, line and kind, so two such references with
  // one key are exact duplicates.
  static json ref(std::string_view key, std::string_view path = "src/app.ts", int line = 10) {
    return json{{"key", key}, {"path", path}, {"line", line}, {"kind", "sdk_call"}};
  }
  // Holds the members that the tests treat as a valid upload and leaves out optional ones such as
  // defaultBranch, browseUrlTemplate and filesScanned. The repository name is fixed, so uploads
  // within one test meet in the same repository row.
  static json document(json references, std::string_view branch = "main") {
    return json{{"repository", {{"name", "github.com/acme/shop"}}},
                {"branch", branch},
                {"commitSha", "c0ffee"},
                {"scannerVersion", "1.2.3"},
                {"references", std::move(references)}};
  }

  // Sends the bytes untouched, which the compressed, truncated and malformed bodies need. The team
  // is a string and not a Uuid, so a test can name another team in the path. Without a token or
  // team, the admin and the test's own team are used.
  HttpReply post_raw(std::string_view body, Headers headers = {},
                     std::optional<std::string> token = std::nullopt,
                     std::optional<std::string> team = std::nullopt) {
    auto all = bearer_header(token.value_or(*admin_));
    all.insert(all.end(), headers.begin(), headers.end());
    return app_->client().request(
        "POST", fmt::format("/api/v1/teams/{}/code-refs/uploads", team.value_or(team_.to_string())),
        all, body);
  }
  // For bodies that are valid JSON values; the faults under test are then in the content and not
  // in the syntax.
  HttpReply post(const json& body, Headers headers = {},
                 std::optional<std::string> token = std::nullopt) {
    return post_raw(body.dump(), std::move(headers), std::move(token));
  }

  // A result without a value becomes "<null>", so it shows up as an ordinary mismatch in the
  // expectation.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  // Aliases usable in both arguments are c for the reference, b for the branch and r for the
  // repository. The second argument lands after the WHERE condition, so a filter has to begin with
  // AND. These are inner joins: a branch without references yields no row, and its own columns
  // must be queried separately.
  std::string in_team(std::string_view select, std::string_view rest = "") {
    return value(fmt::format(
        "SELECT {} FROM code_references c JOIN code_ref_branches b ON b.id = c.branch_id "
        "JOIN code_ref_repositories r ON r.id = b.repository_id WHERE r.team_id = {} {}",
        select, quoted(team_), rest));
  }
  // Takes any SQL expression, not just a column name, and compares as text: a condition comes back
  // as "true" or "false". It expects the team to have a single repository.
  std::string repository_column(std::string_view column) {
    return value(fmt::format("SELECT ({})::text FROM code_ref_repositories WHERE team_id = {}",
                             column, quoted(team_)));
  }

  static TestApp* app_;
  static std::string* admin_;
  Uuid team_;
};

TestApp* CodeRefsUploadTest::app_ = nullptr;
std::string* CodeRefsUploadTest::admin_ = nullptr;

TEST_F(CodeRefsUploadTest, PlainUploadStoresTheScanAndAnswersUnknownAndDeletedKeys) {
  // Two flags exist and six references follow: checkout twice, search once, and three keys that
  // match no flag.
  const Uuid checkout = add_flag("checkout");
  add_flag("search");
  // The two ages fall on either side of the period that counts as recent: the key deleted 30 days
  // ago is reported as deleted, the one from 120 days ago is not.
  record_deletion("gone", "30 days");
  record_deletion("ancient", "120 days");
  const auto reply = post(document({ref("checkout", "a.ts", 1), ref("checkout", "b.ts", 2),
                                    ref("search"), ref("Checkout"), ref("gone"), ref("ancient")}));
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // Member order is checked on the raw text because the parsed json object sorts its keys and
  // would hide it.
  EXPECT_EQ(team_member_fixture::ordered_keys(reply.body),
            (std::vector<std::string>{"repositoryId", "branch", "refCount", "featuresReferenced",
                                      "unknownKeys", "deletedKeys"}));
  const auto answer = reply.json();
  EXPECT_EQ(answer["repositoryId"], repository_column("id"));
  EXPECT_EQ(answer["branch"], "main");
  EXPECT_EQ(answer["refCount"], 6);
  // Counts distinct flags and not references: checkout appears twice but counts once, so checkout
  // and search make 2.
  EXPECT_EQ(answer["featuresReferenced"], 2);
  // Byte order: capitals first; a key differing only in case names no flag.
  EXPECT_EQ(answer["unknownKeys"], json({"Checkout", "ancient", "gone"}));
  // A recently deleted key is listed in both arrays, since "gone" stays among the unknown keys as
  // well.
  EXPECT_EQ(answer["deletedKeys"], json({"gone"}));

  EXPECT_EQ(in_team("count(*)"), "6");
  // References with unknown keys are stored too, with no flag attached: Checkout, gone and
  // ancient.
  EXPECT_EQ(in_team("count(*)", "AND c.feature_id IS NULL"), "3");
  EXPECT_EQ(in_team("count(*)", fmt::format("AND c.feature_id = {}", quoted(checkout))), "2");
  // The first upload without a default branch makes its branch the default, so it marks.
  EXPECT_EQ(repository_column("default_branch"), "main");
  // One mark per flag and not per reference: three references point at two flags, which gives 2.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM code_ref_last_seen l JOIN "
                              "code_ref_repositories r ON r.id = l.repository_id WHERE r.team_id "
                              "= {} AND l.last_commit_sha = 'c0ffee'",
                              quoted(team_))),
            "2");
  // Uploading leaves no activity log entry for the repository, even when it creates it.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM activity_log WHERE entity_id = '{}'",
                              answer["repositoryId"].get<std::string>())),
            "0");

  // Another branch leaves the default branch and the last-seen marks alone.
  auto other = document({ref("checkout")}, "feature-x");
  // A different commit makes a moved mark visible: had this upload touched checkout's mark, the
  // query for c0ffee below would find 0 rows.
  other["commitSha"] = "beef";
  ASSERT_EQ(post(other).status, 201u);
  EXPECT_EQ(repository_column("default_branch"), "main");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM code_ref_last_seen WHERE feature_id = {} AND "
                              "last_commit_sha = 'c0ffee'",
                              quoted(checkout))),
            "1");

  // An empty scan of main replaces its references with none, without a deleted-key answer.
  const auto empty = post(document(json::array()));
  ASSERT_EQ(empty.status, 201u) << empty.body;
  EXPECT_EQ(empty.json()["refCount"], 0);
  EXPECT_EQ(empty.json()["featuresReferenced"], 0);
  EXPECT_EQ(empty.json()["unknownKeys"], json::array());
  // The deletion of "gone" is still in the log, but only keys present in the upload are answered.
  EXPECT_EQ(empty.json()["deletedKeys"], json::array());
  EXPECT_EQ(in_team("count(*)", "AND b.name = 'main'"), "0");
  // Replacing main's scan must not reach into the other branch, whose single reference survives.
  EXPECT_EQ(in_team("count(*)", "AND b.name = 'feature-x'"), "1");
  // Reads the branch row itself, which outlives its references; going through in_team would find
  // nothing to join.
  EXPECT_EQ(value(fmt::format("SELECT ref_count FROM code_ref_branches b JOIN "
                              "code_ref_repositories r ON r.id = b.repository_id WHERE "
                              "r.team_id = {} AND b.name = 'main'",
                              quoted(team_))),
            "0");
}

TEST_F(CodeRefsUploadTest, GzipBodiesAreDecodedWhateverTheCodingsSpelling) {
  const auto text = document({ref("k1"), ref("k2")}).dump();
  const auto half = text.size() / 2;
  // The cut falls inside the JSON text, so neither half parses alone. Getting 201 therefore
  // requires both members to be decoded and joined in order.
  const std::string two_members = gzip(text.substr(0, half)) + gzip(text.substr(half));
  struct Case {
    std::string name;
    std::string coding;
    std::string body;
  };
  // The coding is compared without regard to case or surrounding blanks, and a blank header value
  // counts as identity.
  const std::vector<Case> cases = {
      {"gzip", "gzip", gzip(text)},     {"capitals and blanks", " \tGZIP ", gzip(text)},
      {"x-gzip", "x-gzip", gzip(text)}, {"two members", "gzip", two_members},
      {"identity", "Identity", text},   {"blank", "  ", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post_raw(c.body, {{"Content-Encoding", c.coding}});
    ASSERT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.json()["refCount"], 2);
    // No flags were added to this team, so both keys must come back, which shows that the body was
    // decoded whole.
    EXPECT_EQ(reply.json()["unknownKeys"], json({"k1", "k2"}));
  }
}

TEST_F(CodeRefsUploadTest, BodiesAreBoundedBeforeAndAfterDecoding) {
  const auto text = document({ref("k")}).dump();
  // Blanks after a JSON document are legal whitespace, so the padded text stays a valid upload of
  // an exact size. The size must not be below that of the text, or the unsigned subtraction wraps
  // around.
  const auto padded = [&](std::size_t size) { return text + std::string(size - text.size(), ' '); };
  const std::string gz = gzip(text);
  const std::string too_large = fmt::format("upload body is larger than {} bytes", kLimit);
  const std::string gzip_refused = "could not decode the gzip upload body";
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    unsigned status;
    std::string message;  // empty for 201
  };
  // The limit applies to the bytes received and again to the decoded bytes. The bomb decodes to
  // 67,108,864 zeros, 1024 times the limit. A gzip trailer is 8 bytes, so cutting 6 leaves the
  // compressed data whole and only the trailer short. In the second-member case the first member
  // is complete, and accepting it alone would silently drop the rest. An unsupported coding is
  // answered before the size is, hence 400 for the chunked body that breaks both rules.
  const std::vector<Case> cases = {
      {"raw body of exactly the limit", {}, padded(kLimit), 201, ""},
      {"raw body one past the limit", {}, padded(kLimit + 1), 413, too_large},
      // Without a declared length the bound is on what arrives.
      {"chunked body of exactly the limit",
       {{"Transfer-Encoding", "chunked"}},
       padded(kLimit),
       201,
       ""},
      {"chunked body one past the limit",
       {{"Transfer-Encoding", "chunked"}},
       padded(kLimit + 1),
       413,
       too_large},
      {"chunked body past the limit with a refused coding",
       {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "br"}},
       padded(kLimit + 1),
       400,
       "Content-Encoding must be gzip or identity"},
      {"decoded body of exactly the limit",
       {{"Content-Encoding", "gzip"}},
       gzip(padded(kLimit)),
       201,
       ""},
      {"decoded body one past the limit",
       {{"Content-Encoding", "gzip"}},
       gzip(padded(kLimit + 1)),
       413,
       too_large},
      {"a small bomb",
       {{"Content-Encoding", "gzip"}},
       gzip(std::string(64 << 20, '\0')),
       413,
       too_large},
      {"truncated gzip",
       {{"Content-Encoding", "gzip"}},
       gz.substr(0, gz.size() - 6),
       400,
       gzip_refused},
      {"a second member cut short",
       {{"Content-Encoding", "gzip"}},
       gz + gz.substr(0, 12),
       400,
       gzip_refused},
      {"trailing bytes", {{"Content-Encoding", "gzip"}}, gz + "trailer", 400, gzip_refused},
      {"not gzip at all", {{"Content-Encoding", "gzip"}}, text, 400, gzip_refused},
      {"deflate",
       {{"Content-Encoding", "deflate"}},
       deflate_with(text, 15),
       400,
       "Content-Encoding must be gzip or identity"},
      {"two codings",
       {{"Content-Encoding", "gzip, identity"}},
       gz,
       400,
       "Content-Encoding must be gzip or identity"},
      {"zstd",
       {{"Content-Encoding", "zstd"}},
       zstd(text),
       400,
       "Content-Encoding must be gzip or identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post_raw(c.body, c.headers);
    if (c.status == 201) {
      EXPECT_EQ(reply.status, 201u) << reply.body;
    } else {
      // The table's failures are only 413 and 400, so the status alone selects the expected error
      // code.
      expect_error(reply, c.status, c.status == 413 ? "payload_too_large" : "invalid_input",
                   c.message);
    }
  }
}

TEST_F(CodeRefsUploadTest, ADeclaredLengthAboveTheLimitIsRefusedUnread) {
  // Written by hand so that the declared length and the body can disagree: it announces 65537
  // bytes but sends just the two of "{}". A server waiting for the full body would not get it, so
  // the answer must rest on the header.
  const auto declared = [&](std::string_view team) {
    return fmt::format(
        "POST /api/v1/teams/{}/code-refs/uploads HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
        "{}\r\nContent-Length: {}\r\n\r\n{{}}",
        team, *admin_, kLimit + 1);
  };
  // A small body follows a large declaration; the team is checked before the body.
  auto replies = app_->client().raw(declared(team_.to_string()));
  ASSERT_TRUE(replies.has_value() && replies->size() == 1) << replies.error();
  expect_error((*replies)[0], 413, "payload_too_large",
               fmt::format("upload body is larger than {} bytes", kLimit));

  // Both faults are present, an unusable team id and an excessive length, and the id is answered
  // first.
  auto bad_team = app_->client().raw(declared("not-a-team"));
  ASSERT_TRUE(bad_team.has_value() && bad_team->size() == 1);
  expect_error((*bad_team)[0], 400, "invalid_input", "invalid team_id");
  EXPECT_EQ(in_team("count(*)"), "0");
}

TEST_F(CodeRefsUploadTest, UndecodableDocumentsNameTheReadersFault) {
  struct Case {
    std::string name;
    std::string body;
    Headers headers;
    std::string fault;  // the start of what follows "invalid upload body: "
  };
  // The default applies only when the member is absent, as in the other documents here; an
  // explicit null is refused.
  auto null_default = document(json::array());
  null_default["filesScanned"] = nullptr;
  auto twice = document(json::array()).dump();
  // Edited as text because a json object cannot hold one key twice. Position 1 is just after the
  // opening brace, so the extra member comes before the original one.
  twice.insert(1, R"("branch":"x",)");
  auto big_line = document({ref("k")});
  // Above 2147483647, the largest 32-bit signed value, yet still a valid JSON integer, so the
  // refusal comes from the field's type and not from the parser.
  big_line["references"][0]["line"] = 3000000000LL;
  auto no_branch = document(json::array());
  no_branch.erase("branch");
  const std::vector<Case> cases = {
      {"empty body", "", {}, "parse error"},
      {"gzip declared as identity", gzip(document(json::array()).dump()), {}, "parse error"},
      {"a key given twice", twice, {}, "duplicate field `branch`"},
      {"a missing member", no_branch.dump(), {}, "missing field `branch`"},
      {"null for a member with a default",
       null_default.dump(),
       {},
       "invalid type: unit value, expected i32"},
      {"a line beyond 32 bits",
       big_line.dump(),
       {},
       "invalid value: integer `3000000000`, expected i32"},
      {"not an object",
       "5",
       {},
       "invalid type: integer `5`, expected struct UploadCodeRefsRequest"},
      {"a short positional form",
       R"([{"name":"h/a"},"main"])",
       {},
       "invalid length 2, expected struct UploadCodeRefsRequest with 8 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post_raw(c.body, c.headers);
    EXPECT_EQ(reply.status, 400u) << reply.body;
    const auto message = reply.json().value("message", "");
    // Compares the beginning only, so whatever the reader appends after the fault does not matter.
    EXPECT_TRUE(message.starts_with("invalid upload body: " + c.fault)) << message;
  }

  // The positional form of every record is read as the keyed one.
  const json positional =
      json::array({json::array({" h.example/a/b ", nullptr, nullptr}), "main", "c", "1", 1, 2, 0,
                   json::array({json::array({"k", "a.ts", 3, "literal", nullptr, nullptr, true,
                                             json::array({json::array({3, "x"})})})})});
  // All eight elements are given, in contrast to the two-element array refused above. Nested
  // records, down to each context line, are arrays too.
  const auto reply = post(positional);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  // The name was sent with a blank on either side and is stored trimmed.
  EXPECT_EQ(repository_column("name"), "h.example/a/b");
  // Joins kind, test mark and context into one string. The context pair [3, "x"] has become an
  // object with line and text.
  EXPECT_EQ(in_team("c.kind || c.is_test || c.context::text"),
            R"(literaltrue[{"line": 3, "text": "x"}])");
}

TEST_F(CodeRefsUploadTest, FieldRulesAnswerTheFirstFaultInTheirOrder) {
  const std::string long255(255, 'b');
  // 255 characters of two bytes each pass where 256 fail.
  std::string wide255;
  // Each step adds one two-byte UTF-8 character, giving 255 characters in 510 bytes. A limit
  // counted in bytes would refuse this branch name.
  for (int i = 0; i < 255; ++i) wide255 += "\xc3\xa9";
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;  // empty: accepted
  };
  // Adapts a change of one reference to a change of the document by applying it to the first of
  // the two.
  const auto on_ref = [](std::function<void(json&)> f) {
    return [f](json& d) { f(d["references"][0]); };
  };
  // Cases with two faults pin the order of the checks, because only the first fault is answered.
  // Strings with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"blank name", [](json& d) { d["repository"]["name"] = " \u3000 "; },
       "repository.name is required"},
      {"name with user info", [](json& d) { d["repository"]["name"] = "git@github.com/a/b"; },
       "repository.name must be a host and path such as github.com/acme/shop, without user info "
       "or scheme"},
      {"name with a scheme before a blank branch",
       [](json& d) {
         // Both the name and the branch are wrong here; the repository name is answered first.
         d["repository"]["name"] = "https://github.com/a/b";
         d["branch"] = "   ";
       },
       "repository.name must be a host and path such as github.com/acme/shop, without user info "
       "or scheme"},
      {"blank branch", [](json& d) { d["branch"] = "   "; }, "branch is required"},
      {"wide branch of 255", [&](json& d) { d["branch"] = wide255; }, ""},
      {"branch of 256", [&](json& d) { d["branch"] = long255 + "b"; },
       "branch must be at most 255 characters"},
      {"NUL in the branch", [](json& d) { d["branch"] = std::string("ma\0in", 5); },
       "branch must not contain NUL characters"},
      {"blank default branch before a long commit",
       [](json& d) {
         // An empty default branch is a fault, while null, as a later case shows, means that none
         // was given. The 65-character commit must not be the one reported.
         d["repository"]["defaultBranch"] = "";
         d["commitSha"] = std::string(65, 'c');
       },
       "repository.defaultBranch is required"},
      {"null default branch", [](json& d) { d["repository"]["defaultBranch"] = nullptr; }, ""},
      {"commit of 65", [](json& d) { d["commitSha"] = std::string(65, 'c'); },
       "commitSha must be at most 64 characters"},
      {"scanner version of 51", [](json& d) { d["scannerVersion"] = std::string(51, 'v'); },
       "scannerVersion must be at most 50 characters"},
      {"negative keys searched before files scanned",
       [](json& d) {
         // Two negative counts at once: keysSearched is reported ahead of truncatedCount.
         d["keysSearched"] = -1;
         d["truncatedCount"] = -1;
       },
       "keysSearched must be 0 or more"},
      {"negative files scanned", [](json& d) { d["filesScanned"] = -1; },
       "filesScanned must be 0 or more"},
      {"ftp template", [](json& d) { d["repository"]["browseUrlTemplate"] = "ftp://h/{path}"; },
       "repository.browseUrlTemplate must be an http or https URL"},
      {"template with a user",
       [](json& d) { d["repository"]["browseUrlTemplate"] = "https://me@h.example/{path}"; },
       "repository.browseUrlTemplate must not contain a user name or password"},
      {"template without a path",
       [](json& d) { d["repository"]["browseUrlTemplate"] = "https://h.example/blob/{commit}"; },
       "repository.browseUrlTemplate must contain {path}"},
      {"blank template", [](json& d) { d["repository"]["browseUrlTemplate"] = " \t "; }, ""},
      {"template with placeholders",
       [](json& d) {
         // Of the three placeholders only {path} is mandatory, as the case without it shows.
         d["repository"]["browseUrlTemplate"] =
             "https://github.com/acme/shop/blob/{commit}/{path}#L{line}";
       },
       ""},
      {"empty key", on_ref([](json& r) { r["key"] = ""; }),
       "reference key must be 1 to 100 characters"},
      {"key of 101", on_ref([](json& r) { r["key"] = std::string(101, 'k'); }),
       "reference key must be 1 to 100 characters"},
      {"key of one space", on_ref([](json& r) { r["key"] = " "; }), ""},
      {"NUL in the key", on_ref([](json& r) { r["key"] = std::string("a\0", 2); }),
       "reference key must not contain NUL characters"},
      {"NUL in the alias", on_ref([](json& r) { r["alias"] = std::string("a\0", 2); }),
       "reference alias must not contain NUL characters"},
      {"project of 101", on_ref([](json& r) { r["project"] = std::string(101, 'p'); }),
       "reference project must be at most 100 characters"},
      {"NUL in the project", on_ref([](json& r) { r["project"] = std::string("p\0", 2); }),
       "reference project must not contain NUL characters"},
      {"NUL in a context text before line 0", on_ref([](json& r) {
         // Every context text is examined, not just the first, and this happens before the line
         // number is checked.
         r["context"] = json::array(
             {{{"line", 1}, {"text", "ok"}}, {{"line", 2}, {"text", std::string("x\0", 2)}}});
         r["line"] = 0;
       }),
       "reference context text must not contain NUL characters"},
      {"line 0 before a bad path", on_ref([](json& r) {
         // The line is checked before the path.
         r["line"] = 0;
         r["path"] = "/abs";
       }),
       "reference line must be 1 or more"},
      {"dot-dot path", on_ref([](json& r) { r["path"] = "src/../x"; }),
       "reference path must be relative to the repository root"},
      {"backslash dot-dot path", on_ref([](json& r) { r["path"] = "a\\..\\b"; }),
       "reference path must be relative to the repository root"},
      {"absolute path", on_ref([](json& r) { r["path"] = "/src/x"; }),
       "reference path must be relative to the repository root"},
      {"empty path before a bad kind", on_ref([](json& r) {
         // The path is checked before the kind.
         r["path"] = "";
         r["kind"] = "nope";
       }),
       "reference path must be relative to the repository root"},
      {"NUL in the path", on_ref([](json& r) { r["path"] = std::string("a\0b", 3); }),
       "reference path must be relative to the repository root"},
      {"dotted names that are no parent", on_ref([](json& r) { r["path"] = "src/..x"; }), ""},
      {"leading dot and backslashes", on_ref([](json& r) { r["path"] = "./x\\src\\y"; }), ""},
      {"kind in capitals", on_ref([](json& r) { r["kind"] = "SDK_CALL"; }),
       "reference kind must be one of sdk_call, literal, alias"},
      {"a fault of the second reference after a whole first one",
       [](json& d) { d["references"][1]["line"] = 0; }, "reference line must be 1 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case, so that one case's change does not carry over into the next.
    auto body = document({ref("first"), ref("second")});
    c.change(body);
    const auto reply = post(body);
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 201u) << reply.body;
    } else {
      expect_error(reply, 400, "invalid_input", c.message);
    }
  }
  // Only the accepted documents stored anything.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM code_ref_repositories WHERE team_id = {}",
                              quoted(team_))),
            "1");
}

TEST_F(CodeRefsUploadTest, TheReferenceCapComesBeforeAnyReferenceIsLookedAt) {
  // Exactly at the cap, and all six are identical. The count of 6 at the end shows that duplicates
  // are stored separately and not merged.
  std::vector<json> refs(kMaxRefs, ref("k"));
  EXPECT_EQ(post(document(refs)).status, 201u);
  refs.push_back(ref("k", "/absolute", 0));
  expect_error(post(document(refs)), 400, "invalid_input",
               fmt::format("an upload may have at most {} references", kMaxRefs));
  // The refused upload has not disturbed the scan stored before it.
  EXPECT_EQ(in_team("count(*)"), std::to_string(kMaxRefs));
}

TEST_F(CodeRefsUploadTest, AnUploadToATeamThatDoesNotExistIsNotFoundAndStoresNothing) {
  // Well formed, so it passes the check that answers "invalid team_id" and fails only when the
  // team is looked up.
  const std::string missing = "00000000-0000-0000-0000-000000000000";
  expect_error(post_raw(document({ref("k")}).dump(), {}, std::nullopt, missing), 404, "not_found",
               "Record not found for id " + missing);
  EXPECT_EQ(value("SELECT count(*) FROM code_ref_repositories WHERE team_id = '" + missing + "'"),
            "0");
}

TEST_F(CodeRefsUploadTest, ContextKeepsNearbyLinesOnceEachCutTo200Characters) {
  std::string wide;
  // 750 bytes in all. The expected cut is 200 characters, or 600 bytes, so a cut by bytes would
  // give a different text.
  for (int i = 0; i < 250; ++i) wide += "\xe2\x82\xac";  // 250 three-byte characters
  std::string wide200;
  for (int i = 0; i < 200; ++i) wide200 += "\xe2\x82\xac";
  auto near = ref("k", "a.ts", 10);
  near["context"] = json::array({{{"line", 6}, {"text", "four before"}},
                                 {{"line", 7}, {"text", "three before"}},
                                 {{"line", 10}, {"text", wide}},
                                 {{"line", 10}, {"text", "again"}},
                                 {{"line", 13}, {"text", "three after"}},
                                 {{"line", 14}, {"text", "four after"}}});
  auto far = ref("k", "b.ts", 10);
  // Nine lines away, so nothing is left, and the column becomes NULL and not an empty array.
  far["context"] = json::array({{{"line", 1}, {"text", "far"}}});
  auto none = ref("k", "c.ts", 10);
  none["context"] = nullptr;
  ASSERT_EQ(post(document({near, far, none})).status, 201u);
  const json expected = json::array({{{"line", 7}, {"text", "three before"}},
                                     {{"line", 10}, {"text", wide200}},
                                     {{"line", 13}, {"text", "three after"}}});
  // Parsed before comparing, so the spacing and member order of the database's text form have no
  // influence.
  EXPECT_EQ(json::parse(in_team("c.context::text", "AND c.path = 'a.ts'")), expected);
  // These are b.ts, whose context was filtered away, and c.ts, which sent null.
  EXPECT_EQ(in_team("count(*)", "AND c.context IS NULL"), "2");
}

TEST_F(CodeRefsUploadTest, PinnedSettingsAreKeptWhileTheUploadTimeMoves) {
  auto first = document({ref("k")});
  first["repository"]["defaultBranch"] = "main";
  first["repository"]["browseUrlTemplate"] = "https://h.example/{path}";
  ASSERT_EQ(post(first).status, 201u);
  // Moves the last upload a day back. Without this, the time of the first upload would already
  // satisfy the one-hour check below, and a time that stood still would go unnoticed.
  app_->execute(
      fmt::format("UPDATE code_ref_repositories SET settings_pinned = TRUE, "
                  "last_upload_at = NOW() - interval '1 day' WHERE team_id = {}",
                  quoted(team_)));
  auto second = document({ref("k")}, "develop");
  second["repository"]["defaultBranch"] = "develop";
  second["repository"]["browseUrlTemplate"] = "https://other.example/{path}";
  // Pinning does not refuse the upload or its differing settings; it is stored and the settings
  // are passed over.
  ASSERT_EQ(post(second).status, 201u);
  EXPECT_EQ(repository_column("default_branch"), "main");
  EXPECT_EQ(repository_column("browse_url_template"), "https://h.example/{path}");
  EXPECT_EQ(repository_column("last_upload_at > NOW() - interval '1 hour'"), "true");

  // Unpinned again: an upload without a template keeps it, one with a template replaces it.
  app_->execute(
      fmt::format("UPDATE code_ref_repositories SET settings_pinned = FALSE WHERE team_id = {}",
                  quoted(team_)));
  ASSERT_EQ(post(document({ref("k")})).status, 201u);
  EXPECT_EQ(repository_column("browse_url_template"), "https://h.example/{path}");
  // The same document that was ignored while pinned now changes both the default branch and the
  // template.
  ASSERT_EQ(post(second).status, 201u);
  EXPECT_EQ(repository_column("default_branch"), "develop");
  EXPECT_EQ(repository_column("browse_url_template"), "https://other.example/{path}");
}

TEST_F(CodeRefsUploadTest, TheUploaderIsRecordedAsUserOrSystemClient) {
  const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
  // The client gets only the scope code_refs:write, which must be enough for the upload further
  // down.
  const auto created = app_->request(
      "POST", fmt::format("/api/v1/teams/{}/system-clients", team_.to_string()), *admin_,
      json{{"name", "scanner-" + team_.to_string()},
           {"expiresAt", expires},
           {"scopes", {"code_refs:write"}}});
  ASSERT_EQ(created.status, 201u) << created.body;
  const auto scanner = created.json().value("token", "");
  // The team id is part of the name, so the lookup finds this test's client alone.
  const auto client_id = value(fmt::format(
      "SELECT id::text FROM system_clients WHERE name = 'scanner-{}'", team_.to_string()));
  const auto admin_id = value("SELECT id::text FROM users WHERE username = 'admin'");
  // Shows both columns as one text with '-' for NULL, so a single comparison covers the one that
  // is set and the one that must be empty. It reads one row, which holds because both uploads go
  // to main.
  const auto uploaders = [&] {
    return value(fmt::format(
        "SELECT coalesce(uploaded_by_user_id::text, '-') || ' ' || "
        "coalesce(uploaded_by_system_client_id::text, '-') FROM code_ref_branches b JOIN "
        "code_ref_repositories r ON r.id = b.repository_id WHERE r.team_id = {}",
        quoted(team_)));
  };

  ASSERT_EQ(post(document({ref("k")})).status, 201u);
  EXPECT_EQ(uploaders(), admin_id + " -");
  const auto by_client = post(document({ref("k")}), {}, scanner);
  ASSERT_EQ(by_client.status, 201u) << by_client.body;
  // The second upload reuses the branch row, so the user from the first must be cleared as the
  // client is written.
  EXPECT_EQ(uploaders(), "- " + client_id);
}

}  // namespace
}  // namespace quorvel::testing::code_refs_upload_test
