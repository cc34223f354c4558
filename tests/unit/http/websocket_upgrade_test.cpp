// Which requests may become a WebSocket, and the answers that refuse or accept them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/websocket.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::http::websocket_upgrade_test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Passes every check as it stands, so each case below lists only what it changes.
const Fields kUpgrade = {
    {"Upgrade", "websocket"},
    {"Connection", "Upgrade"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// The upgrade request with `changes` applied: a field given replaces every line of that name, an
// empty name removes the field named in the value, and "+Name" adds one more line.
Headers request_headers(const Fields& changes) {
  // Changes are applied in the order given. {"Upgrade", "h2c"} followed by {"+Upgrade",
  // "websocket"} first replaces the line and then adds a second one behind it, which is how the
  // cases about the first line are built.
  Headers headers;
  for (const auto& [name, value] : kUpgrade) headers.add(name, value);
  for (const auto& [name, value] : changes) {
    if (name.empty()) {
      headers.remove(value);
    } else if (name.starts_with('+')) {
      // The plus sign is only a mark for this helper and is cut off before the name is stored.
      headers.add(name.substr(1), value);
    } else {
      headers.set(name, value);
    }
  }
  return headers;
}

struct Case {
  const char* what;
  Fields changes;
  // Holds the expected phrase, or nothing when the request may become a WebSocket.
  std::optional<std::string_view> refusal;
};

// The checks run in a fixed order: Upgrade, Connection, version, key. The first one that fails
// decides the phrase, so the last cases break several fields at once and expect the phrase of the
// earliest.
TEST(WebSocketUpgradeCheck, RefusesInOrderWithTheExactPhrase) {
  // Upgrade and Connection are searched for their word without regard to case, and the word may
  // sit inside a longer value, as in "h2c, websocket/13". A tab is accepted, but another control
  // character or a byte above ASCII makes the whole value count as missing. The version is
  // stricter: it must equal 13, 8 or 7 exactly, so "13 " and "13, 8" are refused. The key only has
  // to be present, and an empty one passes. Where a field has several lines, the first alone is
  // looked at.
  const std::vector<Case> cases = {
      {"a complete upgrade", {}, std::nullopt},
      {"version 8", {{"Sec-WebSocket-Version", "8"}}, std::nullopt},
      {"version 7", {{"Sec-WebSocket-Version", "7"}}, std::nullopt},
      {"words in any letter case",
       {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, UPGRADE"}},
       std::nullopt},
      {"words inside longer values", {{"Upgrade", "h2c, websocket/13"}}, std::nullopt},
      {"a tab in a value", {{"Upgrade", "\twebsocket"}}, std::nullopt},
      {"an empty key (its content is not examined)", {{"Sec-WebSocket-Key", ""}}, std::nullopt},

      {"no Upgrade", {{"", "Upgrade"}}, "No WebSocket Upgrade header found"},
      {"another protocol", {{"Upgrade", "h2c"}}, "No WebSocket Upgrade header found"},
      {"Upgrade not visible ASCII",
       {{"Upgrade", "websocket\x01"}},
       "No WebSocket Upgrade header found"},
      {"Upgrade with a byte above ASCII",
       {{"Upgrade", "websocket\xc3\xa9"}},
       "No WebSocket Upgrade header found"},
      {"only the first Upgrade counts",
       {{"Upgrade", "h2c"}, {"+Upgrade", "websocket"}},
       "No WebSocket Upgrade header found"},

      {"no Connection", {{"", "Connection"}}, "No Connection upgrade"},
      {"Connection without upgrade", {{"Connection", "keep-alive"}}, "No Connection upgrade"},
      {"Connection not visible ASCII", {{"Connection", "upgrade\x7f"}}, "No Connection upgrade"},
      {"only the first Connection counts",
       {{"Connection", "close"}, {"+Connection", "upgrade"}},
       "No Connection upgrade"},

      {"no version", {{"", "Sec-WebSocket-Version"}}, "WebSocket version header is required"},
      {"version 12", {{"Sec-WebSocket-Version", "12"}}, "Unsupported WebSocket version"},
      {"an empty version", {{"Sec-WebSocket-Version", ""}}, "Unsupported WebSocket version"},
      {"a version compared byte for byte",
       {{"Sec-WebSocket-Version", "13 "}},
       "Unsupported WebSocket version"},
      {"a list of versions", {{"Sec-WebSocket-Version", "13, 8"}}, "Unsupported WebSocket version"},
      {"only the first version counts",
       {{"Sec-WebSocket-Version", "12"}, {"+Sec-WebSocket-Version", "13"}},
       "Unsupported WebSocket version"},

      {"no key", {{"", "Sec-WebSocket-Key"}}, "Handshake error"},

      // Order: the first failing check names the answer.
      {"nothing of an upgrade",
       {{"", "Upgrade"},
        {"", "Connection"},
        {"", "Sec-WebSocket-Version"},
        {"", "Sec-WebSocket-Key"}},
       "No WebSocket Upgrade header found"},
      {"Connection before the version",
       {{"", "Connection"}, {"", "Sec-WebSocket-Version"}},
       "No Connection upgrade"},
      {"the version before the key",
       {{"Sec-WebSocket-Version", "12"}, {"", "Sec-WebSocket-Key"}},
       "Unsupported WebSocket version"},
  };
  for (const auto& c : cases) {
    // The phrase is compared as well as the refusal itself, because it is handed on as the
    // answer's reason; the case's description is printed when they differ.
    EXPECT_EQ(check_websocket_upgrade(request_headers(c.changes)), c.refusal) << c.what;
  }
}

// Covers the two answers that can follow the check: a refusal, which leaves the acceptor unset,
// and an acceptance, which carries one.
TEST(WebSocketUpgradeAnswers, RefusalCarriesThePhraseAndNoBodyAcceptanceTheAcceptor) {
  const auto refusal = websocket_refusal("Unsupported WebSocket version");
  EXPECT_EQ(refusal.status, 400u);
  // The phrase travels in the status line's reason, so the client can learn the cause although
  // body and fields are empty.
  EXPECT_EQ(refusal.reason, "Unsupported WebSocket version");
  EXPECT_TRUE(refusal.body.empty());
  EXPECT_TRUE(refusal.headers.fields().empty());
  EXPECT_FALSE(refusal.websocket);

  // Does nothing when opened: the test only needs an object whose identity can be followed through
  // the answer.
  struct Nobody final : WebSocketAcceptor {
    void open(std::shared_ptr<WebSocketConnection>) override {}
  };
  const auto acceptor = std::make_shared<Nobody>();
  const auto accepted = websocket_accept(acceptor);
  EXPECT_EQ(accepted.status, 101u);
  // Compares pointers, so the answer must hold the very acceptor it was given and share its
  // ownership.
  EXPECT_EQ(accepted.websocket, acceptor);
  EXPECT_TRUE(accepted.body.empty());
}

}  // namespace
}  // namespace quorvel::http::websocket_upgrade_test
