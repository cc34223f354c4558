/*
 * Makes Argon2id hashes for new passwords and checks passwords against stored PHC strings. A check
 * takes two calls: parse_password_hash turns the stored text into a PhcHash, then verify_password
 * recomputes the hash from those fields and compares. Both hash_password and verify_password hold
 * an Argon2Turn, a slot of one process-wide semaphore, while the library computes; parsing takes
 * no slot. Bad input or a failed computation comes back as nothing or false, without a reason.
 */
#include "crypto/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <semaphore>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"

namespace quorvel::crypto {
namespace {

// PHC strings carry Base64 without padding.
std::optional<std::string> decode_unpadded_base64(std::string_view text) {
  // Four Base64 characters carry three bytes, so a remainder of one character cannot occur in a
  // valid text. An explicit '=' is refused because the padding is added below, and an empty text
  // because salt and hash are both required.
  if (text.empty() || text.size() % 4 == 1 || text.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string padded(text);
  // Fills up to a multiple of four: a 16-byte salt is 22 characters and gets two '=', a 32-byte
  // hash is 43 and gets one. The outer % 4 keeps a text of full length from getting four.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return base64_decode(padded);
}

// Splits off the text up to the next '$' (or the end).
std::string_view next_field(std::string_view& rest) {
  const auto end = rest.find('$');
  const auto field = rest.substr(0, end);
  // At the last field the rest becomes empty, so further calls return empty fields. A trailing '$'
  // leaves the same empty rest, which is why parse_password_hash tests for it separately.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

// "name=<decimal>" with no sign and no leading zeros.
std::optional<std::uint32_t> read_parameter(std::string_view text, std::string_view name) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') {
    return std::nullopt;
  }
  const auto digits = text.substr(name.size() + 1);
  // Refusing leading zeros leaves one spelling for each number; a lone "0" passes here and is left
  // to the caller's range checks.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The error covers values above 32 bits, the end pointer anything after the digits: "p=1,x"
  // stops at the comma and is refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Argon2Variant> read_variant(std::string_view name) {
  if (name == "argon2id") return Argon2Variant::Id;
  if (name == "argon2i") return Argon2Variant::I;
  if (name == "argon2d") return Argon2Variant::D;
  return std::nullopt;
}

argon2_type library_type(Argon2Variant variant) {
  switch (variant) {
    case Argon2Variant::D:
      return Argon2_d;
    case Argon2Variant::I:
      return Argon2_i;
    case Argon2Variant::Id:
      break;
  }
  return Argon2_id;
}

// The process-wide bound on Argon2 work: a turn is held for one computation.
class Argon2Turn {
 public:
  Argon2Turn() {
    // The slot is taken before counting, and the destructor counts down before giving it back, so
    // running_ never exceeds the number of slots.
    slots().acquire();
    const std::size_t now = running_.fetch_add(1) + 1;
    std::size_t peak = peak_.load();
    // A failed exchange reloads `peak` with the current value, so the loop ends once this thread
    // has stored its count or another has stored one at least as high.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  ~Argon2Turn() {
    running_.fetch_sub(1);
    slots().release();
  }
  Argon2Turn(const Argon2Turn&) = delete;
  Argon2Turn& operator=(const Argon2Turn&) = delete;

  static std::size_t peak() { return peak_.load(); }

 private:
  static std::counting_semaphore<>& slots() {
    // Created by the first turn, which fixes the number of slots for the life of the process.
    static std::counting_semaphore<> semaphore(static_cast<std::ptrdiff_t>(argon2_concurrency()));
    return semaphore;
  }

  static inline std::atomic<std::size_t> running_{0};
  static inline std::atomic<std::size_t> peak_{0};
};

}  // namespace

std::size_t argon2_concurrency() {
  // hardware_concurrency may return 0 when the count is unknown; a semaphore with no slots would
  // block every hash forever.
  static const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return processors;
}

std::size_t argon2_peak_concurrency() { return Argon2Turn::peak(); }

std::optional<std::string> hash_password(std::string_view password) {
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return std::nullopt;
  std::array<unsigned char, kPasswordSaltSize> salt{};
  // The salt and the buffer are prepared before the turn, so a slot is not held for them.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;

  // The length includes the terminating zero, which is where the std::string built from the buffer
  // ends.
  const std::size_t length = argon2_encodedlen(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes,
                                               kPasswordSaltSize, kPasswordHashSize, Argon2_id);
  std::vector<char> encoded(length);
  const Argon2Turn turn;
  const int status = argon2id_hash_encoded(
      kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(), salt.data(),
      salt.size(), kPasswordHashSize, encoded.data(), encoded.size());
  if (status != ARGON2_OK) return std::nullopt;
  return std::string(encoded.data());
}

std::optional<PhcHash> parse_password_hash(std::string_view phc) {
  if (!phc.starts_with('$')) return std::nullopt;
  std::string_view rest = phc.substr(1);

  PhcHash parsed;
  const auto variant = read_variant(next_field(rest));
  if (!variant) return std::nullopt;
  parsed.variant = *variant;

  // The version field may be left out, which means the first published version.
  auto field = next_field(rest);
  if (field.starts_with("v=")) {
    const auto version = read_parameter(field, "v");
    // The version changes the computed hash, so it is kept for verify_password, and versions other
    // than these two are refused.
    if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)) {
      return std::nullopt;
    }
    parsed.version = *version;
    field = next_field(rest);
  } else {
    parsed.version = ARGON2_VERSION_10;
  }

  // In "m=19456,t=2,p=1" the commas are at 7 and 11, so the middle piece starts at 8 and has 11 -
  // 7 - 1 = 3 characters, "t=2". An additional parameter stays in the last piece and makes its
  // number invalid.
  const auto first_comma = field.find(',');
  const auto second_comma = first_comma == std::string_view::npos
                                ? std::string_view::npos
                                : field.find(',', first_comma + 1);
  if (second_comma == std::string_view::npos) return std::nullopt;
  const auto memory = read_parameter(field.substr(0, first_comma), "m");
  const auto passes =
      read_parameter(field.substr(first_comma + 1, second_comma - first_comma - 1), "t");
  const auto lanes = read_parameter(field.substr(second_comma + 1), "p");
  if (!memory || !passes || !lanes) return std::nullopt;
  // Argon2 needs at least 8 KiB for each lane: with p=4, m=32 passes, while m=31 gives 31 / 8 = 3
  // and is refused.
  if (*lanes < ARGON2_MIN_LANES || *lanes > ARGON2_MAX_LANES || *passes < ARGON2_MIN_TIME ||
      *memory < ARGON2_MIN_MEMORY || *memory / 8 < *lanes) {
    return std::nullopt;
  }
  parsed.memory_kib = *memory;
  parsed.passes = *passes;
  parsed.lanes = *lanes;

  const auto salt_text = next_field(rest);
  const auto hash_text = next_field(rest);
  // Nothing may follow the hash, not even a bare '$'.
  if (!rest.empty() || phc.ends_with('$')) return std::nullopt;
  auto salt = decode_unpadded_base64(salt_text);
  auto hash = decode_unpadded_base64(hash_text);
  // The upper bounds let verify_password narrow both sizes to 32 bits without loss.
  if (!salt || !hash || salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < ARGON2_MIN_OUTLEN ||
      salt->size() > std::numeric_limits<std::uint32_t>::max() ||
      hash->size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  parsed.salt = std::move(*salt);
  parsed.hash = std::move(*hash);
  return parsed;
}

bool verify_password(std::string_view password, const PhcHash& stored) {
  // A PhcHash can also be built without the parser, and its default hash is empty; comparing zero
  // bytes would count as equal. The length limit keeps the cast of pwdlen exact.
  if (password.size() > ARGON2_MAX_PWD_LENGTH || stored.hash.empty()) return false;
  std::vector<std::uint8_t> computed(stored.hash.size());
  // The context takes pointers to mutable bytes, so it gets copies; the one of the password is
  // wiped after the computation.
  std::string password_copy(password);
  std::string salt_copy(stored.salt);

  argon2_context context{};
  context.out = computed.data();
  context.outlen = static_cast<std::uint32_t>(computed.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(password_copy.data());
  context.pwdlen = static_cast<std::uint32_t>(password_copy.size());
  context.salt = reinterpret_cast<std::uint8_t*>(salt_copy.data());
  context.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  context.t_cost = stored.passes;
  context.m_cost = stored.memory_kib;
  context.lanes = stored.lanes;
  // The caller already runs on a worker thread; the lanes are computed one after the other.
  context.threads = 1;
  context.version = stored.version;
  context.flags = ARGON2_DEFAULT_FLAGS;

  // The lambda ends the turn as soon as the library returns, so the slot is free before wiping and
  // comparing.
  const int status = [&] {
    const Argon2Turn turn;
    return argon2_ctx(&context, library_type(stored.variant));
  }();
  OPENSSL_cleanse(password_copy.data(), password_copy.size());
  if (status != ARGON2_OK) return false;
  // Both sides have the same length, because `computed` was sized from the stored hash and that
  // size was also the requested output length.
  const bool equal = CRYPTO_memcmp(computed.data(), stored.hash.data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return equal;
}

}  // namespace quorvel::crypto
