/*
 * Serves the admin UI from a directory on disk, along with a small configuration script built in
 * memory. At startup prepare_ui checks the directory and yields a UiDir, which ui_routes and
 * ui_file_service copy into their handlers. A request for a file is reduced to a relative path,
 * resolved against the directory, checked to lie inside it and then sent. A path that matches no
 * file goes to serve_ui_fallback, which answers with either the index page or an empty 404.
 */
#include "rest/ui.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/file_response.hpp"

namespace quorvel::rest {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFile = "index.html";
constexpr std::string_view kConfigScriptName = "config.js";

http::Response plain(unsigned status, std::string body) {
  return http::Response::text(status, std::move(body));
}

http::Response empty_not_found() { return http::Response::empty(404); }

// not_a_directory belongs here because a path such as "app.js/x", which goes on below a regular
// file, names nothing either.
bool is_not_found(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

bool is_permission_denied(std::error_code error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// A file that could not be served. The 500 answer stays generic: the log has the cause.
http::Response io_failure(std::string_view what, const fs::path& path, std::error_code error) {
  // These cases can arise even after a successful status call, since a file may be removed or its
  // permissions changed before it is opened.
  if (is_not_found(error)) return plain(404, fmt::format("{} not found", what));
  if (is_permission_denied(error)) {
    return plain(403, fmt::format("{} cannot be read: permission denied", what));
  }
  log::get(kUiLogTarget)->error("Cannot serve {}: {}", path.string(), error.message());
  return plain(500, "Internal server error");
}

struct PathRefused {
  std::string message;
};

// The request path as a path relative to the UI directory. Decoding happens first, so an
// encoded ".." or "/" is treated like a plain one and cannot reach above the directory.
std::expected<fs::path, PathRefused> relative_ui_path(std::string_view raw_path) {
  auto decoded = text::percent_decode(raw_path);
  if (!decoded) return std::unexpected(PathRefused{"Malformed percent-encoding"});
  // System calls take paths as C strings, so a name with an embedded NUL would be cut short there
  // and no longer be the path that was checked.
  if (decoded->find('\0') != std::string::npos) {
    return std::unexpected(PathRefused{"Invalid path"});
  }
  // The segments are views into decoded, which therefore has to live until the loop at the end has
  // copied them. "/a//b/" gives a and b, and "/" gives an empty path.
  std::vector<std::string_view> segments;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty()) continue;
    // Tested before the leading-dot rule, which would otherwise refuse ".." as hidden.
    // "/css/../app.js" becomes "app.js", and a ".." with nothing left to drop is ignored. A lone
    // "." does fall under the rule below, so "/a/./b" is refused.
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    if (segment.starts_with('.')) {
      return std::unexpected(PathRefused{"Hidden files are not served"});
    }
    segments.push_back(segment);
  }
  fs::path relative;
  for (auto segment : segments) relative /= fs::path(std::string(segment));
  return relative;
}

// True when `inner` is `root` itself or lies below it; both canonical.
bool lies_within(const fs::path& inner, const fs::path& root) {
  // Compares whole path components, not characters: with root /srv/ui, the path /srv/ui-old/x
  // differs at the second name and is outside, although its text starts with the root's.
  return std::mismatch(root.begin(), root.end(), inner.begin(), inner.end()).first == root.end();
}

}  // namespace

// Copies of a UiDir share the two constant strings, so a handler can hold its own copy cheaply.
UiDir::UiDir(std::string directory, std::string config_js)
    : directory_(std::make_shared<const std::string>(std::move(directory))),
      config_js_(std::make_shared<const std::string>(std::move(config_js))) {}

// The addresses are worked out in the browser from the page's own location, so the server need not
// know its public name. A page loaded over https gets wss, because browsers block plain ws from
// such a page.
std::string render_ui_config_js() {
  return "window.ENV = {\n"
         "    REST_HTTP_URL: window.location.origin + \"/api/v1\",\n"
         "    REST_WS_URL: (window.location.protocol === \"https:\" ? \"wss://\" : \"ws://\") + "
         "window.location.host + \"/api/v1/ws\",\n"
         "};\n";
}

std::expected<UiDir, std::string> check_ui_dir(const std::string& directory) {
  std::error_code error;
  const auto status = fs::status(fs::path(directory) / kIndexFile, error);
  if (error || !fs::is_regular_file(status)) {
    return std::unexpected(fmt::format("ui_dir {} has no index.html", directory));
  }
  return UiDir(directory, render_ui_config_js());
}

// No configured directory is a success with an empty optional; an error means that a directory was
// given but has no usable index.html.
std::expected<std::optional<UiDir>, std::string> prepare_ui(
    const std::optional<std::string>& ui_dir) {
  if (!ui_dir) return std::optional<UiDir>();
  auto ui = check_ui_dir(*ui_dir);
  if (!ui) return std::unexpected(std::move(ui.error()));
  log::get(log::kStartupTarget)->info("Serving the admin UI from {}", *ui_dir);
  return std::optional<UiDir>(std::move(*ui));
}

http::Response ui_config_js(const UiDir& ui) {
  http::Response response;
  response.headers.set("Content-Type", "application/javascript; charset=utf-8");
  response.headers.set("Cache-Control", "no-store");
  response.body = ui.config_js();
  return response;
}

http::Response serve_ui_file(const http::Request& request, const UiDir& ui) {
  const fs::path index = fs::path(ui.directory()) / kIndexFile;
  auto response = http::file_response(request, index.string());
  if (!response) return io_failure("index.html", index, response.error());
  // no-cache lets a browser store the page but makes it revalidate before reuse, so a replaced
  // index.html is noticed.
  response->headers.set("Cache-Control", "no-cache");
  return std::move(*response);
}

http::Response ui_index(const http::Request& request, const UiDir& ui) {
  return serve_ui_file(request, ui);
}

// Lets the UI's own client-side paths load the index page: "/flags/42" gets it, while
// "/missing.js" gets a 404, so that a browser does not receive HTML in place of a script. Only the
// last segment is searched for a dot, so "/v1.2/flags" still gets the index.
http::Response serve_ui_fallback(const http::Request& request, const UiDir& ui) {
  const std::string_view path = request.path;
  if (path == "/api" || path.starts_with("/api/")) return empty_not_found();
  const auto last_slash = path.rfind('/');
  const auto last_segment =
      last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  if (last_segment.find('.') != std::string_view::npos) return empty_not_found();
  return serve_ui_file(request, ui);
}

http::Response serve_ui_static(const http::Request& request, const UiDir& ui) {
  if (request.method != "GET" && request.method != "HEAD") {
    auto response = plain(405, "Method Not Allowed");
    response.headers.set("Allow", "GET, HEAD");
    return response;
  }

  auto relative = relative_ui_path(request.path);
  if (!relative) return plain(400, relative.error().message);

  // The routes GET / and GET /config.js own these two paths; HEAD comes here and must see the
  // same resources, not a directory refusal or a file that happens to share the script's name.
  if (relative->empty()) return serve_ui_file(request, ui);
  if (*relative == kConfigScriptName) return ui_config_js(ui);

  std::error_code error;
  // Resolved on each request, so a UI directory that is a symbolic link can be pointed elsewhere
  // while the server runs.
  const fs::path root = fs::canonical(ui.directory(), error);
  if (error) return serve_ui_fallback(request, ui);
  const fs::path candidate = root / *relative;

  const auto status = fs::status(candidate, error);
  // Comes before the error test because status may set error for a missing file too; in the other
  // order client-side paths would end in io_failure and not in the fallback.
  if (status.type() == fs::file_type::not_found) return serve_ui_fallback(request, ui);
  if (error) return io_failure("File", candidate, error);

  // Removing ".." from the text says nothing about symbolic links. Resolving them first lets
  // lies_within refuse a link in the UI directory that leads out of it.
  const fs::path target = fs::canonical(candidate, error);
  if (error) return io_failure("File", candidate, error);
  if (!lies_within(target, root)) return plain(403, "Forbidden");

  // Directories are neither listed nor given an index page; devices, FIFOs and sockets are
  // never read.
  if (!fs::is_regular_file(status)) return empty_not_found();

  // Opens the resolved path that lies_within compared, not the candidate, which may still contain
  // links.
  auto response = http::file_response(request, target.string());
  if (!response) return io_failure("File", target, response.error());
  return std::move(*response);
}

// The handlers capture ui by value, as they are called long after this reference parameter is
// gone.
std::vector<http::Route> ui_routes(const UiDir& ui) {
  std::vector<http::Route> routes;
  routes.push_back(http::Route{
      .method = "GET",
      .pattern = "/config.js",
      .operation = "ui_config_js",
      .handler = [ui](http::RequestContext&) -> http::HandlerResult { return ui_config_js(ui); },
      .runs_inline = true,
  });
  routes.push_back(http::Route{
      .method = "GET",
      .pattern = "/",
      .operation = "ui_index",
      .handler = [ui](http::RequestContext& context) -> http::HandlerResult {
        return ui_index(context.request(), ui);
      },
  });
  return routes;
}

http::Handler ui_file_service(const UiDir& ui) {
  return [ui](http::RequestContext& context) -> http::HandlerResult {
    return serve_ui_static(context.request(), ui);
  };
}

}  // namespace quorvel::rest
