#include "logic/identity/device_login.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <span>

#include "core/text.hpp"
#include "crypto/base64.hpp"

namespace quorvel::logic {
namespace {

constexpr std::size_t kUserCodeLetters = 8;

// Random bytes from the operating system's generator. It does not fail once the process runs;
// if it ever did, handing out a guessable code would be worse than stopping.
void fill_random(std::span<std::uint8_t> bytes) {
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
}

// One letter of the alphabet, uniformly: bytes at or above the largest multiple of the
// alphabet's size are drawn again, so that no letter is favoured.
char random_letter() {
  constexpr unsigned kSize = kUserCodeAlphabet.size();
  constexpr unsigned kLimit = 256 / kSize * kSize;
  std::array<std::uint8_t, 1> byte{};
  do {
    fill_random(byte);
  } while (byte[0] >= kLimit);
  return kUserCodeAlphabet[byte[0] % kSize];
}

bool in_alphabet(char c) { return kUserCodeAlphabet.find(c) != std::string_view::npos; }

// The multi-byte UTF-8 sequence at `pos` (advancing past it); nothing when it is malformed.
std::optional<char32_t> decode_multibyte(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + length > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  pos += length;
  return cp;
}

}  // namespace

std::string generate_device_code() {
  std::array<std::uint8_t, 32> bytes{};
  fill_random(bytes);
  return crypto::base64url_encode(bytes);
}

std::string generate_user_code() {
  std::string code;
  code.reserve(kUserCodeLetters + 1);
  for (std::size_t i = 0; i < kUserCodeLetters; ++i) {
    if (i == kUserCodeLetters / 2) code.push_back('-');
    code.push_back(random_letter());
  }
  return code;
}

std::optional<std::string> normalize_user_code(std::string_view typed) {
  std::string letters;
  std::size_t pos = 0;
  while (pos < typed.size()) {
    const auto byte = static_cast<unsigned char>(typed[pos]);
    if (byte >= 0x80) {
      // Outside ASCII only white space (a no-break space, say) may appear; it is dropped.
      auto cp = decode_multibyte(typed, pos);
      if (!cp || !text::is_white_space(*cp)) return std::nullopt;
      continue;
    }
    ++pos;
    if (byte == '-' || text::is_white_space(byte)) continue;
    char c = static_cast<char>(byte);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!in_alphabet(c) || letters.size() == kUserCodeLetters) return std::nullopt;
    letters.push_back(c);
  }
  if (letters.size() != kUserCodeLetters) return std::nullopt;
  letters.insert(kUserCodeLetters / 2, 1, '-');
  return letters;
}

VerificationAddresses verification_addresses(std::string_view ui_base, std::string_view user_code) {
  std::string uri = std::string(text::trim_trailing_slashes(ui_base)) + "/device";
  std::string complete = uri + "?code=" + std::string(user_code);
  return {std::move(uri), std::move(complete)};
}

bool polled_too_fast(const std::optional<Timestamp>& last_polled_at, Timestamp now,
                     std::int32_t interval_secs) {
  if (!last_polled_at) return false;
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(now - *last_polled_at);
  return elapsed.count() < interval_secs;
}

}  // namespace quorvel::logic
