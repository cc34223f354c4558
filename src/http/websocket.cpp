/*
 * Judges from the request headers alone whether a WebSocket upgrade can go ahead, and builds the
 * handler's two possible answers: a 400 with a given reason phrase, or a 101 carrying the
 * acceptor.
 */
#include "http/websocket.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace quorvel::http {
namespace {

// Whether the first value of `name` is present, readable and contains `word` in any letter case.
bool first_value_contains(const Headers& headers, std::string_view name, std::string_view word) {
  const auto value = headers.get(name);
  if (!value || !text::is_visible_ascii(*value)) return false;
  // Folds only A-Z, and is applied to the header value alone, so `word` must be given in
  // lowercase.
  const auto lowered = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Matches a substring, not a list token: "keep-alive, Upgrade" satisfies "upgrade".
  return !std::ranges::search(*value, word, {}, lowered).empty();
}

}  // namespace

std::optional<std::string_view> check_websocket_upgrade(const Headers& headers) {
  if (!first_value_contains(headers, "upgrade", "websocket")) {
    return "No WebSocket Upgrade header found";
  }
  if (!first_value_contains(headers, "connection", "upgrade")) return "No Connection upgrade";
  const auto version = headers.get("sec-websocket-version");
  if (!version) return "WebSocket version header is required";
  // Compared as whole text, so a list such as "13, 8" is refused.
  if (*version != "13" && *version != "8" && *version != "7") {
    return "Unsupported WebSocket version";
  }
  if (!headers.contains("sec-websocket-key")) return "Handshake error";
  return std::nullopt;
}

Response websocket_refusal(std::string_view reason) {
  auto response = Response::empty(400);
  response.reason = std::string(reason);
  return response;
}

Response websocket_accept(std::shared_ptr<WebSocketAcceptor> acceptor) {
  auto response = Response::empty(101);
  // The response takes over this reference to the acceptor.
  response.websocket = std::move(acceptor);
  return response;
}

}  // namespace quorvel::http
