/*
 * Turns optional filter text into typed values in three outcomes: absent text gives an empty
 * optional, readable text a value, and unreadable text an error built from the key.
 */
#include "rest/insight/stream/stream_filters.hpp"

namespace quorvel::rest::stream {

std::expected<std::optional<Uuid>, std::string> optional_uuid(
    const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::optional<Uuid>();
  auto id = Uuid::parse(*text);
  // The error carries the key and leaves out the rejected text.
  if (!id) return std::unexpected("invalid " + std::string(key));
  return std::optional<Uuid>(*id);
}

std::expected<std::optional<Timestamp>, std::string> optional_time(
    const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::optional<Timestamp>();
  auto at = parse_rfc3339(*text);
  if (!at) return std::unexpected("invalid " + std::string(key));
  return std::optional<Timestamp>(*at);
}

}  // namespace quorvel::rest::stream
