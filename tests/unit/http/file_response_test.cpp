/*
 * Tests how a file on disk becomes an HTTP response, first through the pure helpers for content
 * types, dates, ranges and entity tags, then through file_response on real files in a temporary
 * tree. The request's conditional headers are weighed against the file's ETag and modification
 * time, which may end in a 304; otherwise a Range header selects the bytes to send. Small
 * selections travel in the response body, large ones as a path, offset and length to stream. Files
 * that cannot be served come back as error codes, not as responses.
 */
#include "http/file_response.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "unit/temp_tree.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::http::file_response_test {
namespace {

using quorvel::testing::TempTree;

// The path is only a placeholder: file_response gets the file to serve as a separate argument.
Request request(std::string method,
                std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = "/file";
  r.path = "/file";
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// The marker lets a missing header be compared as plain text and keeps it distinct from one that
// is present but empty.
std::string header(const Response& response, std::string_view name) {
  return std::string(response.headers.get(name).value_or("<absent>"));
}

TEST(ContentTypeTest, ByExtension) {
  // The extension is matched without regard to case and taken from the last path component: the
  // dot in "dir.d/plain" does not count, nor does the leading dot of ".profile". Whatever is
  // unknown falls back to application/octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.JS", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"photo.jpeg", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"module.wasm", "application/wasm"},
      {"archive.bin", "application/octet-stream"},
      {"no_extension", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"dir.d/plain", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(HttpDateTest, FormatsAndReadsImfFixdate) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date(format_http_date(1700000000)), 1700000000);

  // Only the fixed-length GMT form is read. The two older HTTP date forms are refused, as are
  // other zone names and impossible values such as 31 February or hour 25.
  for (std::string_view bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                               "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 2024 08:49:37 GMT",
                               "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
  }
}

struct RangeCase {
  std::string_view header;
  std::uint64_t size;
  RangeDecision expected;
};

// A decision has three outcomes: a range to send, no value when the header is to be ignored and
// the whole file sent, or an error when the header is valid but selects no byte. In file_response
// these become 206, 200 and 416.
TEST(DecideRangeTest, SingleRangesAgainstTheFileSize) {
  const auto range = [](std::uint64_t offset, std::uint64_t length) -> RangeDecision {
    return ByteRange{offset, length};
  };
  const RangeDecision unsatisfiable = std::unexpected(RangeUnsatisfiable{});
  const RangeDecision ignored = std::nullopt;
  // Positions are inclusive and the results are offset and length. For 100 bytes, "bytes=-5"
  // starts at 100 - 5 = 95, and "bytes=90-200" ends at 99, giving 99 - 90 + 1 = 10 bytes. A number
  // too large for 64 bits makes the header ignored instead of wrapping around.
  const RangeCase cases[] = {
      {"bytes=0-9", 100, range(0, 10)},
      {"bytes=-5", 100, range(95, 5)},
      {"bytes=10-", 100, range(10, 90)},
      {"bytes=99-99", 100, range(99, 1)},
      {"bytes=90-200", 100, range(90, 10)},  // the end is clamped to the file
      {"bytes=-500", 100, range(0, 100)},    // a suffix longer than the file is all of it
      {"BYTES = 0-0", 100, range(0, 1)},
      {"bytes=100-", 100, unsatisfiable},
      {"bytes=150-160", 100, unsatisfiable},
      {"bytes=-0", 100, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=-5", 0, unsatisfiable},
      {"bytes=5-2", 100, ignored},  // last before first: the header is invalid
      {"bytes=0-1,5-6", 100, ignored},
      {"items=0-5", 100, ignored},
      {"bytes=abc", 100, ignored},
      {"bytes=", 100, ignored},
      {"bytes=-", 100, ignored},
      {"bytes=+1-2", 100, ignored},
      {"bytes=99999999999999999999999-", 100, ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_range(c.header, c.size), c.expected) << c.header;
}

// Weak comparison disregards a W/ prefix, but the quoted tag must match in full, quotes included.
// A lone * matches any tag, and an empty header matches none.
TEST(IfNoneMatchTest, WeakComparisonOverAList) {
  EXPECT_TRUE(if_none_match_matches("\"abc\"", "\"abc\""));
  EXPECT_TRUE(if_none_match_matches("W/\"abc\"", "\"abc\""));
  EXPECT_TRUE(if_none_match_matches("\"x\", \"abc\"", "\"abc\""));
  EXPECT_TRUE(if_none_match_matches(" * ", "\"abc\""));
  EXPECT_FALSE(if_none_match_matches("\"abcd\"", "\"abc\""));
  EXPECT_FALSE(if_none_match_matches("abc", "\"abc\""));
  EXPECT_FALSE(if_none_match_matches("", "\"abc\""));
}

// GoogleTest builds a new fixture for each test, so every test has its own tree and may rewrite or
// add files without affecting the others.
class FileResponseTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = tree_.write("site/app.js", kContent).string(); }

  Response get(std::initializer_list<std::pair<std::string, std::string>> headers = {},
               std::string method = "GET") {
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty
    // Response handed back, which lets the test go on without reading a missing value.
    auto response = file_response(request(std::move(method), headers), file_);
    EXPECT_TRUE(response.has_value());
    return response.value_or(Response{});
  }

  // No byte occurs twice, so a returned body reveals its offset: 'f' is byte 15, where "bytes=-5"
  // must begin.
  static constexpr std::string_view kContent = "0123456789abcdefghij";  // 20 bytes
  TempTree tree_;
  std::string file_;
};

TEST_F(FileResponseTest, WholeFileWithValidators) {
  const auto response = get();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, kContent);
  EXPECT_FALSE(response.file.has_value());
  EXPECT_EQ(header(response, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
  // Starting with a quote instead of W/ makes this a strong tag, which If-Range needs in order to
  // match.
  EXPECT_TRUE(header(response, "ETag").starts_with("\""));
  EXPECT_TRUE(header(response, "ETag").ends_with("\""));

  // The modification time is whatever the file system recorded, so the expected value is read back
  // from there. HTTP dates carry whole seconds, hence tv_sec alone.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(header(response, "Last-Modified"), format_http_date(st.st_mtim.tv_sec));
  EXPECT_FALSE(response.headers.contains("Cache-Control"));
}

TEST_F(FileResponseTest, ConditionalRequests) {
  const auto first = get();
  const std::string etag = header(first, "ETag");
  const std::string last_modified = header(first, "Last-Modified");

  const auto same_tag = get({{"If-None-Match", etag}});
  EXPECT_EQ(same_tag.status, 304u);
  EXPECT_TRUE(same_tag.body.empty());
  EXPECT_EQ(header(same_tag, "ETag"), etag);

  EXPECT_EQ(get({{"If-None-Match", "\"other\", W/" + etag}}).status, 304u);
  EXPECT_EQ(get({{"If-None-Match", "\"other\""}}).status, 200u);
  // A date equal to the file's own counts as unmodified; an earlier one does not, and an
  // unreadable one is ignored.
  EXPECT_EQ(get({{"If-Modified-Since", last_modified}}).status, 304u);
  EXPECT_EQ(get({{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200u);
  EXPECT_EQ(get({{"If-Modified-Since", "not a date"}}).status, 200u);
  // A tag that differs decides, whatever the date says.
  EXPECT_EQ(get({{"If-None-Match", "\"other\""}, {"If-Modified-Since", last_modified}}).status,
            200u);
  EXPECT_EQ(get({{"If-None-Match", etag}}, "HEAD").status, 304u);
}

TEST_F(FileResponseTest, EtagChangesWhenTheFileChanges) {
  const std::string before = header(get(), "ETag");
  // The new text has 29 bytes against 20, so the versions differ in size even if both writes get
  // the same time stamp.
  tree_.write("site/app.js", "changed content, other length");
  const auto after = get({{"If-None-Match", before}});
  EXPECT_EQ(after.status, 200u);
  EXPECT_NE(header(after, "ETag"), before);
}

TEST_F(FileResponseTest, Ranges) {
  struct Case {
    std::string range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // Content-Range names the first and last byte, then the full size. A 416 has no range to name
  // and gives just the size, while an ignored header yields the whole file without Content-Range.
  const Case cases[] = {
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
      {"bytes=-5", 206, "fghij", "bytes 15-19/20"},
      {"bytes=10-", 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      {"bytes=0-1,4-5", 200, std::string(kContent), "<absent>"},
      {"pages=1-2", 200, std::string(kContent), "<absent>"},
  };
  for (const auto& c : cases) {
    const auto response = get({{"Range", c.range}});
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
    EXPECT_EQ(header(response, "Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(FileResponseTest, RangeOnlyForGetAndOnlyWhileIfRangeHolds) {
  EXPECT_EQ(get({{"Range", "bytes=0-9"}}, "HEAD").status, 200u);

  const auto full = get();
  const auto etag = header(full, "ETag");
  EXPECT_EQ(get({{"Range", "bytes=0-9"}, {"If-Range", etag}}).status, 206u);
  EXPECT_EQ(get({{"Range", "bytes=0-9"}, {"If-Range", header(full, "Last-Modified")}}).status,
            206u);
  // A validator that no longer holds yields the whole file, so a client cannot join a piece of the
  // new version to an old copy.
  const auto stale = get({{"Range", "bytes=0-9"}, {"If-Range", "\"stale\""}});
  EXPECT_EQ(stale.status, 200u);
  EXPECT_EQ(stale.body, kContent);
  // If-Range needs a strong match.
  EXPECT_EQ(get({{"Range", "bytes=0-9"}, {"If-Range", "W/" + etag}}).status, 200u);
}

TEST_F(FileResponseTest, LargeFilesAreStreamedFromDisk) {
  // Just above the limit for inline bodies, so the response describes where the bytes are instead
  // of holding them.
  const std::string big(kInlineFileLimit + 1000, 'x');
  const auto path = tree_.write("site/big.bin", big).string();

  auto whole = file_response(request("GET"), path);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200u);
  EXPECT_TRUE(whole->body.empty());
  ASSERT_TRUE(whole->file.has_value());
  EXPECT_EQ(whole->file->path, path);
  EXPECT_EQ(whole->file->offset, 0u);
  EXPECT_EQ(whole->file->length, big.size());

  // The size of the selection decides, not that of the file: what remains is kInlineFileLimit +
  // 900 bytes, still over the limit, so this range is streamed too.
  auto tail = file_response(request("GET", {{"Range", "bytes=100-"}}), path);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->status, 206u);
  ASSERT_TRUE(tail->file.has_value());
  EXPECT_EQ(tail->file->offset, 100u);
  EXPECT_EQ(tail->file->length, big.size() - 100);

  // A small range of a large file travels in the body.
  auto head = file_response(request("GET", {{"Range", "bytes=0-3"}}), path);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->body, "xxxx");
  EXPECT_FALSE(head->file.has_value());
}

TEST_F(FileResponseTest, WhatIsNotARegularFileFails) {
  const auto missing = file_response(request("GET"), tree_.path("site/missing.js").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // SetUp has created this directory by writing site/app.js. POSIX lets a directory be opened for
  // reading, so a successful open alone does not prove there is a file to serve.
  const auto dir = file_response(request("GET"), tree_.path("site").string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), std::errc::is_a_directory);

  // Opening a FIFO for reading would wait for a writer; it must fail at once instead.
  const auto fifo = tree_.path("site/pipe");
  // Mode 0600 lets the owner read the pipe, so the expected error comes from its type and not from
  // its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = file_response(request("GET"), fifo.string());
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace quorvel::http::file_response_test
