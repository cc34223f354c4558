#include "logic/integrations/notification_email_message.hpp"

#include <arpa/inet.h>

#include <array>
#include <ctime>
#include <vector>

#include "crypto/base64.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 5322: a line is at most 998 characters before its CRLF.
constexpr std::size_t kMaxLineLength = 998;
// Encoded lines (quoted-printable, base64) stay within 76 characters, as MIME asks.
constexpr std::size_t kEncodedLineLength = 76;
// A header value left as it is must fit one line together with the longest field name.
constexpr std::size_t kMaxRawHeaderLength = 900;
// A line holding encoded words is at most 76 characters (RFC 2047), continuation lines
// included with their leading space.
constexpr std::size_t kEncodedWordLineLength = 76;
// "=?UTF-8?B?" and "?=" around the base64 text of a word.
constexpr std::size_t kEncodedWordOverhead = 12;

// How many bytes of text fit one encoded word on a line that has `room` characters left.
std::size_t encoded_word_bytes(std::size_t room) {
  return room > kEncodedWordOverhead ? (room - kEncodedWordOverhead) / 4 * 3 : 0;
}

bool is_atom_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~-.").find(c) != std::string_view::npos;
}

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_mail_domain(std::string_view domain) {
  if (domain.size() > 255) return false;
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    const std::string literal(domain.substr(1, domain.size() - 2));
    in_addr address{};
    return inet_pton(AF_INET, literal.c_str(), &address) == 1;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    if (!is_host_label(domain.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_plain_header_text(std::string_view text) {
  if (text.size() > kMaxRawHeaderLength) return false;
  // Text that looks like an encoded word would be decoded by the reader.
  if (text.find("=?") != std::string_view::npos) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte, so that text
// which is not UTF-8 is still cut somewhere).
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

// The body's lines without their line ends; a bare CR stays inside its line.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = body.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    std::size_t end = newline;
    if (end > start && body[end - 1] == '\r') --end;
    lines.push_back(body.substr(start, end - start));
    start = newline + 1;
  }
  // A body ending with a line break has no further line.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

bool is_seven_bit_line(std::string_view line) {
  if (line.size() > kMaxLineLength) return false;
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte == '\r' || byte > 0x7e) return false;
    if (byte < 0x20 && byte != '\t') return false;
  }
  return true;
}

bool needs_escape(unsigned char byte) {
  return byte == '=' || byte > 0x7e || (byte < 0x20 && byte != '\t');
}

void append_quoted_printable_line(std::string& out, std::string_view line) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    // Spaces and tabs at a line's end would be dropped by transports: they are escaped there.
    const bool escape = needs_escape(byte) || (last && (byte == ' ' || byte == '\t'));
    std::string chunk;
    if (escape) {
      chunk = {'=', kHex[byte >> 4], kHex[byte & 0x0f]};
    } else {
      chunk = std::string(1, static_cast<char>(byte));
    }
    // Room for the soft break "=" unless this chunk ends the line.
    const std::size_t limit = last ? kEncodedLineLength : kEncodedLineLength - 1;
    if (column + chunk.size() > limit) {
      out += "=";
      out += kCrlf;
      column = 0;
    }
    out += chunk;
    column += chunk.size();
  }
  out += kCrlf;
}

// The text as RFC 2047 encoded words, one per line, folded as encode_header_text says.
std::string encoded_words(std::string_view text, std::size_t lead) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The first word shares its line with what leads it, the others follow a space.
    const std::size_t room = out.empty() ? kEncodedWordLineLength - std::min<std::size_t>(lead, 40)
                                         : kEncodedWordLineLength - 1;
    const std::size_t limit = encoded_word_bytes(room);
    std::size_t end = start;
    while (end < text.size()) {
      const std::size_t next = end + utf8_sequence_length(static_cast<unsigned char>(text[end]));
      if (next - start > limit) break;
      end = std::min(next, text.size());
    }
    if (!out.empty()) {
      out += kCrlf;
      out += ' ';
    }
    out += "=?UTF-8?B?";
    out += crypto::base64_encode(text.substr(start, end - start));
    out += "?=";
    start = end;
  }
  return out;
}

}  // namespace

bool is_email_address(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  if (local.empty() || local.size() > 64) return false;
  for (char c : local) {
    if (!is_atom_char(c)) return false;
  }
  return is_mail_domain(text.substr(at + 1));
}

std::string encode_header_text(std::string_view text, std::size_t lead) {
  if (is_plain_header_text(text)) return std::string(text);
  return encoded_words(text, lead);
}

std::string rfc5322_date(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return buffer;
}

TransferEncoding choose_transfer_encoding(std::string_view body) {
  const auto lines = body_lines(body);
  bool seven_bit = true;
  for (auto line : lines) {
    if (!is_seven_bit_line(line)) {
      seven_bit = false;
      break;
    }
  }
  if (seven_bit) return TransferEncoding::SevenBit;
  std::size_t escaped = 0;
  for (char c : body) {
    if (needs_escape(static_cast<unsigned char>(c)) && c != '\n' && c != '\r') ++escaped;
  }
  // Quoted-printable triples every escaped byte; base64 grows everything by a third.
  return escaped * 3 > body.size() ? TransferEncoding::Base64 : TransferEncoding::QuotedPrintable;
}

std::string encode_body(std::string_view body, TransferEncoding encoding) {
  std::string out;
  switch (encoding) {
    case TransferEncoding::SevenBit:
      for (auto line : body_lines(body)) {
        out += line;
        out += kCrlf;
      }
      break;
    case TransferEncoding::QuotedPrintable:
      for (auto line : body_lines(body)) append_quoted_printable_line(out, line);
      break;
    case TransferEncoding::Base64: {
      // The reader gets the text's own line breaks back; CRLF is the canonical form of text.
      std::string canonical;
      const auto lines = body_lines(body);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) canonical += kCrlf;
        canonical += lines[i];
      }
      const std::string encoded = crypto::base64_encode(canonical);
      for (std::size_t i = 0; i < encoded.size(); i += kEncodedLineLength) {
        out += encoded.substr(i, kEncodedLineLength);
        out += kCrlf;
      }
      if (encoded.empty()) out += kCrlf;
      break;
    }
  }
  return out;
}

std::string build_email_message(const EmailMessageFields& fields,
                                std::chrono::system_clock::time_point now) {
  std::string from;
  if (fields.from_name) {
    const std::string mailbox = "<" + fields.from_email + ">";
    std::string quoted;
    if (is_plain_header_text(*fields.from_name)) {
      quoted = "\"";
      for (char c : *fields.from_name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += "\"";
    }
    const std::size_t line = std::string_view("From: ").size() + quoted.size() + 1 + mailbox.size();
    if (!quoted.empty() && line <= kMaxLineLength) {
      from = quoted + " " + mailbox;
    } else {
      // The address goes on a line of its own, so that the encoded words keep theirs short.
      from =
          encoded_words(*fields.from_name, std::string_view("From: ").size()) + "\r\n " + mailbox;
    }
  } else {
    from = fields.from_email;
  }
  const TransferEncoding encoding = choose_transfer_encoding(fields.body);
  const char* encoding_name = encoding == TransferEncoding::SevenBit          ? "7bit"
                              : encoding == TransferEncoding::QuotedPrintable ? "quoted-printable"
                                                                              : "base64";
  std::string message;
  message += "From: " + from + "\r\n";
  message += "To: " + fields.to_email + "\r\n";
  message +=
      "Subject: " + encode_header_text(fields.subject, std::string_view("Subject: ").size()) +
      "\r\n";
  message += "Date: " + rfc5322_date(now) + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += std::string("Content-Transfer-Encoding: ") + encoding_name + "\r\n";
  message += kCrlf;
  message += encode_body(fields.body, encoding);
  return message;
}

}  // namespace quorvel::logic
