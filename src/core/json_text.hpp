// JSON text written by hand, where building a document only to write it would cost more than
// the text it makes.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::json {

// A JSON string literal of `text`: quotes, backslashes and control characters escaped, every
// other character as it is.
void append_quoted(std::string& out, std::string_view text);

}  // namespace quorvel::json
