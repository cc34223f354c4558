/*
 * Turns a file on disk into an HTTP answer. file_response opens the file, takes size, date and tag
 * from one fstat, and lets the conditional headers end the request with 304 before a Range is
 * looked at. What remains is a span of bytes, either read into the body or named for streaming.
 * The date writer and reader are counterparts, so a Last-Modified value sent out can come back in
 * If-Modified-Since and be compared as seconds. The helpers keep no state between calls, and the
 * descriptor lives for one call.
 */
#include "http/file_response.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>

#include "core/text.hpp"

namespace quorvel::http {
namespace {

using text::trim_ows;

// Indexed by tm_wday, where Sunday is 0, so the order is fixed.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Zero-based like tm_mon; parse_http_date adds 1 to an index found here because std::chrono counts
// months from 1.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One row of the lookup table; the extension is written without its dot, as content_type_for cuts
// it.
struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// The types a built browser application and the documentation page consist of.
constexpr ContentType kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
};

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that is no digit, so "12a" leaves end short of the
  // text and is refused; a number above 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The tag without a weak prefix, for weak comparison.
std::string_view opaque_tag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Taken from a single stat result, so that the size, the date and the tag of one answer describe
// the same moment.
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::string etag;
};

FileFacts facts_of(const struct stat& st) {
  // Whole seconds become nanoseconds: 5 s and 7 ns give 5000000007. The unsigned type keeps the
  // arithmetic defined for times before 1970, and the number is used in the tag only.
  const auto mtime_nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // Inode, size and modification time: a file replaced or rewritten gets another tag.
  return FileFacts{
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
      .etag = fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size), mtime_nanos),
  };
}

// Owns an open descriptor and closes it on every way out of the scope. Copying is deleted, since
// two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // A failed open leaves -1 here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Has to run directly after the failed call, before another one overwrites errno. In a return
// statement the value is built before the Descriptor closes.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads `length` bytes from `offset`; a file that shrank meanwhile gives fewer.
std::expected<std::string, std::error_code> read_span(int fd, std::uint64_t offset,
                                                      std::uint64_t length) {
  std::string data(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    // pread may deliver less than asked for, so each round continues at offset + done; it does not
    // move the position of the descriptor.
    const ssize_t n =
        ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // Interrupted by a signal before any byte came: done is unchanged and the same read is
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that an early end of file left unfilled.
  data.resize(done);
  return data;
}

// If-Range holds when it names the current representation exactly: our strong tag, or the
// Last-Modified date we send.
bool if_range_holds(std::string_view header, const FileFacts& facts,
                    const std::string& last_modified) {
  header = trim_ows(header);
  // A weak tag starts with W, not with a quote, so it falls through to the date comparison and
  // fails there. The date is compared as text and must be spelled exactly as it was sent.
  if (header.starts_with('"')) return header == facts.etag;
  return header == last_modified;
}

// If-None-Match decides alone when present; the date counts only without it. The header may be
// repeated, and one matching entry in any of its lines is enough.
bool not_modified(const Request& request, const FileFacts& facts) {
  if (auto tags = request.headers.get_all("If-None-Match"); !tags.empty()) {
    for (auto tag : tags) {
      if (if_none_match_matches(tag, facts.etag)) return true;
    }
    return false;  // If-Modified-Since is ignored when If-None-Match is present
  }
  if (auto since = request.headers.get("If-Modified-Since")) {
    // Both sides are whole seconds, as Last-Modified carries no fraction. A date that cannot be
    // read is passed over, which leads to the full answer.
    if (auto date = parse_http_date(*since)) return facts.modified_seconds <= *date;
  }
  return false;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  // Directories are cut off first, so the dot in "v1.2/readme" is not taken for the start of an
  // extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".html" has no type of its own.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const auto extension = file_name.substr(dot + 1);
  for (const auto& entry : kContentTypes) {
    if (text::iequals_ascii(entry.extension, extension)) return entry.type;
  }
  return "application/octet-stream";
}

std::string format_http_date(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The names come from the fixed tables, so the locale of the process has no say. 0 gives "Thu,
  // 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[tm.tm_wday], tm.tm_mday,
                     kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
  text = trim_ows(text);
  // The length is tested first; the indexing after it relies on all 29 characters being there.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) { return parse_decimal(text.substr(at, n)); };
  const auto day = number(5, 2);
  const auto year = number(12, 4);
  const auto hour = number(17, 2);
  const auto minute = number(20, 2);
  const auto second = number(23, 2);
  int month = -1;
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (kMonthNames[i] == text.substr(8, 3)) month = static_cast<int>(i);
  }
  // Second 60 is let through for a leap second and simply counts on: 23:59:60 gives the same
  // number as 00:00:00 of the next day.
  if (!day || !year || !hour || !minute || !second || month < 0 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(month + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month does not have, such as 31 Feb or day 00, which the digit checks let
  // pass.
  if (!date.ok()) return std::nullopt;
  // Days since 1970 in UTC. For 06 Nov 1994 08:49:37 that is 9075 days, and 9075 * 86400 + 31777 =
  // 784111777.
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + static_cast<std::int64_t>(*hour) * 3600 +
         static_cast<std::int64_t>(*minute) * 60 + static_cast<std::int64_t>(*second);
}

// The outer optional says whether the header counts at all, the inner expected whether the range
// can be served. Syntax is judged before satisfiability, so a malformed header is ignored and
// never becomes unsatisfiable.
RangeDecision decide_range(std::string_view header, std::uint64_t size) {
  header = trim_ows(header);
  const auto equals = header.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  if (!text::iequals_ascii(trim_ows(header.substr(0, equals)), "bytes")) return std::nullopt;
  const auto spec = trim_ows(header.substr(equals + 1));
  // Several ranges would need a multipart answer; the whole file is the allowed alternative.
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = trim_ows(spec.substr(0, dash));
  const auto last_text = trim_ows(spec.substr(dash + 1));

  if (first_text.empty()) {
    // The last n bytes.
    const auto suffix = parse_decimal(last_text);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return std::unexpected(RangeUnsatisfiable{});
    // A suffix longer than the file means the whole file: "-500" gives offset 500 of 1000 bytes,
    // but offset 0 and length 200 of 200 bytes.
    const auto length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }

  const auto first = parse_decimal(first_text);
  if (!first) return std::nullopt;
  // The guard keeps size - 1 from wrapping for an empty file; the check of first against size then
  // refuses every start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = parse_decimal(last_text);
    // An end before the start makes the header malformed, so it is ignored rather than answered
    // with 416.
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, last);
  }
  // Must precede the subtraction: with 1000 bytes, "2000-3000" has last cut to 999, below first.
  // "900-2000" passes and gives offset 900, length 100.
  if (*first >= size) return std::unexpected(RangeUnsatisfiable{});
  return ByteRange{*first, last - *first + 1};
}

bool if_none_match_matches(std::string_view header, std::string_view etag) {
  header = trim_ows(header);
  if (header == "*") return true;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const auto entry = trim_ows(header.substr(0, comma));
    // Empty entries, as in "a,,b", are skipped. The weak prefix is dropped on both sides, so W/"x"
    // matches "x".
    if (!entry.empty() && opaque_tag(entry) == opaque_tag(etag)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

std::expected<Response, std::error_code> file_response(const Request& request,
                                                       const std::string& path) {
  // Non-blocking, so that a FIFO standing where a file was expected cannot stall the worker.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the facts belong to the file that read_span reads
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }

  const FileFacts facts = facts_of(st);
  const std::string last_modified = format_http_date(facts.modified_seconds);

  Response response;
  response.headers.set("ETag", facts.etag);
  response.headers.set("Last-Modified", last_modified);

  // Stands before the Range handling, so a client whose copy is current gets 304 even when it
  // asked for a part.
  if (not_modified(request, facts)) {
    response.status = 304;
    return response;
  }

  response.headers.set("Accept-Ranges", "bytes");
  response.headers.set("Content-Type", std::string(content_type_for(path)));

  ByteRange span{0, facts.size};
  response.status = 200;
  const auto range_header = request.headers.get("Range");
  if (range_header && request.method == "GET") {
    const auto if_range = request.headers.get("If-Range");
    // Without If-Range the range applies at once. If the condition fails, the file has changed and
    // the whole of it is sent with 200.
    if (!if_range || if_range_holds(*if_range, facts, last_modified)) {
      if (auto decision = decide_range(*range_header, facts.size)) {
        if (!decision->has_value()) {
          response.status = 416;
          // No file bytes follow, so the file's type goes too; Content-Range tells the client the
          // real size instead.
          response.headers.remove("Content-Type");
          response.headers.set("Content-Range", fmt::format("bytes */{}", facts.size));
          return response;
        }
        span = **decision;
        response.status = 206;
        // The last position is inclusive: offset 500 and length 500 of 1000 give "bytes
        // 500-999/1000". decide_range returns no empty range, so the - 1 cannot wrap.
        response.headers.set(
            "Content-Range",
            fmt::format("bytes {}-{}/{}", span.offset, span.offset + span.length - 1, facts.size));
      }
    }
  }

  // The limit applies to the span, not the file: a 100-byte range of a huge file is still read
  // inline.
  if (span.length <= kInlineFileLimit) {
    auto data = read_span(fd.get(), span.offset, span.length);
    if (!data) return std::unexpected(data.error());
    response.body = std::move(*data);
  } else {
    // Passes on path and span, not the descriptor, which closes on return.
    response.file = FileBody{.path = path, .offset = span.offset, .length = span.length};
  }
  return response;
}

}  // namespace quorvel::http
