// Which requests need no token, and which calls a system-client token may make, decided by
// method and path alone. Every function here is pure.
//
// Give them the canonical request path (`request_path`, i.e. `http::Request::path`): the router
// picks the handler from that same text, so a request is public exactly when the route it
// reaches is. Percent-encoded letters are already decoded there ("/api/v1/%68ealth" arrives as
// "/api/v1/health"); an encoded "/" stays inside its segment as "%2F" and never splits it.
//
// Path forms used below: "exact" is byte-for-byte equality, "prefix" a plain text prefix;
// "trimmed segments" are the path without leading and trailing "/", split at every "/".
// Methods compare exactly; HEAD counts as GET only where a rule says so.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/message.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::middleware {

// The path every guard and the access log decide on; "/" when the request carries none.
std::string_view request_path(const http::Request& request);

// True when the request needs no token. `ui_served` says whether the web UI is being served
// (its `UiDir` is registered); only then are GET and HEAD of paths outside /api public.
bool is_public_request(std::string_view method, std::string_view path, bool ui_served);

// The SSO sign-in steps a browser makes before it holds a token: provider list, code exchange,
// and the per-provider authorize, callback and SAML endpoints (slug checked).
bool is_sso_public_path(std::string_view path, std::string_view method);
// POST of the two device-login endpoints.
bool is_device_login_path(std::string_view path, std::string_view method);
// POST /api/v1/integrations/jira/{uuid}/events: Jira signs its events itself.
bool is_jira_inbound_path(std::string_view path, std::string_view method);
// The SCIM endpoints, which authenticate with SCIM tokens of their own.
bool is_scim_path(std::string_view path, std::string_view method);
// GET or HEAD of a web UI path (anything but "/api" and below) while the UI is served.
bool is_ui_request(bool ui_served, std::string_view path, std::string_view method);

// The rule for SSO provider slugs, which the provider administration applies as well.
using logic::validate_sso_slug;

// POST /api/v1/approval-requests/{x}/approve or .../reject (slashes at either end ignored):
// votes, which system clients may never cast.
bool system_client_vote_path(std::string_view method, std::string_view path);

// /api/v1/teams/{x}/flag-cleanup, any method (slashes at either end ignored).
bool is_flag_cleanup_path(std::string_view path);

// Paths about system clients, their tokens, or Jira integrations: the policy step decides
// these for system clients instead of the scope table.
bool matches_resource_path(std::string_view path);

// True when a system-client token holding `scopes` may make this call. Anything the table does
// not grant is refused, including every method other than GET, HEAD, POST, PUT, PATCH, DELETE.
bool system_client_scope_allows(std::span<const std::string> scopes, std::string_view method,
                                std::string_view path);

// The same in two steps, for a caller that keeps what a method and path need: what the table asks
// of a token for this call (refused, no scope at all, or any one of up to two scopes), and
// whether `scopes` meets it.
struct ScopeNeed {
  bool refused = false;
  std::array<std::string_view, 2> any_of{};  // empty entries are unused; none at all: no scope
};
ScopeNeed system_client_scope_need(std::string_view method, std::string_view path);
bool system_client_scope_met(const ScopeNeed& need, std::span<const std::string> scopes);

}  // namespace quorvel::middleware
