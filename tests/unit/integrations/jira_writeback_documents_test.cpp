// The bodies write-back posts to Jira: the comment as a document (API 3) and as escaped wiki
// markup (API 2), the remote link with its global id, and the remote-link title with its cut at
// 255 characters; and the job payloads the capture writes and the sender reads back.
#include "logic/integrations/jira_writeback/jira_writeback_documents.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_jobs.hpp"

namespace quorvel::logic::jira_writeback_documents_test {
namespace {

using nlohmann::json;

// Written in mixed case on purpose. The expected URLs, ids and keys below hold it in lower case,
// so they also check that the id is written in one spelling whatever it was parsed from.
const Uuid kFlag = Uuid::parse("0A1B2C3D-4E5F-4a6b-8c7d-9E0F1A2B3C4D").value();

// The body as Jira receives it: compact, keys as the builder ordered them, UTF-8 unescaped.
std::string sent(const json& body) { return body.dump(); }

// Appends whole copies, so a multi-byte character stays intact: repeat("é", 3) is three characters
// but six bytes.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// --- comment bodies ------------------------------------------------------------------------------

TEST(JiraCommentBody, ApiThreeGivesOneParagraphPerLineWithKeysInByteOrder) {
  // An empty line and a line that would be a heading in wiki markup, to show that the first is
  // kept and the second is not interpreted.
  const std::vector<std::string> lines = {"Deployed", "", "h1. Title"};
  // Compares the serialised text rather than JSON values, because comparing values would not
  // notice a change in the order of the keys. The empty line still gets its own paragraph with an
  // empty text node.
  EXPECT_EQ(sent(build_comment_body(lines, /*uses_api_v2=*/false)),
            R"({"body":{"content":[)"
            R"({"content":[{"text":"Deployed","type":"text"}],"type":"paragraph"},)"
            R"({"content":[{"text":"","type":"text"}],"type":"paragraph"},)"
            R"({"content":[{"text":"h1. Title","type":"text"}],"type":"paragraph"}],)"
            R"("type":"doc","version":1}})");
}

TEST(JiraCommentBody, ApiTwoJoinsTheEscapedLinesWithLineFeeds) {
  const std::vector<std::string> lines = {"Deployed", "", "h1. Title"};
  // Three lines give two line feeds, and the empty line in the middle shows as two in a row. The
  // heading's full stop is escaped per line, before the joining, since a block start counts at the
  // beginning of each line.
  EXPECT_EQ(build_comment_body(lines, /*uses_api_v2=*/true),
            json({{"body", "Deployed\n\nh1&#46; Title"}}));
  // No line feed after the last line, and one line alone has none at all.
  EXPECT_EQ(build_comment_body({"only_one"}, true), json({{"body", "only\\_one"}}));
}

TEST(JiraCommentBody, MarkupAndTextOutsideAsciiAreLeftAsTheyAreInTheDocument) {
  const std::vector<std::string> lines = {"Rolled back in prod_eu [#42] by Zoë 🚀", "a\\b"};
  const json body = build_comment_body(lines, false);
  // In a document the text node is plain text, so underscores, brackets and backslashes must
  // arrive unescaped. Escaping them here would show the escapes to the reader.
  EXPECT_EQ(body["body"]["content"][0]["content"][0]["text"], lines[0]);
  EXPECT_EQ(body["body"]["content"][1]["content"][0]["text"], lines[1]);
  // The wiki escape works on ASCII markup alone and must pass the bytes of multi-byte characters
  // through unchanged.
  EXPECT_EQ(build_comment_body({"Zoë 🚀 café"}, true), json({{"body", "Zoë 🚀 café"}}));
}

// Without lines the body still has its usual shape: an empty content array or an empty string, not
// null and not a missing member.
TEST(JiraCommentBody, NoLinesGiveAnEmptyDocumentAndAnEmptyText) {
  EXPECT_EQ(sent(build_comment_body({}, false)),
            R"({"body":{"content":[],"type":"doc","version":1}})");
  EXPECT_EQ(sent(build_comment_body({}, true)), R"({"body":""})");
}

TEST(JiraWikiEscape, EachLineRendersAsTheTextItIs) {
  struct Case {
    std::string name;
    std::string line;
    std::string escaped;
  };
  // Markup characters get a backslash in front, but a backslash itself becomes "&#92;", because
  // two in a row mean a line break in wiki markup. That entity holds a "#", itself an escaped
  // character, so the output must not be escaped a second time: "\*" gives "&#92;\*". A line that
  // starts with h1 to h6 or bq and a full stop has that third character turned into "&#46;", so
  // "h2. a. b." loses just its first full stop. Lines under three bytes cannot be block starts,
  // and full stops elsewhere stay.
  const std::vector<Case> cases = {
      {"exclamation mark", "a!b", "a\\!b"},
      {"hash", "a#b", "a\\#b"},
      {"asterisk", "a*b", "a\\*b"},
      {"plus", "a+b", "a\\+b"},
      {"hyphen", "a-b", "a\\-b"},
      {"question mark", "a?b", "a\\?b"},
      {"opening bracket", "a[b", "a\\[b"},
      {"closing bracket", "a]b", "a\\]b"},
      {"caret", "a^b", "a\\^b"},
      {"underscore", "a_b", "a\\_b"},
      {"opening brace", "a{b", "a\\{b"},
      {"vertical bar", "a|b", "a\\|b"},
      {"closing brace", "a}b", "a\\}b"},
      {"tilde", "a~b", "a\\~b"},
      {"every markup character in a row", "!#*+-?[]^_{|}~",
       "\\!\\#\\*\\+\\-\\?\\[\\]\\^\\_\\{\\|\\}\\~"},
      {"a link cannot be forged", "[click|https://x.test]", "\\[click\\|https://x.test\\]"},
      {"backslash", "a\\b", "a&#92;b"},
      {"two backslashes", "\\\\", "&#92;&#92;"},
      {"backslash before a markup character", "\\*", "&#92;\\*"},
      {"other punctuation stays", "a & b < c (d): e, f; g' \"h\" @i $j %k =l /m",
       "a & b < c (d): e, f; g' \"h\" @i $j %k =l /m"},
      {"tab and spaces stay", "a\t b", "a\t b"},
      {"full stop in a number and at the end", "Version 1.5 is out.", "Version 1.5 is out."},
      {"heading", "h1. Title", "h1&#46; Title"},
      {"every heading level", "h6.x", "h6&#46;x"},
      {"quote", "bq. quoted", "bq&#46; quoted"},
      {"only the third character of a block line", "h2. a. b.", "h2&#46; a. b."},
      {"a block start alone", "h2.", "h2&#46;"},
      {"no seventh heading level", "h7. Title", "h7. Title"},
      {"block starts are case-sensitive", "H1. Title", "H1. Title"},
      {"a heading needs its full stop", "h1", "h1"},
      {"a block start later in the line", "see h1. here", "see h1. here"},
      {"a line shorter than three bytes", "h.", "h."},
      {"empty line", "", ""},
      {"letters outside ASCII stay", "Zoë – 🚀 ünd", "Zoë – 🚀 ünd"},
      {"markup around text outside ASCII", "é_é", "é\\_é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_wiki_line(c.line), c.escaped);
  }
}

// --- remote links -------------------------------------------------------------------------------

TEST(JiraRemoteLink, BodyNamesTheApplicationTheGlobalIdAndTheFlagPage) {
  // The base address has no trailing slash; the builder adds "/features/" and the id.
  const std::string url = flag_page_url("https://ui.example.test", kFlag);
  EXPECT_EQ(url, "https://ui.example.test/features/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  // Depends on the flag alone, not on its key or stages. Jira uses the global id to recognise a
  // link it already has on the issue, so posting again updates that link instead of adding a
  // second one.
  EXPECT_EQ(remote_link_global_id(kFlag), "quorvel:feature:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(sent(build_remote_link_body(kFlag, "Quorvel: checkout · prod DEPLOYED", url)),
            R"({"application":{"name":"Quorvel","type":"io.quorvel"},)"
            R"("globalId":"quorvel:feature:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
            R"("object":{"title":"Quorvel: checkout · prod DEPLOYED",)"
            R"("url":"https://ui.example.test/features/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}})");
}

TEST(JiraRemoteLink, TitleListsTheStagesAndIsCutAt255Characters) {
  // Nine characters long, and part of the title's length: a key of 246 characters fills the 255
  // exactly.
  const std::string prefix = "Quorvel: ";
  struct Case {
    std::string name;
    std::string key;
    std::vector<JiraLinkStage> stages;
    std::string title;
  };
  // Keys that make the title exactly as long as named, in characters.
  const std::string key_255 = repeat("k", 255 - prefix.size());
  // One character over the limit, which is the shortest title that must be cut.
  const std::string key_256 = repeat("k", 256 - prefix.size());
  // Two bytes per character: 255 characters are 501 bytes, and the cut must not split one.
  const std::string wide_255 = repeat("é", 255 - prefix.size());
  // Makes a title of 309 characters, of which 254 stay: the prefix and 245 letters. That is 499
  // bytes before the ellipsis, so a cut counted in bytes would end elsewhere.
  const std::string wide_300 = repeat("é", 300);
  // A cut that lands right after a four-byte character.
  const std::string emoji_key = repeat("k", 244) + "🚀🚀🚀";
  // A title over 255 characters keeps its first 254 and ends in "…", so the result is exactly 255
  // long. The emoji key gives 9 + 244 + 3 = 256, so one of its three rockets remains. In the last
  // case the prefix, 200 letters, the separator of three and 40 letters make 252 characters; " D"
  // brings that to 254, and the ellipsis replaces the rest, including the whole second stage.
  const std::vector<Case> cases = {
      {"no stages", "checkout", {}, "Quorvel: checkout"},
      {"stages in the given order",
       "checkout",
       {{"production", "DEPLOYED"}, {"staging", "NOT_DEPLOYED"}},
       "Quorvel: checkout · production DEPLOYED · staging NOT_DEPLOYED"},
      {"an empty key", "", {}, "Quorvel: "},
      {"exactly 255 characters are kept", key_255, {}, prefix + key_255},
      {"256 characters keep 254 and the ellipsis",
       key_256,
       {},
       prefix + repeat("k", 254 - prefix.size()) + "…"},
      {"255 characters of two bytes each are kept", wide_255, {}, prefix + wide_255},
      {"two-byte characters are cut between characters",
       wide_300,
       {},
       prefix + repeat("é", 254 - prefix.size()) + "…"},
      {"a four-byte character before the cut stays whole",
       emoji_key,
       {},
       prefix + repeat("k", 244) + "🚀" + "…"},
      {"stages count towards the length",
       repeat("k", 200),
       {{repeat("e", 40), "DEPLOYED"}, {"staging", "NOT_DEPLOYED"}},
       prefix + repeat("k", 200) + " · " + repeat("e", 40) + " D…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = remote_link_title(c.key, c.stages);
    EXPECT_EQ(title, c.title);
    // Fails if a cut falls inside a multi-byte character, whichever case is running.
    EXPECT_TRUE(text::is_valid_utf8(title));
    // Counts characters, not bytes: the kept title of two-byte letters is 501 bytes long and still
    // within the limit.
    EXPECT_LE(text::char_count(title), kJiraRemoteLinkTitleMaxChars);
  }
}

// --- job payloads -------------------------------------------------------------------------------

TEST(JiraWritebackPayload, WrittenPayloadsReadBack) {
  // Both checks are needed: the exact text pins the form that queued jobs are stored in, and
  // reading it back shows that writer and reader agree on it.
  const JiraCommentPayload comment{.lines = {"Quorvel: checkout", "Deployed to prod by Ann"}};
  EXPECT_EQ(sent(to_json(comment)), R"({"lines":["Quorvel: checkout","Deployed to prod by Ann"]})");
  EXPECT_EQ(read_comment_payload(to_json(comment)), comment);

  const JiraUnlinkPayload unlink{.feature_id = kFlag};
  // The member is called featureId in the JSON although the field is feature_id; a reader looking
  // for the field's name would find nothing.
  EXPECT_EQ(sent(to_json(unlink)), R"({"featureId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})");
  EXPECT_EQ(read_unlink_payload(to_json(unlink)), unlink);

  // An empty object: this job's payload carries no data of its own.
  EXPECT_EQ(sent(remote_link_payload()), "{}");
}

TEST(JiraWritebackPayload, CommentLinesAreTheStringsOfTheArray) {
  struct Case {
    std::string name;
    json payload;
    // Empty when the payload as a whole must be rejected.
    std::optional<std::vector<std::string>> lines;
  };
  // Values that are not strings are skipped without an error, so a mixed array still gives its
  // strings in order. An empty string counts as a line and stays. If no string is left the payload
  // is rejected, which makes an empty array and an array of numbers end the same way as a missing
  // member.
  const std::vector<Case> cases = {
      {"strings in order", json::parse(R"({"lines":["a","","b"]})"),
       std::vector<std::string>{"a", "", "b"}},
      {"other values left out", json::parse(R"({"lines":[1,"a",{"x":"y"},null,"b",["c"]]})"),
       std::vector<std::string>{"a", "b"}},
      {"only numbers and objects", json::parse(R"({"lines":[1,2.5,{"x":"y"}]})"), std::nullopt},
      {"an empty array", json::parse(R"({"lines":[]})"), std::nullopt},
      {"lines is a string", json::parse(R"({"lines":"a"})"), std::nullopt},
      {"no lines", json::parse(R"({"body":["a"]})"), std::nullopt},
      {"not an object", json::parse(R"(["a"])"), std::nullopt},
      {"null", json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_comment_payload(c.payload);
    // ASSERT rather than EXPECT, because it leaves the test on a mismatch. The comparison below
    // would otherwise dereference an empty optional when a payload is read that should have been
    // rejected.
    ASSERT_EQ(read.has_value(), c.lines.has_value());
    if (read) {
      EXPECT_EQ(read->lines, *c.lines);
    }
  }
}

TEST(JiraWritebackPayload, AnUnlinkNeedsAFeatureIdThatReadsAsAUuid) {
  struct Case {
    std::string name;
    json payload;
    std::optional<Uuid> feature_id;
  };
  // The upper-case id must equal kFlag, since ids are compared as parsed values and not as text.
  // The array holds a valid id but has no member to find it under, so it is rejected.
  const std::vector<Case> cases = {
      {"hyphenated", json({{"featureId", kFlag.to_string()}}), kFlag},
      {"upper case", json({{"featureId", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}}), kFlag},
      {"not a UUID", json({{"featureId", "checkout"}}), std::nullopt},
      {"empty", json({{"featureId", ""}}), std::nullopt},
      {"a number", json({{"featureId", 7}}), std::nullopt},
      {"another member", json({{"feature_id", kFlag.to_string()}}), std::nullopt},
      {"not an object", json::array({kFlag.to_string()}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_unlink_payload(c.payload);
    ASSERT_EQ(read.has_value(), c.feature_id.has_value());
    if (read) {
      EXPECT_EQ(read->feature_id, *c.feature_id);
    }
  }
}

// Three different ids are used so that swapping any two of them changes a key and fails the test.
TEST(JiraWritebackPayload, DedupeKeysNameTheActivityTheIntegrationAndTheIssue) {
  const Uuid activity = Uuid::parse("11111111-2222-4333-8444-555555555555").value();
  const Uuid integration = Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE").value();
  // The ids come out in lower case, although the integration's was parsed from upper case, while
  // the issue key keeps its spelling: "Proj-7" stays as it is.
  EXPECT_EQ(activity_comment_dedupe_key(activity, integration, "Proj-7"),
            "activity:11111111-2222-4333-8444-555555555555:"
            "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee:Proj-7");
  // The integration comes first in this call and the activity last, unlike in the other two
  // functions. All are of type Uuid, so the compiler does not notice arguments in the wrong order.
  EXPECT_EQ(activity_remote_link_dedupe_key(integration, "Proj-7", kFlag, activity),
            "link:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee:Proj-7:"
            "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:activity:11111111-2222-4333-8444-555555555555");
  // Names neither an issue nor a flag, so one activity gives one unlink key per integration.
  EXPECT_EQ(activity_unlink_dedupe_key(activity, integration),
            "unlink:11111111-2222-4333-8444-555555555555:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
}

}  // namespace
}  // namespace quorvel::logic::jira_writeback_documents_test
