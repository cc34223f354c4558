/*
 * Checks how a notification becomes the text of an e-mail, from the single pieces up to the whole
 * message. The address check, the date, the header encoding and the body encoding are each tested
 * alone, and build_email_message is then compared as a complete string. Time is passed in as an
 * argument, so the Date line is predictable and the results can be compared byte by byte. The
 * tests share no state and open no connection.
 */
#include "logic/integrations/notification_email_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvel::logic::notification_email_message_test {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(EmailAddress, AcceptsAtomsAndHostNamesAndRefusesTheRest) {
  // The last two cases are one past the limits of a mail address: a local part may have 64
  // characters and a host label 63. A bracketed IPv4 address is accepted, an IPv6 one is not. The
  // cases with line breaks matter because the address is written into a header, where a break
  // would begin a new line.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"ops@example.com", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"o'brien!#$%&*/=?^_`{|}~-@example.com", true},
      {"root@localhost", true},
      {"ops@[192.0.2.7]", true},
      {"", false},
      {"ops", false},
      {"@example.com", false},
      {"ops@", false},
      {" ops@example.com", false},
      {"ops@example.com ", false},
      {"o ps@example.com", false},
      {"\"ops\"@example.com", false},
      {"ops@exa mple.com", false},
      {"ops@-example.com", false},
      {"ops@example-.com", false},
      {"ops@example..com", false},
      {"ops@example.com\r\nBcc: spy@example.com", false},
      {"ops\n@example.com", false},
      {"ops@[300.1.1.1]", false},
      {"ops@[::1]", false},
      {"d\xc3\xa9j\xc3\xa0@example.com", false},
      {std::string(65, 'a') + "@example.com", false},
      {"ops@" + std::string(64, 'a') + ".com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_email_address(c.text), c.ok);
  }
}

TEST(EmailDate, IsWrittenInTheRfc5322FormInUtc) {
  // The 900 ms are cut off, not rounded: 15.9 seconds is written as 15.
  const auto at = sys_days(std::chrono::year(2026) / 12 / 19) + 14h + 40min + 15s + 900ms;
  EXPECT_EQ(rfc5322_date(at), "Sat, 19 Dec 2026 14:40:15 +0000");
  // A leap day, with day, hour, minute and second below ten or padded to two digits.
  EXPECT_EQ(rfc5322_date(sys_days(std::chrono::year(2024) / 2 / 29) + 1h + 2min + 3s),
            "Thu, 29 Feb 2024 01:02:03 +0000");
}

TEST(EmailHeaderText, PlainAsciiStaysAndEverythingElseBecomesShortEncodedWords) {
  // Text that needs no encoding comes back unchanged, and an empty text stays empty instead of
  // becoming an encoded word with nothing in it.
  EXPECT_EQ(encode_header_text("Flag checkout-v2 created"), "Flag checkout-v2 created");
  EXPECT_EQ(encode_header_text(""), "");

  const std::string needs_encoding[] = {
      "Flag d\xc3\xa9ploy\xc3\xa9",         // non-ASCII
      "Hello\r\nBcc: spy@example.com",      // a line break would start a header of its own
      "looks =?UTF-8?B?encoded?= already",  // the reader would decode it
      std::string(950, 'x'),                // longer than a header line may be
      std::string(40, '\xe2') + "tail",     // not UTF-8 at all
  };
  for (const auto& text : needs_encoding) {
    SCOPED_TRACE(text.substr(0, 40));
    // Each line holds one encoded word and at most 76 characters, the field name on the first
    // included; continuation lines start with a space; no line break is left bare.
    const std::string field = "Subject: " + encode_header_text(text, 9);
    std::size_t start = 0;
    while (start < field.size()) {
      std::size_t end = field.find("\r\n", start);
      // The last line has no CRLF after it, so it ends with the text; start then lands past the
      // end and the loop stops.
      if (end == std::string::npos) end = field.size();
      std::string line = field.substr(start, end - start);
      EXPECT_LE(line.size(), 76u) << line;
      // Takes off the field name on the first line and the one folding space on the others, so
      // that what is left must be the encoded word alone.
      line.erase(0, start == 0 ? 9 : 1);
      EXPECT_EQ(line.rfind("=?UTF-8?B?", 0), 0u) << line;
      EXPECT_EQ(line.substr(line.size() - 2), "?=");
      // The loop splits only at CRLF pairs, so a lone CR or LF would still be inside the line and
      // is caught here.
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
      start = end + 2;
    }
  }
}

TEST(EmailBody, TheEncodingSuitsTheText) {
  // 998 bytes is the longest line a message may have, hence the pair 998 and 999. Length alone
  // does not decide between the other two: the accented line of 29 bytes would take 45 characters
  // quoted and 40 in Base64, yet quoted-printable is expected because most of it stays readable.
  // The last text is 30 bytes, all non-ASCII: 90 characters quoted, 40 in Base64.
  const struct {
    const char* name;
    std::string body;
    TransferEncoding expected;
  } cases[] = {
      {"short ASCII lines", "Flag created.\nSee the dashboard.\n", TransferEncoding::SevenBit},
      {"CRLF line ends", "one\r\ntwo\r\n", TransferEncoding::SevenBit},
      {"a line of 998 bytes", std::string(998, 'a'), TransferEncoding::SevenBit},
      {"a line of 999 bytes", std::string(999, 'a'), TransferEncoding::QuotedPrintable},
      {"some accents", "Le drapeau a \xc3\xa9t\xc3\xa9 d\xc3\xa9ploy\xc3\xa9.",
       TransferEncoding::QuotedPrintable},
      {"a bare CR", "one\rtwo", TransferEncoding::QuotedPrintable},
      {"a NUL byte", std::string("a\0b", 3), TransferEncoding::QuotedPrintable},
      {"mostly non-ASCII",
       "\xe6\x97\x97\xe6\xa8\x99\xe3\x81\x8c\xe4\xbd\x9c\xe6\x88\x90\xe3\x81\x95\xe3\x82\x8c"
       "\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f",
       TransferEncoding::Base64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_transfer_encoding(c.body), c.expected);
  }
}

TEST(EmailBody, QuotedPrintableKeepsLinesShortAndEscapesWhatTransportsWouldChange) {
  // 203 bytes in one line, well over 76, so soft breaks are needed; the end holds an equals sign,
  // which must itself be escaped, and a two-byte character.
  const std::string long_line = std::string(200, 'a') + "=\xc3\xa9";
  const std::string encoded =
      encode_body(long_line + "\ntrailing space \nend", TransferEncoding::QuotedPrintable);
  std::size_t start = 0;
  while (start < encoded.size()) {
    const std::size_t end = encoded.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
    // The count includes the "=" that marks a soft break at the end of a line.
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
  // The three escapes must stand together right before the real line end; a soft break must not
  // cut through one of them.
  EXPECT_NE(encoded.find("=3D=C3=A9\r\n"), std::string::npos) << encoded;
  // A blank at the end of a line may be stripped on the way, so it is written as =20.
  EXPECT_NE(encoded.find("trailing space=20\r\n"), std::string::npos) << encoded;
  // The source has no newline at its end; the encoder adds the closing CRLF.
  EXPECT_EQ(encoded.substr(encoded.size() - 5), "end\r\n");
}

TEST(EmailMessage, HasTheHeadersInOrderAndNoContentType) {
  const auto at = sys_days(std::chrono::year(2026) / 1 / 5) + 9h;
  const std::string message = build_email_message({.from_email = "no-reply@example.com",
                                                   .from_name = "Ops \"Team\" \\ A",
                                                   .to_email = "dev@example.com",
                                                   .subject = "Hello",
                                                   .body = "Line one\nLine two"},
                                                  at);
  // Comparing the whole message fixes the header order and would show any extra header. The quotes
  // and the backslash in the name are each escaped with a backslash, and the body's LF ends become
  // CRLF, with one added after the last line.
  EXPECT_EQ(message,
            "From: \"Ops \\\"Team\\\" \\\\ A\" <no-reply@example.com>\r\n"
            "To: dev@example.com\r\n"
            "Subject: Hello\r\n"
            "Date: Mon, 05 Jan 2026 09:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Line one\r\n"
            "Line two\r\n");
  // Without a display name the address stands alone, without angle brackets.
  const std::string bare = build_email_message(
      {.from_email = "no-reply@example.com", .to_email = "dev@example.com"}, at);
  EXPECT_EQ(bare.rfind("From: no-reply@example.com\r\n", 0), 0u) << bare;
  const std::string encoded_name = build_email_message({.from_email = "no-reply@example.com",
                                                        .from_name = "\xc3\x89quipe",
                                                        .to_email = "dev@example.com"},
                                                       at);
  // An encoded name is followed by a fold, so the address starts a continuation line of its own.
  EXPECT_EQ(encoded_name.rfind("From: =?UTF-8?B?w4lxdWlwZQ==?=\r\n <no-reply@example.com>\r\n", 0),
            0u)
      << encoded_name;
}

// A display name that fits the From line as a quoted string stays one; one whose quoted form
// would push the line past 998 characters is written as encoded words instead.
TEST(EmailMessage, TheFromLineNeverOutgrowsAHeaderLine) {
  const auto at = sys_days(std::chrono::year(2026) / 1 / 5) + 9h;
  // 64 + 1 + 60 + 12 = 137 characters. A quoted name of n characters then gives a line of n + 148:
  // 800 gives 948, which fits.
  const std::string address = std::string(64, 'a') + "@" + std::string(60, 'b') + ".example.com";
  // Cuts at the To header rather than at the first CRLF, so a folded From field is returned with
  // all its lines.
  const auto from_field = [&](const std::string& name) {
    const std::string message = build_email_message(
        {.from_email = address, .from_name = name, .to_email = "dev@example.com"}, at);
    return message.substr(0, message.find("\r\nTo: "));
  };
  const std::string fits(800, 'n');
  EXPECT_EQ(from_field(fits), "From: \"" + fits + "\" <" + address + ">");

  // 880 characters would give 1028. The 500 quotes look short enough at 648, but each needs a
  // backslash, which makes 1148; the length has to be judged after escaping.
  for (const std::string& name : {std::string(880, 'n'), std::string(500, '"')}) {
    SCOPED_TRACE(name.substr(0, 10));
    const std::string field = from_field(name);
    EXPECT_EQ(field.rfind("From: =?UTF-8?B?", 0), 0u) << field;
    EXPECT_TRUE(field.ends_with("\r\n <" + address + ">")) << field;
    std::size_t start = 0;
    while (start < field.size()) {
      std::size_t end = field.find("\r\n", start);
      if (end == std::string::npos) end = field.size();
      EXPECT_LE(end - start, 998u);
      start = end + 2;
    }
  }
}

}  // namespace
}  // namespace quorvel::logic::notification_email_message_test
