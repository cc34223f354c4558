// The browser's return from the assertion consumer service in a SAML sign-in: the pending login
// taken once by its continue id (from then on it is gone, whatever follows), the state cookie
// compared with the digest stored with it, so that only the browser that started the login can
// finish it, then the stored outcome: its error, or the login transaction over its claims with
// the command-line tool's code challenge bound to the code. The answer is where to send the
// browser, or the login error with the command-line tool's loopback callback once the cookie has
// matched (before that, errors go to the web UI).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/audit/activity_log.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

struct SamlContinueServices {
  std::shared_ptr<db::Pool> pool;
  const db::ActivityLogRepository& activities;
  const SsoLoginConfig& config;
};

struct SamlContinueFailure {
  SsoLoginError error;
  std::optional<std::string> cli_redirect_uri;
  bool operator==(const SamlContinueFailure&) const = default;
};

// `continue_id` is none when the query had no single "c"; `state_cookie` the request's
// quorvel_sso_state cookie.
std::expected<std::string, SamlContinueFailure> run_saml_continue(
    const SamlContinueServices& services, std::string_view slug,
    const std::optional<std::string>& continue_id, const std::optional<std::string>& state_cookie);

}  // namespace quorvel::logic
