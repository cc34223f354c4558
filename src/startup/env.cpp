/*
 * Copies environment variables into checked text and reads the scheduler switch from such a value.
 */
#include "startup/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace quorvel::startup {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool schedulers_disabled(std::optional<std::string_view> raw) {
  // Unset leaves the schedulers on, as do "0" and "yes".
  if (!raw) return false;
  std::string_view value = text::trim(*raw);
  return value == "1" || text::iequals_ascii(value, "true");
}

}  // namespace quorvel::startup
