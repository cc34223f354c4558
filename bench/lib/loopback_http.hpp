// Plain HTTP/1.1 over loopback for the benchmark drivers: one request per connection (closed
// by the server after its answer), and the administrator a fresh server is signed in with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::bench {

struct Reply {
  int status = 0;  // 0 when no answer came
  std::string body;
};

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False once the server stops taking bytes (it may answer without reading the rest).
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The body of a chunked answer without its framing; what follows a chunk cut short is dropped.
inline std::string unchunked(std::string_view framed) {
  std::string body;
  while (true) {
    const auto line_end = framed.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const auto size = std::strtoull(std::string(framed.substr(0, line_end)).c_str(), nullptr, 16);
    framed.remove_prefix(line_end + 2);
    if (size == 0 || size > framed.size()) break;
    body.append(framed.substr(0, size));
    framed.remove_prefix(std::min<std::size_t>(framed.size(), size + 2));
  }
  return body;
}

// The answer, read to the end of the connection; a chunked body comes without its framing.
inline Reply read_reply(int fd) {
  std::string answer;
  char buffer[16 * 1024];
  while (true) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  Reply reply;
  if (answer.size() > 12) reply.status = std::atoi(answer.c_str() + 9);
  if (const auto end = answer.find("\r\n\r\n"); end != std::string::npos) {
    std::string head = answer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    reply.body = head.find("\r\ntransfer-encoding: chunked") != std::string::npos
                     ? unchunked(std::string_view(answer).substr(end + 4))
                     : answer.substr(end + 4);
  }
  return reply;
}

// The request line and headers up to the blank line; `extra` holds further header lines.
inline std::string head(const std::string& method, const std::string& target,
                        const std::string& bearer, const std::string& extra) {
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!bearer.empty()) text += "Authorization: Bearer " + bearer + "\r\n";
  return text + extra + "\r\n";
}

// One request with a JSON body on a connection of its own.
inline Reply call(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& body, const std::string& bearer = {},
                  const std::string& extra = {}) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, head(method, target, bearer,
                    extra + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n") +
                   body);
  auto reply = read_reply(fd);
  ::close(fd);
  return reply;
}

// One connection kept open for request after request, as a load client keeps it. Answers must
// carry a Content-Length (the evaluation and action answers do); anything else, or a closed
// connection, is an answer of status 0 and the connection opened again for the next request.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : port_(port) {}
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection() { drop(); }

  Reply call(const std::string& method, const std::string& target, const std::string& body,
             const std::string& bearer) {
    if (fd_ < 0) fd_ = connect_to(port_);
    if (fd_ < 0) return {};
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    if (!send_all(fd_, request)) return failed();
    Reply reply;
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return failed();
    }
    std::string head = buffer_.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head.size() > 12) reply.status = std::atoi(head.c_str() + 9);
    const auto length_at = head.find("\r\ncontent-length:");
    if (length_at == std::string::npos) return failed();
    const auto length = std::strtoull(head.c_str() + length_at + 17, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length) {
      if (!receive()) return failed();
    }
    reply.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    if (head.find("\r\nconnection: close") != std::string::npos) drop();
    return reply;
  }

 private:
  bool receive() {
    char chunk[16 * 1024];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  Reply failed() {
    drop();
    return {};
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

inline constexpr std::string_view kAdminUsername = "bench-admin";
inline constexpr std::string_view kAdminPassword = "bench-password-1";

inline std::string admin_credentials() {
  return nlohmann::json{{"username", kAdminUsername}, {"password", kAdminPassword}}.dump();
}

// Creates the first administrator of a fresh server and signs in; none (with the reason on
// standard error) when either step fails.
inline std::optional<std::string> first_admin_token(std::uint16_t port) {
  const auto created = call(port, "POST", "/api/v1/admins",
                            nlohmann::json{{"username", kAdminUsername},
                                           {"password", kAdminPassword},
                                           {"firstName", "Bench"},
                                           {"lastName", "Admin"},
                                           {"email", "bench@example.com"}}
                                .dump());
  if (created.status != 201) {
    std::cerr << "creating the administrator: " << created.status << " " << created.body << "\n";
    return std::nullopt;
  }
  const auto signed_in = call(port, "POST", "/api/v1/auth/login", admin_credentials());
  if (signed_in.status != 200) {
    std::cerr << "signing in: " << signed_in.status << " " << signed_in.body << "\n";
    return std::nullopt;
  }
  return nlohmann::json::parse(signed_in.body).at("token").get<std::string>();
}

}  // namespace quorvel::bench
