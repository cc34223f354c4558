// Reading a redirect's query in tests, as a browser or the command-line tool would.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

// The pairs after the URL's first "?", split at "&" and "=" and form-decoded; of a repeated
// name the last pair wins, a part that does not decode reads "?".
std::map<std::string, std::string> query_of(std::string_view url);

// The value of one name among them.
std::optional<std::string> query_value(std::string_view url, std::string_view name);

}  // namespace quorvel::testing
