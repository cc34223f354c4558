/*
 * Splits a URL's query into decoded names and values by cutting it at one "&" after another;
 * looking up a single name builds the whole map first.
 */
#include "support/url_query.hpp"

#include "core/text.hpp"

namespace quorvel::testing {

std::map<std::string, std::string> query_of(std::string_view url) {
  std::map<std::string, std::string> out;
  const auto start = url.find('?');
  if (start == std::string_view::npos) return out;
  std::string_view query = url.substr(start + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const auto equals = pair.find('=');
    // "a=1&b" gives a = "1" and b = "": without a "=", `equals` is npos, so substr(0, npos) takes
    // the whole pair as the name.
    out[text::percent_decode(pair.substr(0, equals), true).value_or("?")] =
        text::percent_decode(equals == std::string_view::npos ? "" : pair.substr(equals + 1), true)
            .value_or("?");
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  return out;
}

std::optional<std::string> query_value(std::string_view url, std::string_view name) {
  const auto pairs = query_of(url);
  const auto found = pairs.find(std::string(name));
  if (found == pairs.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvel::testing
