#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/message.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::http::http_message_test {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryLine) {
  Headers headers;
  headers.add("Vary", "Accept");
  headers.add("X-Other", "1");
  headers.add("vary", "Cookie");

  EXPECT_EQ(headers.get("VARY"), "Accept");
  EXPECT_EQ(headers.get_all("vary"), (std::vector<std::string_view>{"Accept", "Cookie"}));

  headers.set("VaRy", "Origin");
  EXPECT_EQ(headers.get_all("vary"), (std::vector<std::string_view>{"Origin"}));
  // The replaced field keeps its place in the order.
  EXPECT_EQ(headers.fields().front().second, "Origin");
  EXPECT_EQ(headers.fields().size(), 2u);

  headers.remove("x-other");
  EXPECT_FALSE(headers.contains("X-Other"));
  EXPECT_FALSE(headers.get("Content-Type").has_value());
}

// What an answer's head would carry of `headers`.
std::string sent(const Headers& headers) {
  std::string out;
  headers.append_sendable_to(out);
  return out;
}

// The fields are kept in the form a head carries them: changing one in the middle (a longer or
// a shorter value, or removing it) must leave every other field, its place and its text whole.
TEST(Headers, ChangesInTheMiddleKeepEveryOtherFieldAndTheHeadText) {
  Headers headers;
  headers.add("Content-Type", "application/json");
  headers.add("X-Middle", "1");
  headers.add("Vary", "Origin");
  headers.add("x-middle", "2");
  headers.add("X-Last", "end");

  headers.set("X-MIDDLE", "a value longer than the one before it");
  EXPECT_EQ(sent(headers),
            "Content-Type: application/json\r\n"
            "X-Middle: a value longer than the one before it\r\n"
            "Vary: Origin\r\n"
            "X-Last: end\r\n");
  EXPECT_EQ(headers.get("x-last"), "end");
  EXPECT_EQ(headers.get("vary"), "Origin");

  headers.set("Vary", "");
  headers.set("Content-Type", "text/plain");
  headers.remove("X-Middle");
  headers.add("X-After", "tail");
  EXPECT_EQ(sent(headers),
            "Content-Type: text/plain\r\n"
            "Vary: \r\n"
            "X-Last: end\r\n"
            "X-After: tail\r\n");
  ASSERT_EQ(headers.fields().size(), 4u);
  EXPECT_EQ(headers.fields()[1], Headers::Field("Vary", ""));
  EXPECT_EQ(headers.fields().back(), Headers::Field("X-After", "tail"));
  EXPECT_FALSE(headers.contains("X-Middle"));

  headers.clear();
  EXPECT_TRUE(headers.fields().empty());
  EXPECT_EQ(sent(headers), "");
  EXPECT_FALSE(headers.get("X-Last").has_value());
}

// Names and values are copied in pieces whose shape depends on their length: every length up to
// past two words arrives whole, next to its neighbours.
TEST(Headers, NamesAndValuesOfEveryLengthArriveWhole) {
  std::string expected;
  Headers headers;
  for (std::size_t size = 1; size <= 40; ++size) {
    std::string name(size, 'N');
    std::string value;
    for (std::size_t i = 0; i < size - 1; ++i) value += static_cast<char>('a' + i % 26);
    name.back() = static_cast<char>('a' + size % 26);
    headers.add(name, value);
    headers.add_received(name + "-r", value);
    expected += name + ": " + value + "\r\n" + name + "-r: " + value + "\r\n";
    EXPECT_EQ(headers.get(name), value) << size;
  }
  EXPECT_EQ(sent(headers), expected);
}

// Names compare without case eight bytes at a time: only ASCII letters fold, so bytes that
// differ by the case bit but are not letters, or are not ASCII, never compare equal.
TEST(Headers, NamesFoldOnlyAsciiLetters) {
  struct Row {
    std::string stored;
    std::string asked;
    bool same;
  };
  const std::vector<Row> rows = {
      {"Access-Control-Allow-Origin", "ACCESS-CONTROL-ALLOW-ORIGIN", true},
      {"Access-Control-Allow-Origin", "access-control-allow-origim", false},
      {"Authorization", "aUTHORIZATION", true},
      {"X-Header-@@@@", "X-Header-````", false},  // 0x40 and 0x60
      {"X-Header-[[[[", "X-Header-{{{{", false},  // 0x5B and 0x7B
      {"X-Header-ZZZZ", "x-header-zzzz", true},
      {"X-Header-\xC1\xC1\xC1", "X-Header-\xE1\xE1\xE1", false},
      {"X-Header-\r---", "X-Header--\r--", false},
      {"Accept", "Expect", false},
      {"Etag", "ETAG", true},
      {"abcdefgh", "ABCDEFGH", true},
      {"abcdefgh", "ABCDEFGI", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored + " / " + row.asked);
    Headers headers;
    headers.add("Other", "o");
    headers.add(row.stored, "v");
    headers.add_received(row.stored, "received");
    EXPECT_EQ(headers.get(row.asked).has_value(), row.same);
    EXPECT_EQ(headers.get_all(row.asked).size(), row.same ? 2u : 0u);
  }
}

// A field that could split an answer, or that is the server's own framing, is kept for
// reading but never written; replacing its value judges it again. Received fields are judged
// when written.
TEST(Headers, FieldsThatMustNotGoOutAreReadableButNeverWritten) {
  Headers headers;
  headers.add("X-Split", "a\r\nInjected: yes");
  headers.add("X-Kept", "a value; with \t tabs");
  headers.add("CONTENT-LENGTH", "999");
  headers.add("Transfer-Encoding", "chunked");
  headers.add("Connection", "close");
  headers.add("Bad Name", "x");
  headers.add("X-Nul", std::string_view("a\0b", 3));
  headers.add_received("X-Received", "fine");
  headers.add_received("X-Received-Split", "a\nb");
  EXPECT_EQ(headers.get("x-split"), "a\r\nInjected: yes");
  EXPECT_EQ(headers.get("content-length"), "999");
  EXPECT_EQ(sent(headers), "X-Kept: a value; with \t tabs\r\nX-Received: fine\r\n");

  headers.set("X-Split", "now safe");
  headers.set("X-Kept", "now\rbroken");
  EXPECT_EQ(sent(headers), "X-Split: now safe\r\nX-Received: fine\r\n");
  headers.remove("Content-Length");
  headers.remove("Transfer-Encoding");
  headers.remove("Connection");
  headers.remove("Bad Name");
  headers.remove("X-Nul");
  headers.remove("X-Kept");
  headers.remove("X-Received-Split");
  EXPECT_EQ(sent(headers), "X-Split: now safe\r\nX-Received: fine\r\n");
}

// Fields laid out once (the CORS layer's) go at the end in their order and read as if added one
// by one; so do fields copied from the very same headers.
TEST(Headers, AppendedFieldsReadAsIfAddedOneByOne) {
  Headers fixed;
  fixed.add("Access-Control-Allow-Credentials", "true");
  fixed.add("Vary", "Origin");

  Headers headers;
  headers.add("Content-Type", "application/json");
  headers.append(fixed);
  headers.append(Headers());
  EXPECT_EQ(sent(headers),
            "Content-Type: application/json\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Vary: Origin\r\n");
  EXPECT_EQ(headers.get("vary"), "Origin");
  headers.set("Vary", "Origin, Accept");
  EXPECT_EQ(fixed.get("Vary"), "Origin");  // the laid-out fields stay as they were

  headers.append(headers);
  EXPECT_EQ(headers.fields().size(), 6u);
  EXPECT_EQ(headers.get_all("vary"),
            (std::vector<std::string_view>{"Origin, Accept", "Origin, Accept"}));

  // A value read from the same fields, which adding may move.
  Headers own;
  own.add("X-Source", std::string(600, 'v'));
  for (int i = 0; i < 4; ++i) own.add("X-Copy", *own.get("X-Source"));
  own.set("X-Source", *own.get("X-Copy"));
  for (const auto& [name, value] : own.fields()) EXPECT_EQ(value, std::string(600, 'v')) << name;
}

TEST(Response, JsonAnswersAreCompactAndNeverThrowOnBrokenText) {
  auto response = Response::json(201, nlohmann::ordered_json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body, R"({"b":1,"a":"x"})");

  auto broken = Response::json(200, nlohmann::json{{"name", std::string("\xff\xfe")}});
  EXPECT_EQ(broken.body, "{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");

  auto text = Response::text(400, "nope");
  EXPECT_EQ(text.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Response::text(200, "x", "application/json").headers.get("content-type"),
            "application/json");
  EXPECT_EQ(sent(Response::text(200, "x", "text/csv").headers), "Content-Type: text/csv\r\n");
  EXPECT_TRUE(Response::empty(404).headers.fields().empty());
}

}  // namespace
}  // namespace quorvel::http::http_message_test
