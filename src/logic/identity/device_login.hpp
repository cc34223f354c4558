// The codes and rules of the command-line tool's device login: the long device code the tool
// polls with, the short user code a person types in the web UI, the verification addresses, and
// the polling pace.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace quorvel::logic {

// A login lives 600 seconds from creation; the tool is told to poll every 5 seconds.
inline constexpr std::chrono::seconds kDeviceLoginLifetime{600};
inline constexpr std::int32_t kDevicePollIntervalSecs = 5;
// Draws of a fresh user code per authorize request before giving up on collisions.
inline constexpr int kUserCodeAttempts = 5;

// Consonants without L and Y: nothing that reads as a word, a digit or another letter.
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKMNPQRSTVWXZ";

// 32 random bytes as 43 characters of unpadded URL-safe Base64.
std::string generate_device_code();

// Eight letters drawn independently and uniformly from the alphabet, as "XXXX-XXXX".
std::string generate_user_code();

// The code as a person typed it, in its stored form: white space (Unicode) and "-" removed,
// a to z raised to upper case, then exactly eight letters of the alphabet written "XXXX-XXXX".
// Nothing when the text is not such a code.
std::optional<std::string> normalize_user_code(std::string_view typed);

struct VerificationAddresses {
  std::string uri;           // <base>/device
  std::string uri_complete;  // <base>/device?code=<user code>
};

// `ui_base` is the web UI's origin; trailing slashes do not matter.
VerificationAddresses verification_addresses(std::string_view ui_base, std::string_view user_code);

// True when a poll at `now` comes fewer whole seconds (rounded down) after `last_polled_at`
// than `interval_secs`. The first poll is never too fast.
bool polled_too_fast(const std::optional<Timestamp>& last_polled_at, Timestamp now,
                     std::int32_t interval_secs);

}  // namespace quorvel::logic
