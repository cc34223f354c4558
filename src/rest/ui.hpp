// The web UI: a built single-page browser application served from the directory `ui_dir`.
// Three entries answer every path that no REST route took: the browser configuration script
// GET /config.js, the entry page GET /, and a static file service over the directory whose
// fallback answers the entry page for the application's own client-side routes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kUiLogTarget = "cindral_backend::rest::ui";

// Shared by every application instance; copies share the two texts.
struct UiDir {
 public:
  UiDir(std::string directory, std::string config_js);

  // The directory exactly as configured.
  const std::string& directory() const { return *directory_; }
  // The complete body of /config.js.
  const std::string& config_js() const { return *config_js_; }

 private:
  std::shared_ptr<const std::string> directory_;
  std::shared_ptr<const std::string> config_js_;
};

// The body of /config.js: the browser reaches the REST API and the live stream at the page's
// own origin.
std::string render_ui_config_js();

// Accepts `directory` only when `index.html` inside it is a regular file (symbolic links
// followed); otherwise "ui_dir {directory} has no index.html".
std::expected<UiDir, std::string> check_ui_dir(const std::string& directory);

// The web UI step of start-up: nothing without `ui_dir`; otherwise the checked UiDir, after the
// info line "Serving the admin UI from {directory}" (target cindral_backend).
std::expected<std::optional<UiDir>, std::string> prepare_ui(
    const std::optional<std::string>& ui_dir);

// GET /config.js: the script, never cached by the browser.
http::Response ui_config_js(const UiDir& ui);

// The entry page index.html, read from disk on every call, with "Cache-Control: no-cache" on
// whatever the file answer is (304 included). When the file cannot be opened the answer is
// plain text: 404 when missing, 403 when not readable, 500 otherwise.
http::Response serve_ui_file(const http::Request& request, const UiDir& ui);

// GET /.
http::Response ui_index(const http::Request& request, const UiDir& ui);

// For GET and HEAD of a path that names no file: an empty 404 under /api and for names with a
// dot in their last segment (a missing asset), the entry page for everything else.
http::Response serve_ui_fallback(const http::Request& request, const UiDir& ui);

// The static file service over the whole UI directory. Only GET and HEAD (405 otherwise). The
// percent-decoded path is confined to the directory: ".." removes the previous segment and
// never climbs above the directory, a segment starting with "." is refused with 400, and a
// symbolic link that leads out of the directory is refused with 403. A regular file is answered
// as a file (no Cache-Control), a directory or other non-file with an empty 404, and a path
// naming nothing goes to serve_ui_fallback.
http::Response serve_ui_static(const http::Request& request, const UiDir& ui);

// GET /config.js and GET /, in this order, for the application's route list.
std::vector<http::Route> ui_routes(const UiDir& ui);
// The static file service as the router's handler for every path no route took.
http::Handler ui_file_service(const UiDir& ui);

}  // namespace quorvel::rest
