// JSON text read into a document and written out again against the tree the same text parses
// into: the bytes must be those of the tree's dump, for texts as PostgreSQL writes them (keys
// ordered by length, ", " and ": ") and for the values where the two could part. Texts the
// tree's parser refuses are refused; the few it takes that a document leaves to it still give
// the tree's value when stored.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json_document.hpp"
#include "core/json_text.hpp"

namespace quorvel::json::json_document_test {
namespace {

// Goes through Writer instead of the library's own dump, so a document can be held against both.
// That Writer agrees with the dump value by value is tested in json_text_test.cpp.
std::string tree_dump(const nlohmann::json& tree) {
  std::string out;
  Writer(out).value(tree);
  return out;
}

// The same values in the same forms: a number parsed unsigned is not built signed.
bool same_forms(const nlohmann::json& a, const nlohmann::json& b) {
  // The library's == takes 1, 1u and 1.0 as equal, so the types are compared before anything else.
  // Equal sizes let the object loop below look one way only: once each key of a is found in b, b
  // has no room for an extra one.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto member = a.begin(); member != a.end(); ++member) {
      const auto other = b.find(member.key());
      if (other == b.end() || !same_forms(*member, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_forms(a[i], b[i])) return false;
    }
    return true;
  }
  // Only scalars come this far, with equal types. -0.0 still equals 0.0 here, so a lost sign shows
  // only in the comparison of the written bytes.
  return a == b;
}

// nested(2, "[", "1", "]") gives [[1]]. A depth of 0 gives the inner text alone.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDocumentTest, WritesWhatTheTreeOfTheSameTextDumps) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The tree sorts keys by their decoded bytes, whatever order the text has: the first case must
  // come out as {"a":{"y":{},"zz":[]},"aa":2,"abc":3,"b":1}. An escaped key sorts by the character
  // it stands for, so "\n" comes before "/" and both before "a". The integer cases sit on the
  // edges of 64 bits: 18446744073709551615 stays an unsigned integer, one more turns it into a
  // double.
  const std::vector<Case> cases = {
      {"keys of different lengths, as PostgreSQL orders them",
       R"({"b": 1, "aa": 2, "abc": 3, "a": {"zz": [], "y": {}}})"},
      {"keys of equal length", R"({"ba": 1, "ab": 2, "bb": {"d": 0, "c": 1}, "aa": 3})"},
      {"keys beyond ASCII", "{\"z\": 1, \"\xc3\xbc\": 2, \"\xc3\xa9\": 3, \"\xe2\x82\xac\": 4}"},
      {"escaped keys, ordered as they read",
       R"({"a\"b": 1, "\u00e9": 2, "\n": 3, "a\\b": 4, "\/": 5, "": 6})"},
      {"an escaped key that sorts before plain ones", R"({"b": 1, "\u0001": 2, "a": 3})"},
      {"integers", "[0, 1, -1, 42, 9223372036854775807, -9223372036854775808]"},
      {"a negative zero integer reads as zero", "[-0, 0]"},
      {"the largest unsigned", "18446744073709551615"},
      {"integers beyond 64 bits are doubles",
       "[18446744073709551616, -9223372036854775809, 123456789012345678901234567890]"},
      {"doubles",
       "[1.0, 1.5, -0.0, 0.1, 1e308, 1E5, 1e-5, 2.5e-10, -2.5e21, 1.7976931348623157e308]"},
      {"a subnormal double", "4.9e-324"},
      {"doubles written as PostgreSQL keeps numerics", "[1.50, 100.000, 0.00]"},
      {"literals", "[true, false, null]"},
      {"a lone literal", "null"},
      {"empty containers", R"({"a": [], "o": {}, "n": [[], [{}]], "": {}})"},
      {"an empty object", "{}"},
      {"an empty array", "[]"},
      {"white space everywhere", " \n\t{ \"a\" :\r[ 1 , { } , [ ] ] , \"b\":\"x\" }\n "},
      {"strings with escapes",
       R"(["\"\\\/\b\f\n\r\t", "\u0000", "a\u0000b", "\u001f\u007f", "\u00e9\u20ac", "\ud83d\ude00", "\uD83D\uDE00"])"},
      {"strings beyond ASCII, unescaped", "[\"\xc3\xa9\", \"\xf0\x9f\x98\x80\", \"\x7f\"]"},
      {"a plain string", R"("plain / text")"},
      {"deep arrays", nested(3000, "[", "1", "]")},
      {"deep objects", nested(3000, "{\"a\": ", "{}", "}")},
      {"a snapshot as PostgreSQL writes it",
       R"({"stages": [{"status": "NOT_DEPLOYED", "environmentId": "e-1"}], "feature": {"key": "f", "description": "x", "killSwitchEnabled": false}, "variants": [{"key": "v0", "weight": 25}], "criteria": [], "dependencies": [], "schemaVersion": 1})"},
  };
  for (const auto& c : cases) {
    const auto document = TextDocument::read(c.text);
    ASSERT_TRUE(document.has_value()) << c.name;
    const auto tree = nlohmann::json::parse(c.text);
    std::string written;
    document->write(written, TextDocument::root());
    // Compared with Writer first and with the library's dump next: a mistake shared by the
    // document and Writer would pass the first check and fail the second.
    EXPECT_EQ(written, tree_dump(tree)) << c.name;
    EXPECT_EQ(written, tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << c.name;
    // Bytes cannot tell a signed 1 from an unsigned 1, so the rebuilt tree is compared kind by
    // kind too. In "[-0, 0]" the first element is signed and the second unsigned, though both are
    // written 0.
    EXPECT_TRUE(same_forms(document->tree(TextDocument::root()), tree)) << c.name;
    // Written through the answer writer, separated from what came before.
    std::string answer;
    // The 1 in front makes the writer owe a comma: "{}" has to give [1,{}] and not [1{}].
    Writer(answer).begin_array().integer(1).value(*document, TextDocument::root()).end_array();
    EXPECT_EQ(answer, "[1," + written + "]") << c.name;
  }
}

TEST(JsonDocumentTest, RefusesWhatTheTreeRefuses) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The control character case is split into two literals because a hex escape takes all the hex
  // digits that follow, the "b" included. The NUL case passes its length, since without it the
  // string would end at the NUL and only test an open array.
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"only white space", " \n"},
      {"an open object", "{"},
      {"an open array", "[1,"},
      {"a comma before the end", "[1,]"},
      {"a comma before the end of an object", R"({"a": 1,})"},
      {"a missing colon", R"({"a" 1})"},
      {"a key that is no string", "{1: 2}"},
      {"a missing comma", "[1 2]"},
      {"two values", "1 2"},
      {"something after the value", "[1]x"},
      {"a leading zero", "01"},
      {"a bare point", "1."},
      {"no digit before the point", ".5"},
      {"a lone minus", "-"},
      {"an exponent without digits", "1e"},
      {"a plus sign", "+1"},
      {"a number too large for a double", "1e400"},
      {"a cut literal", "tru"},
      {"a literal in capitals", "Null"},
      {"an open string", R"("abc)"},
      {"a control character in a string", std::string("\"a\x01"
                                                      "b\"")},
      {"a line break in a string", "\"a\nb\""},
      {"a byte that is not UTF-8", "\"\xff\""},
      {"an overlong form", "\"\xc0\xaf\""},
      {"an encoded surrogate", "\"\xed\xa0\x80\""},
      {"a sequence cut short", "\"\xe2\x82\""},
      {"an unknown escape", R"("\x")"},
      {"a short unicode escape", R"("\u12")"},
      {"a high surrogate alone", R"("\ud800")"},
      {"a high surrogate before another escape", R"("\ud800\u0041")"},
      {"a low surrogate alone", R"("\udc00")"},
      {"a NUL byte outside a string", std::string("[1\0]", 4)},
  };
  for (const auto& c : cases) {
    // An empty result also stands for a text left to the tree, so only the throw checked next
    // shows that the text is refused for good.
    EXPECT_FALSE(TextDocument::read(c.text).has_value()) << c.name;
    // The base exception is expected because the kinds differ: syntax faults throw parse_error,
    // while 1e400 throws out_of_range.
    EXPECT_THROW((void)StoredJson::read(c.text), nlohmann::json::exception) << c.name;
  }
}

TEST(JsonDocumentTest, TextsLeftToTheTreeAreStillStored) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a key given twice", R"({"a": 1, "a": 2})"},
      {"a key given twice, once escaped", R"({"A": 1, "\u0041": 2})"},
      {"a number too small for a double", "[1e-400, 1]"},
      {"a byte-order mark", "\xef\xbb\xbf{\"a\": [1]}"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(TextDocument::read(c.text).has_value()) << c.name;
    const auto stored = StoredJson::read(c.text);
    const auto tree = nlohmann::json::parse(c.text);
    EXPECT_EQ(stored.tree(), tree) << c.name;
    std::string written;
    // A document has to exist even though reading the text directly gave none. It must hold the
    // tree's value: copied as it stands, the first text would show "a" twice.
    stored.document().write(written, TextDocument::root());
    EXPECT_EQ(written, tree_dump(tree)) << c.name;
  }
}

TEST(JsonDocumentTest, FindsMembersAndReadsStrings) {
  const auto document = TextDocument::read(
      R"({"snapshot_id": "s-1", "a\u00e9": "\u0041\n", "list": [1, "two", {}], "n": null})");
  ASSERT_TRUE(document.has_value());
  const auto root = TextDocument::root();
  // Counts the members of this object only; the three elements inside "list" are not added.
  EXPECT_EQ(document->size(root), 4u);

  const auto id = document->find(root, "snapshot_id");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(document->is_string(*id));
  EXPECT_EQ(document->string(*id), "s-1");
  // source gives the value as the text spells it, quotes included, where string gives it decoded.
  EXPECT_EQ(document->source(*id), R"("s-1")");

  const auto escaped = document->find(root, "a\xc3\xa9");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(document->key(*escaped), "a\xc3\xa9");
  EXPECT_EQ(document->string(*escaped), "A\n");

  const auto list = document->find(root, "list");
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(document->is_array(*list));
  ASSERT_EQ(document->size(*list), 3u);
  EXPECT_EQ(document->kind(document->child(*list, 0)), TextDocument::Kind::Unsigned);
  EXPECT_EQ(document->string(document->child(*list, 1)), "two");
  EXPECT_TRUE(document->is_object(document->child(*list, 2)));

  // A member that holds null is found and has the kind Null, which keeps it apart from a missing
  // one.
  EXPECT_EQ(document->kind(*document->find(root, "n")), TextDocument::Kind::Null);
  EXPECT_FALSE(document->find(root, "missing").has_value());
  // "snapshot" is only the beginning of a key that is present, so keys must match over their whole
  // length.
  EXPECT_FALSE(document->find(root, "snapshot").has_value());
  // Asking an array, or the string on the next line, for a member gives nothing and does not fail.
  EXPECT_FALSE(document->find(*list, "snapshot_id").has_value());
  EXPECT_FALSE(document->find(*id, "snapshot_id").has_value());
}

TEST(JsonDocumentTest, StoredValuesGiveTheirTreeAndTheirDocument) {
  const std::string text = R"({"b": [1, 2.50], "aa": "\u00e9"})";
  const auto read = StoredJson::read(text);
  const nlohmann::json tree = nlohmann::json::parse(text);
  // The text is kept as given, with its spaces and the 2.50 that the tree holds as 2.5.
  EXPECT_EQ(read.document().text(), text);
  EXPECT_TRUE(same_forms(read.tree(), tree));

  // Made in code: the document is the tree's dump, text that is not UTF-8 replaced as the dump
  // replaces it.
  const StoredJson made(nlohmann::json{{"k", "\xff"}, {"n", 1}});
  // The lone 0xFF becomes EF BF BD, which is U+FFFD in UTF-8.
  EXPECT_EQ(made.document().text(), "{\"k\":\"\xef\xbf\xbd\",\"n\":1}");
  EXPECT_EQ(StoredJson().document().text(), "null");
  EXPECT_TRUE(StoredJson().tree().is_null());

  // Equality goes by value: one side holds the spaced text with "b" first, the other was made from
  // the tree, whose keys are sorted.
  EXPECT_EQ(read, StoredJson(tree));
  EXPECT_FALSE(read == StoredJson(nlohmann::json::object()));

  // Copies share what either builds, and many readers may ask at once.
  const auto shared = StoredJson::read(text);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each thread has its own copy, taken before anyone has asked shared for its tree, so the
    // first requests may meet. tree is captured by reference, which holds because the threads are
    // joined within this test.
    readers.emplace_back([copy = shared, &tree] { EXPECT_EQ(copy.tree(), tree); });
  }
  for (auto& reader : readers) reader.join();
  // The addresses are compared, not the values: a copy must hand out the very same tree object and
  // not an equal one.
  EXPECT_EQ(&shared.tree(), &StoredJson(shared).tree());
}

}  // namespace
}  // namespace quorvel::json::json_document_test
