// Reading the process environment. A value that is not valid UTF-8 counts as unset
// everywhere the server reads a variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::startup {

std::optional<std::string> env_text(const char* name);

// The scheduler switch: background tasks are disabled only by "1" or "true" (any letter case),
// white space around the value ignored.
bool schedulers_disabled(std::optional<std::string_view> raw);

}  // namespace quorvel::startup
