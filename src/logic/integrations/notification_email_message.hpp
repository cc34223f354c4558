// The text of a notification e-mail as it goes over the wire: the address check both ends of
// the envelope pass, the header fields and the transfer encoding of the body.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::logic {

// Whether `text` is an address we can put in an envelope and a header: local@domain, the local
// part made of the characters of an unquoted atom and dots, the domain a host name (letters,
// digits, hyphens between dots) or a bracketed IPv4 literal. Nothing else: no spaces, no
// quoted local parts, no control characters (which would let text leak into other headers)
// and no non-ASCII addresses, which need an extension of SMTP we do not ask the server for.
bool is_email_address(std::string_view text);

// A header value as it may be written: the text itself when it is plain printable ASCII that
// fits a header line, else RFC 2047 encoded words (UTF-8, base64) folded onto continuation
// lines, so that neither non-ASCII text nor a line break in it can reach the header block raw.
// `lead` is how much of the first line is taken already (the field name and ": "); every line
// with an encoded word stays within 76 characters.
std::string encode_header_text(std::string_view text, std::size_t lead = 0);

// "Sat, 19 Dec 2026 14:40:15 +0000": the date-time form of RFC 5322, always in UTC.
std::string rfc5322_date(std::chrono::system_clock::time_point at);

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };

// 7bit for ASCII text with lines of at most 998 bytes, base64 where most bytes would need
// escaping, quoted-printable otherwise. Line breaks ("\n" or "\r\n") count as line ends.
TransferEncoding choose_transfer_encoding(std::string_view body);

// The body encoded as `encoding` says, its lines ended by CRLF.
std::string encode_body(std::string_view body, TransferEncoding encoding);

struct EmailMessageFields {
  std::string from_email;                // checked with is_email_address
  std::optional<std::string> from_name;  // the display name of the sender, when there is one
  std::string to_email;                  // checked with is_email_address
  std::string subject;
  std::string body;  // plain text
};

// The whole message: From, To, Subject, Date, MIME-Version and Content-Transfer-Encoding (no
// Content-Type), a blank line and the encoded body, every line ended by CRLF. Dot-stuffing is
// left to the SMTP client.
std::string build_email_message(const EmailMessageFields& fields,
                                std::chrono::system_clock::time_point now);

}  // namespace quorvel::logic
