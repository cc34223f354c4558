// The two readers of an upload document: the direct one may take a document only where the
// strict one takes it with the same records, and every other document gets the strict one's
// answer, fault messages included.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rest/insight/code_refs/upload_body.hpp"

namespace quorvel::testing::code_refs_upload_reader_test {
namespace {

using rest::decode_upload_request;
using rest::read_upload_directly;
using rest::read_upload_strictly;

constexpr std::string_view kFull = R"({
  "repository": {"name": "github.com/acme/shop", "defaultBranch": "main",
                 "browseUrlTemplate": "https://example.com/{path}"},
  "branch": "main", "commitSha": "abc", "scannerVersion": "2.4.1",
  "filesScanned": 40, "keysSearched": 2, "truncatedCount": 1,
  "references": [
    {"key": "checkout", "path": "src/a.ts", "line": 7, "kind": "sdk_call", "alias": "CO",
     "project": "web", "isTest": true,
     "context": [{"line": 6, "text": "a"}, {"text": "b", "line": 8}]},
    {"kind": "literal", "line": 1, "path": "b.ts", "key": "ghost"}
  ]
})";

// Every document the direct reader takes, and what the strict one reads from it.
void expect_taken_alike(std::string_view document) {
  SCOPED_TRACE(std::string(document));
  const auto direct = read_upload_directly(document);
  const auto strict = read_upload_strictly(document);
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(strict.has_value()) << strict.error();
  EXPECT_EQ(*direct, *strict);
}

TEST(CodeRefsUploadReader, TakesWellFormedUploadsAsTheStrictReaderDoes) {
  expect_taken_alike(kFull);
  const std::vector<std::string_view> documents = {
      // Only what is required, members in another order, no reference.
      R"({"references":[],"scannerVersion":"1","commitSha":"c","branch":"b","repository":{"name":"r"}})",
      // Null for every member that may be null; an empty context stays apart from none.
      R"({"repository":{"name":"r","defaultBranch":null,"browseUrlTemplate":null},"branch":"b",
         "commitSha":"c","scannerVersion":"1","references":[
           {"key":"k","path":"p","line":1,"kind":"alias","alias":null,"project":null,"context":null},
           {"key":"k","path":"p","line":2,"kind":"alias","context":[]}]})",
      // Escapes, non-ASCII text, a NUL the rules name later, blank texts, integer bounds.
      " \r\n\t{\"repository\":{\"name\":\"\\u00e9\\ud83d\\ude00\xc3\xa9\"},\"branch\":\"\","
      "\"commitSha\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"scannerVersion\":\"\\u0000\","
      "\"filesScanned\":2147483647,\"keysSearched\":-2147483648,\"truncatedCount\":-0,"
      "\"references\":[{\"key\":\"k\",\"path\":\"p\",\"line\":0,\"kind\":\"x\",\"isTest\":false,"
      "\"context\":[{\"line\":-5,\"text\":\"\"}]}]} \n",
      // A byte order mark, which the parser skips.
      "\xef\xbb\xbf{\"repository\":{\"name\":\"r\"},\"branch\":\"b\",\"commitSha\":\"c\","
      "\"scannerVersion\":\"1\",\"references\":[]}",
  };
  for (const auto document : documents) expect_taken_alike(document);
}

// Documents the strict reader takes in its own way, or refuses: the direct one leaves each to
// it, so that the answer is the strict one's.
TEST(CodeRefsUploadReader, LeavesEveryOtherDocumentToTheStrictReader) {
  const std::string head =
      R"({"repository":{"name":"r"},"branch":"b","commitSha":"c","scannerVersion":"1",)";
  const std::string reference = R"("key":"k","path":"p","line":1,"kind":"sdk_call")";
  const std::vector<std::string> documents = {
      head + R"("references":[],"extra":{"a":1}})",                   // unknown member
      head + R"("references":[{)" + reference + R"(,"colour":1}]})",  // unknown, in a record
      head + R"("references":[],"branch":"again"})",                  // repeated member
      head + R"("references":[{)" + reference + R"(,"line":2}]})",    // repeated, in a record
      head + R"("references":[["k","p",1,"sdk_call"]]})",             // a record as a list
      R"({"repository":["r"],"branch":"b","commitSha":"c","scannerVersion":"1","references":[]})",
      head + R"("references":[{)" + reference + R"(,"isTest":null}]})",  // null not taken
      head + R"("references":[],"filesScanned":null})",
      R"({"repository":{"name":null},"branch":"b","commitSha":"c","scannerVersion":"1",)"
      R"("references":[]})",
      head + R"("references":null})",
      head + R"("references":[null]})",
      head + R"("references":[],"filesScanned":5.0})",         // not a whole number
      head + R"("references":[],"filesScanned":2147483648})",  // out of 32 bits
      head + R"("references":[],"keysSearched":-2147483649})",
      head + R"("references":[{"key":"k","path":"p","line":1e0,"kind":"sdk_call"}]})",
      head + R"("references":[],"branch":5})",  // wrong type
      head + R"("references":[{)" + reference + R"(,"isTest":"yes"}]})",
      head + R"("references":[{)" + reference + R"(,"context":[{"line":1}]}]})",  // missing
      // Each value kind where the record holds another: nulls, texts, numbers, lists and
      // records in members and list places that take none of them.
      head + R"("references":[{)" + reference + R"(,"context":[{"line":1,"text":null}]}]})",
      head + R"("references":[{)" + reference + R"(,"context":[{"line":null,"text":"t"}]}]})",
      head + R"("references":[{)" + reference + R"(,"context":[null]}]})",
      head + R"("references":[{)" + reference + R"(,"context":["t"]}]})",
      head + R"("references":[{)" + reference + R"(,"context":"t"}]})",
      head + R"("references":[{)" + reference + R"(,"context":{}}]})",
      head + R"("references":[{)" + reference + R"(,"alias":5}]})",
      head + R"("references":[{)" + reference + R"(,"project":{}}]})",
      head + R"("references":[{)" + reference + R"(,"isTest":1}]})",
      head + R"("references":[{"key":"k","path":"p","line":"1","kind":"sdk_call"}]})",
      head + R"("references":[{"key":null,"path":"p","line":1,"kind":"sdk_call"}]})",
      head + R"("references":[{)" + reference + R"(,"context":[{"line":4294967296,"text":"t"}]}]})",
      head + R"("references":[{"key":"k","path":"p","line":2147483648,"kind":"sdk_call"}]})",
      head + R"("references":{}})",
      head + R"("references":["k"]})",
      head + R"("references":[[]]})",
      head + R"("references":[],"truncatedCount":true})",
      head + R"("references":[],"keysSearched":"2"})",
      R"({"repository":null,"branch":"b","commitSha":"c","scannerVersion":"1","references":[]})",
      R"({"repository":"r","branch":"b","commitSha":"c","scannerVersion":"1","references":[]})",
      R"({"repository":{"name":"r","defaultBranch":7},"branch":"b","commitSha":"c",)"
      R"("scannerVersion":"1","references":[]})",
      R"({"repository":{"name":"r","browseUrlTemplate":{}},"branch":"b","commitSha":"c",)"
      R"("scannerVersion":"1","references":[]})",
      R"({"repository":{"name":"r"},"branch":null,"commitSha":"c","scannerVersion":"1",)"
      R"("references":[]})",
      // (The head already holds a branch, so a wrong type there is met as a repeat.)
      R"({"repository":{"name":"r"},"branch":"b","commitSha":5,"scannerVersion":"1",)"
      R"("references":[]})",
      // Records as lists of their values, which the strict reader reads.
      R"([{"name":"r"},"b","c","1",0,0,0,[]])",
      R"({"repository":["r",null,null],"branch":"b","commitSha":"c","scannerVersion":"1",)"
      R"("references":[]})",
      head + R"("references":[{)" + reference + R"(,"context":[[1,"t"]]}]})",
      head + R"("references":[{"key":"k","path":"p","kind":"sdk_call"}]})",
      R"({"branch":"b","commitSha":"c","scannerVersion":"1","references":[]})",
      R"({"repository":{},"branch":"b","commitSha":"c","scannerVersion":"1","references":[]})",
      head + R"("references":[]})" + " x",  // a fault of the text
      head + R"("references":[],})",
      head + R"("references":[]})" + "{}",
      head + "\"references\":[{\"key\":\"\xff\",\"path\":\"p\",\"line\":1,\"kind\":\"k\"}]}",
      R"([])",
      R"("upload")",
      "",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    EXPECT_FALSE(read_upload_directly(document).has_value());
    EXPECT_EQ(decode_upload_request(document), read_upload_strictly(document));
  }
}

// Documents a byte away from a good one, in their thousands: wherever the direct reader takes
// one, the strict reader takes it with the same records.
TEST(CodeRefsUploadReader, NeverTakesWhatTheStrictReaderReadsOtherwise) {
  const std::string good(kFull);
  constexpr std::string_view kBytes = "{}[]\":,0123456789-.eE+ntfalsru\\ \x01\x80\xc3";
  std::mt19937 random(20261220);
  int taken = 0;
  for (int round = 0; round < 5'000; ++round) {
    std::string document = good;
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      const auto at = random() % document.size();
      const char byte = kBytes[random() % kBytes.size()];
      switch (random() % 3) {
        case 0:
          document[at] = byte;
          break;
        case 1:
          document.insert(document.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          document.erase(at, 1);
      }
    }
    const auto direct = read_upload_directly(document);
    if (!direct) continue;
    ++taken;
    const auto strict = read_upload_strictly(document);
    ASSERT_TRUE(strict.has_value()) << document << "\n" << strict.error();
    ASSERT_EQ(*direct, *strict) << document;
  }
  // Edits inside texts and numbers keep many documents good, so both paths were walked.
  EXPECT_GT(taken, 250) << taken;
}

}  // namespace
}  // namespace quorvel::testing::code_refs_upload_reader_test
