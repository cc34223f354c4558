// The text of a failed TLS library call for start-up's messages.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::crypto {

// `context`, followed by the most recent TLS library error when there is one; the library's
// error queue is left empty.
std::string tls_error(std::string_view context);

}  // namespace quorvel::crypto
