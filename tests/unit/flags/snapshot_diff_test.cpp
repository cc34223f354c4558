// The differences between two JSON documents that a version's change summary lists, and the
// reading back of a stored list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "logic/targeting/snapshot_diff.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::snapshot_diff_test {
namespace {

using json::Json;

// Entries written out with every value's JSON text, so that a test also sees the number form
// (1 against 1.0) and an absent value against a JSON null.
std::string show(const std::vector<FeatureVersionDiffEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    // Each entry becomes one line ending in a newline, so an empty list gives an empty string.
    // That is how the tables below say "no difference".
    out += entry.path + " " + entry.change_type + " " +
           (entry.before ? entry.before->dump() : "<absent>") + " -> " +
           (entry.after ? entry.after->dump() : "<absent>") + "\n";
  }
  return out;
}

// Starts the tree walk with an empty path: members then appear without a leading dot, and a
// difference at the root itself is listed as "$".
std::vector<FeatureVersionDiffEntry> diff(const Json& before, const Json& after) {
  std::vector<FeatureVersionDiffEntry> out;
  diff_json_snapshots("", before, after, out);
  return out;
}

// The walk over documents read from the two texts.
std::vector<FeatureVersionDiffEntry> diff_texts(std::string before, std::string after) {
  const auto before_document = json::TextDocument::read(std::move(before));
  const auto after_document = json::TextDocument::read(std::move(after));
  std::vector<FeatureVersionDiffEntry> out;
  // The results must not be dereferenced when a read failed. The failure is recorded explicitly
  // because the empty list returned here would otherwise pass every case that expects no
  // difference. ADD_FAILURE is used since the ASSERT macros need a function returning void.
  if (!before_document || !after_document) {
    ADD_FAILURE() << "a text was not read";
    return out;
  }
  // In this overload each side is a document plus a node inside it; here both nodes are the roots.
  diff_json_snapshots("", *before_document, json::TextDocument::root(), *after_document,
                      json::TextDocument::root(), out);
  return out;
}

// One row of the tables: two JSON texts and the lines that their comparison must give.
struct DiffCase {
  const char* name;
  const char* before;
  const char* after;
  const char* expected;  // as show() writes it
};

// Objects are compared key by key in byte order and arrays position by position, going down into a
// nested value before the next key. Where the kinds differ, or one side is missing, the whole
// value becomes a single entry.
TEST(SnapshotDiffTest, ListsEveryDifferenceAtItsPathInWalkOrder) {
  // Arrays are not aligned by content. For [1,2] against [1,3,4], index 0 is equal, index 1
  // changes from 2 to 3 and index 2 has no partner, so 4 is added. Taking the first of three
  // elements away therefore lists a change at indexes 0 and 1 and a removal at index 2.
  const DiffCase cases[] = {
      {"equal documents", R"({"a":[1,{"b":null}],"c":"x"})", R"({"a":[1,{"b":null}],"c":"x"})",
       ""},
      {"empty objects", "{}", "{}", ""},
      {"empty arrays", "[]", "[]", ""},
      {"integer against float", R"({"a":1})", R"({"a":1.0})", "a changed 1 -> 1.0\n"},
      {"equal floats", R"({"a":0.5})", R"({"a":0.5})", ""},
      {"removed member", R"({"a":1})", "{}", "a removed 1 -> <absent>\n"},
      {"added object is one entry", "{}", R"({"b":{"c":true}})",
       "b added <absent> -> {\"c\":true}\n"},
      {"array grows", R"({"s":[1,2]})", R"({"s":[1,3,4]})",
       "s[1] changed 2 -> 3\ns[2] added <absent> -> 4\n"},
      {"array shrinks by position", R"({"s":[0,1]})", R"({"s":[1]})",
       "s[0] changed 0 -> 1\ns[1] removed 1 -> <absent>\n"},
      {"keys in byte order", R"({"b":1,"a":1,"B":1})", R"({"b":2,"a":2,"B":2})",
       "B changed 1 -> 2\na changed 1 -> 2\nb changed 1 -> 2\n"},
      {"root kinds differ", "null", "{}", "$ changed null -> {}\n"},
      {"root scalars differ", "true", "false", "$ changed true -> false\n"},
      {"root arrays", "[1]", "[1,2]", "[1] added <absent> -> 2\n"},
      {"nested paths", R"({"criteria":[{"ruleGroups":[{},{"v":1}]}]})",
       R"({"criteria":[{"ruleGroups":[{},{"v":2}]}]})",
       "criteria[0].ruleGroups[1].v changed 1 -> 2\n"},
      {"nested entries before later keys", R"({"a":{"x":1,"y":1},"b":1})",
       R"({"a":{"x":2,"z":1},"b":2})",
       "a.x changed 1 -> 2\na.y removed 1 -> <absent>\na.z added <absent> -> 1\nb changed 1 -> "
       "2\n"},
      {"array against object", R"({"a":[]})", R"({"a":{}})", "a changed [] -> {}\n"},
      {"value to null", R"({"a":"x"})", R"({"a":null})", "a changed \"x\" -> null\n"},
      {"null member removed", R"({"a":null})", "{}", "a removed null -> <absent>\n"},
      {"string against number", R"({"a":"1"})", R"({"a":1})", "a changed \"1\" -> 1\n"},
      {"negative against large unsigned", R"({"a":-1})", R"({"a":18446744073709551615})",
       "a changed -1 -> 18446744073709551615\n"},
      {"element removed from the front", R"({"g":[{"id":1},{"id":2},{"id":3}]})",
       R"({"g":[{"id":2},{"id":3}]})",
       "g[0].id changed 1 -> 2\ng[1].id changed 2 -> 3\ng[2] removed {\"id\":3} -> <absent>\n"},
  };
  for (const auto& c : cases) {
    // Both overloads must give the same text for the same row, which ties the tree walk and the
    // document walk together.
    EXPECT_EQ(show(diff(Json::parse(c.before), Json::parse(c.after))), c.expected) << c.name;
    EXPECT_EQ(show(diff_texts(c.before, c.after)), c.expected) << c.name << " (documents)";
  }
}

// These pairs are spelled differently in the source text, which the document walk could mistake
// for a difference in value: white space, key order, escapes and number notation.
TEST(SnapshotDiffTest, DocumentsDifferWhereTheirTreesDiffer) {
  // Numbers compare by value within one kind: 1.50 equals 1.5, and -0 equals 0. An integer still
  // differs from a float, so 1 against 1.00 is a change, listed as 1 -> 1.0 because the output
  // shows the value and not its source spelling.
  const DiffCase cases[] = {
      {"white space only", R"({"a": [1, {"b": null}]})", R"({"a":[1,{"b":null}]})", ""},
      {"keys ordered by length against byte order", R"({"b": 1, "aa": {"x": 1, "yy": 2}})",
       R"({"aa": {"yy": 3, "x": 1}, "b": 1, "c": 0})",
       "aa.yy changed 2 -> 3\nc added <absent> -> 0\n"},
      {"negative zero is zero", R"({"a": -0})", R"({"a": 0})", ""},
      {"one double written twice", R"({"w": 1.50})", R"({"w": 1.5})", ""},
      {"an integer against its double", R"({"w": 1})", R"({"w": 1.00})", "w changed 1 -> 1.0\n"},
      {"one text escaped and plain", R"(["\u0041\/"])", R"(["A/"])", ""},
      {"escaped keys meet plain ones", R"({"\u0041": 1, "\n": 2})", R"({"A": 1, "\n": 3})",
       "\n changed 2 -> 3\n"},
      {"a value of another kind", R"({"a": {"b": 1}})", R"({"a": [1]})",
       "a changed {\"b\":1} -> [1]\n"},
      {"a string against an object", R"({"a": "x"})", R"({"a": {}})", "a changed \"x\" -> {}\n"},
      {"root texts that differ but read alike", "[1.0]", "[1.00]", ""},
      {"root scalars", "1", "2", "$ changed 1 -> 2\n"},
  };
  for (const auto& c : cases) {
    // The tree result is checked against the written text first and then serves as the reference
    // for the document result, so a failure shows which of the two walks went wrong.
    const std::string trees = show(diff(Json::parse(c.before), Json::parse(c.after)));
    EXPECT_EQ(trees, c.expected) << c.name;
    EXPECT_EQ(show(diff_texts(c.before, c.after)), trees) << c.name;
  }

  // Two members of one document, as a request's payload holds its images, below a path.
  const auto payload = json::TextDocument::read(
      R"({"after": {"stages": [{"status": "DEPLOYED"}], "k": 1},
          "before": {"stages": [{"status": "NOT_DEPLOYED"}], "k": 1}})");
  // The lines below dereference the document, so the test has to stop here if it was not read.
  ASSERT_TRUE(payload.has_value());
  const auto root = json::TextDocument::root();
  std::vector<FeatureVersionDiffEntry> out;
  // Both sides name the same document with different nodes. The equal member "k" yields no entry,
  // and the given path "snapshot" is joined to the member names with a dot.
  diff_json_snapshots("snapshot", *payload, *payload->find(root, "before"), *payload,
                      *payload->find(root, "after"), out);
  EXPECT_EQ(show(out), "snapshot.stages[0].status changed \"NOT_DEPLOYED\" -> \"DEPLOYED\"\n");
}

TEST(SnapshotDiffTest, IntegersBuiltInEitherFormCompareByValue) {
  // Code builds small integers signed, the parser keeps them unsigned: no difference.
  EXPECT_TRUE(diff(Json{{"a", 5}}, Json::parse(R"({"a":5})")).empty());
  // A negative number is checked too, built in code on one side and parsed on the other.
  EXPECT_TRUE(diff(Json{{"a", -5}}, Json::parse(R"({"a":-5})")).empty());
  // Here 5 is signed and 5u + 1 is an unsigned 6: comparing by value must still report a real
  // difference between the two forms.
  EXPECT_EQ(show(diff(Json{{"a", 5}}, Json{{"a", 5u + 1}})), "a changed 5 -> 6\n");
}

TEST(SnapshotDiffTest, AppendsBelowTheGivenPath) {
  // The list starts with an entry so that clearing or overwriting it would show. That entry has
  // neither value, hence <absent> on both sides.
  std::vector<FeatureVersionDiffEntry> out{{.path = "earlier", .change_type = "changed"}};
  diff_json_snapshots("feature", Json::parse(R"({"a":1})"), Json::parse(R"({"a":2})"), out);
  // An index follows the given path directly, without a dot.
  diff_json_snapshots("stages", Json::parse("[1]"), Json::parse("[]"), out);
  // With a path given, a difference at the top is listed under that path and not as "$".
  diff_json_snapshots("key", Json("x"), Json("y"), out);
  EXPECT_EQ(show(out),
            "earlier changed <absent> -> <absent>\n"
            "feature.a changed 1 -> 2\n"
            "stages[0] removed 1 -> <absent>\n"
            "key changed \"x\" -> \"y\"\n");
}

// An item may be an object or an array of four in the order path, change type, before, after.
// Objects may also spell the type changeType, unknown keys such as "extra" are skipped, and the
// change type is kept as written, "renamed" included.
TEST(SnapshotDiffTest, ReadsStoredListsInBothForms) {
  auto read = read_diff_entries(Json::parse(R"([
      {"path":"a","change_type":"changed","before":1,"after":1.0},
      {"path":"b","change_type":"added","before":null,"after":{"c":true},"extra":5},
      {"change_type":"removed","path":"c","before":[1]},
      ["d","renamed",null,"x"],
      {"path":"e","change_type":"changed","before":null,"after":null},
      {"path":"f","changeType":"added","after":2}
  ])"));
  ASSERT_TRUE(read) << read.error();
  // A stored null reads back as absent, as the items "b", "d" and "e" show. The walk itself does
  // tell a null from a missing value, so that distinction is lost once a list has been stored and
  // read again.
  EXPECT_EQ(show(*read),
            "a changed 1 -> 1.0\n"
            "b added <absent> -> {\"c\":true}\n"
            "c removed [1] -> <absent>\n"
            "d renamed <absent> -> \"x\"\n"
            "e changed <absent> -> <absent>\n"
            "f added <absent> -> 2\n");
  EXPECT_TRUE(read_diff_entries(Json::array()).value().empty());
}

// One bad item refuses the list, even when a good one stands before it; no partial result is
// returned.
TEST(SnapshotDiffTest, RefusesMalformedListsWhole) {
  // The two spellings of the change type count as one field, so giving both is a duplicate even
  // with equal values. An array item must have exactly four elements, and too few and too many are
  // worded differently: length 3 names the expected 4, length 5 asks for fewer.
  const struct {
    const char* stored;
    const char* message;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: unit value, expected a sequence"},
      {R"([{"path":"a"}])", "missing field `change_type`"},
      {R"([{"change_type":"added"}])", "missing field `path`"},
      {R"([{"path":"a","change_type":"added"},{"change_type":"added"}])", "missing field `path`"},
      {R"([{"path":5,"change_type":"added"}])", "invalid type: integer `5`, expected a string"},
      {R"([{"path":"a","change_type":null}])", "invalid type: unit value, expected a string"},
      {R"([{"path":"a","changeType":1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"path":"a","change_type":"added","changeType":"added"}])",
       "duplicate field `change_type`"},
      // Type failures of present keys come before a missing key.
      {R"([{"change_type":false}])", "invalid type: boolean `false`, expected a string"},
      {"[5]", "invalid type: integer `5`, expected struct FeatureVersionDiffEntry"},
      {R"(["a"])", "invalid type: string \"a\", expected struct FeatureVersionDiffEntry"},
      {R"([["a","added",null]])",
       "invalid length 3, expected struct FeatureVersionDiffEntry with 4 elements"},
      {"[[]]", "invalid length 0, expected struct FeatureVersionDiffEntry with 4 elements"},
      {R"([["a","added",null,1,2]])", "invalid length 5, expected fewer elements in array"},
      {R"([[1,"added",null,1]])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_diff_entries(Json::parse(c.stored));
    // The error may only be read once the result is known to hold one, so the test stops here
    // otherwise.
    ASSERT_FALSE(read) << c.stored;
    EXPECT_EQ(read.error(), c.message) << c.stored;
  }
}

}  // namespace
}  // namespace quorvel::logic::snapshot_diff_test
