/*
 * Turns the newest queued OpenSSL error into message text, reading its code before the queue is
 * cleared and loses it.
 */
#include "crypto/tls_error.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

namespace quorvel::crypto {

std::string tls_error(std::string_view context) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(context);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", context, text);
}

}  // namespace quorvel::crypto
