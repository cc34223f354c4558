// The filter readers the stream's loaders share: a key's text read as a UUID or an instant, the
// failure naming the key ("invalid teamId").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::rest::stream {

// Absent stays absent; a given text (an empty one too) must read as a UUID in any usual form.
std::expected<std::optional<Uuid>, std::string> optional_uuid(
    const std::optional<std::string>& text, std::string_view key);

// Absent stays absent; a given text must be an RFC 3339 date-time with its offset.
std::expected<std::optional<Timestamp>, std::string> optional_time(
    const std::optional<std::string>& text, std::string_view key);

}  // namespace quorvel::rest::stream
