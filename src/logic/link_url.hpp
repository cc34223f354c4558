// Links to outside systems that people type in (a Jira site's base URL, the browse URL of an
// issue linked to a flag): the checks every such URL passes, over libcurl's URL parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::logic {

inline constexpr std::size_t kLinkUrlMaxChars = 2048;

// The parts of an absolute URL that the checks look at; the scheme and host as the parser
// normalises them (lower case).
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The port the text names, whether or not it is the scheme's default.
  std::optional<std::uint16_t> port;
  // A "?" or "#" counts even with nothing after it.
  bool has_query = false;
  bool has_fragment = false;
};

// The text as an absolute URL, or none when it does not parse as one. A text made of a scheme
// other than the special ones (http, https, ws, wss, ftp, file) and a colon is an absolute URL
// even where libcurl cannot take it apart, so that "mailto:x" reads as a URL of another scheme
// rather than as no URL at all; its other parts are then unknown and left empty.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// Nothing, or a blank text: nothing. Otherwise the text trimmed of white space, when it is at
// most 2048 characters ("url must be at most 2048 characters"), parses as an absolute URL ("url
// must be a valid URL") and has the scheme http or https and a host ("url must be an http or
// https URL"). The accepted text is kept as given, not normalised.
Result<std::optional<std::string>> validate_link_url(const std::optional<std::string>& text);

// A Jira site's base URL carries no user name, password, query or fragment: "Jira base URL must
// not contain credentials, a query or a fragment". Nothing, and a text that is no absolute URL,
// pass (the URL checks above come first).
Result<void> validate_base_url_components(const std::optional<std::string>& text);

// The origin of an absolute URL as browsers write it: the scheme, "://", the host (lower case,
// an international name in punycode) and ":port" only when the port is not the scheme's
// default. "null" for a URL of a scheme whose origin is opaque (any but http, https, ws, wss and
// ftp); nothing for nothing, a text that is no absolute URL, or a host that has no ASCII form.
// Two Jira base URLs name the same site exactly when their origins are equal.
std::optional<std::string> url_origin_text(const std::optional<std::string>& text);

}  // namespace quorvel::logic
