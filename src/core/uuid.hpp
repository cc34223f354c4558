// 128-bit identifiers of every record. Written hyphenated in lower case; parsed from every
// form callers send (hyphenated, simple, braced, urn:uuid:) in either letter case.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the operating system's random source.
  static Uuid v4();

  // On failure the error is a sentence naming what is wrong, e.g.
  // "invalid length: expected length 32 for simple format, found 3".
  static std::expected<Uuid, std::string> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid(); }

  // 36 characters, lower case, hyphenated.
  std::string to_string() const;
  // Whether `text` already is what to_string writes for the id it names (8-4-4-4-12 lower-case
  // hexadecimal digits), so that it needs no parse to be compared with stored ids.
  static bool is_canonical_text(std::string_view text);

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::Uuid> {
  std::size_t operator()(const quorvel::Uuid& id) const noexcept;
};

template <>
struct fmt::formatter<quorvel::Uuid> : fmt::formatter<std::string_view> {
  auto format(const quorvel::Uuid& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
