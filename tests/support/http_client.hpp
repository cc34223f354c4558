// A small blocking HTTP/1.1 client for tests that speak to the server over a real connection.
// It keeps one connection open between requests (keep-alive) and reconnects when the server
// has closed it, counting how often it connected.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  bool keep_alive = true;  // the server left the connection open

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // The body parsed as JSON; a parse failure throws, which fails the test.
  nlohmann::json json() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  HttpClient(std::string host, std::uint16_t port);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends a request and reads its answer. A body gets a Content-Length unless the headers give
  // a Transfer-Encoding; Host is added. The error describes a connection or protocol failure.
  std::expected<HttpReply, std::string> send(std::string_view method, std::string_view target,
                                             const Headers& headers = {},
                                             std::string_view body = {});

  // send() for tests that expect an answer: a failure throws std::runtime_error.
  HttpReply request(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {});
  HttpReply get(std::string_view target, const Headers& headers = {}) {
    return request("GET", target, headers);
  }

  // Writes `bytes` as they are and reads `answers` answers (a HEAD answer cannot be read this
  // way). Fewer answers than asked for when the server closes first.
  std::expected<std::vector<HttpReply>, std::string> raw(std::string_view bytes,
                                                         std::size_t answers = 1);

  // Writes bytes without reading (for requests sent in parts).
  std::expected<void, std::string> write(std::string_view bytes);
  // Waits until the server closes the connection; false if data arrived instead.
  bool wait_closed();

  // Connections opened so far.
  std::size_t connects() const { return connects_; }
  void disconnect();

 private:
  struct Impl;
  std::expected<void, std::string> ensure_connected();

  std::string host_;
  std::uint16_t port_;
  std::unique_ptr<Impl> impl_;
  std::size_t connects_ = 0;
};

}  // namespace quorvel::testing
