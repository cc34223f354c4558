#include "rest/docs.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/source_dir.hpp"
#include "http/file_response.hpp"

namespace quorvel::rest {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDocsPrefix = "/docs/";

// The viewer's bundle is the file that tells an installed folder from an empty one.
constexpr std::string_view kBundle = "swagger-ui-bundle.js";

// The files of the package the page needs (and the maps a browser's developer tools ask for).
// The package's own index page and initializer point at a demonstration document, so they are
// never served; ours take their place.
constexpr std::array<std::string_view, 6> kAssetFiles = {
    "swagger-ui.css",           "swagger-ui.css.map", "swagger-ui-bundle.js",
    "swagger-ui-bundle.js.map", "favicon-32x32.png",  "favicon-16x16.png",
};

constexpr std::string_view kIndexPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Quorvel API</title>
  <link rel="stylesheet" href="swagger-ui.css">
  <link rel="icon" type="image/png" href="favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="swagger-initializer.js" charset="UTF-8"></script>
</body>
</html>
)";

// validatorUrl null: the viewer would otherwise send the document to an outside validator.
constexpr std::string_view kInitializerTemplate = R"(window.onload = function () {{
  window.ui = SwaggerUIBundle({{
    url: "{}",
    dom_id: "#swagger-ui",
    deepLinking: true,
    validatorUrl: null,
    presets: [SwaggerUIBundle.presets.apis],
    layout: "BaseLayout",
  }});
}};
)";

http::Response page(std::string body, std::string content_type) {
  return http::Response::text(200, std::move(body), std::move(content_type));
}

bool holds_bundle(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / kBundle, error);
}

bool is_asset(std::string_view name) {
  for (auto asset : kAssetFiles) {
    if (asset == name) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_docs_assets() {
  const fs::path relative{std::string(kDocsAssetsPath)};
  if (holds_bundle(relative)) return relative;
  const fs::path in_source = fs::path(kSourceDir) / relative;
  if (holds_bundle(in_source)) return in_source;
  return std::nullopt;
}

http::Response serve_docs(const http::Request& request, const std::optional<fs::path>& assets) {
  std::string_view name = request.path;
  if (!name.starts_with(kDocsPrefix)) return http::Response::empty(404);
  name.remove_prefix(kDocsPrefix.size());
  if (!assets) {
    return http::Response::text(
        503, "The API documentation assets are not installed; run scripts/setup to install them.");
  }

  if (name.empty() || name == "index.html") {
    return page(std::string(kIndexPage), "text/html; charset=utf-8");
  }
  if (name == "swagger-initializer.js") {
    return page(fmt::format(kInitializerTemplate, kDocsDocumentLocation),
                "text/javascript; charset=utf-8");
  }
  if (!is_asset(name)) {
    return http::Response::empty(404);
  }
  const fs::path file = *assets / std::string(name);
  auto response = http::file_response(request, file.string());
  if (!response && response.error() == std::errc::no_such_file_or_directory) {
    return http::Response::empty(404);
  }
  if (!response) {
    log::get("cindral_backend::rest")
        ->error("Cannot serve the documentation asset {}: {}", file.string(),
                response.error().message());
    return http::Response::text(500, "Internal server error");
  }
  return std::move(*response);
}

std::vector<http::Route> configure_docs_routes() {
  std::vector<http::Route> routes;
  // The page's own files are named relative to the folder, so the folder's address is the
  // page's: the bare name sends the browser there.
  routes.push_back(http::Route{
      .method = "GET",
      .pattern = "/docs",
      .operation = "api_docs_folder",
      .handler = [](http::RequestContext&) -> http::HandlerResult {
        auto response = http::Response::empty(301);
        response.headers.set("Location", std::string(kDocsPrefix));
        return response;
      },
      .runs_inline = true,
  });
  routes.push_back(http::Route{
      .method = "GET",
      .pattern = "/docs/{_:.*}",
      .operation = "api_docs",
      .handler = [](http::RequestContext& context) -> http::HandlerResult {
        return serve_docs(context.request(), find_docs_assets());
      },
  });
  return routes;
}

}  // namespace quorvel::rest
