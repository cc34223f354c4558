// The interactive API documentation page under /docs/: an OpenAPI viewer that loads the document
// from /api/v1/openapi.json. The page and its script are ours; the viewer's assets come from the
// npm package installed by scripts/setup and are served from disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

// Where scripts/setup installs the viewer's assets, relative to the repository root.
inline constexpr std::string_view kDocsAssetsPath = "docs-ui/node_modules/swagger-ui-dist";
// The document the page loads.
inline constexpr std::string_view kDocsDocumentLocation = "/api/v1/openapi.json";

// The assets folder: below the working directory when there, else below the source tree the
// program was built from; nothing when neither holds the viewer's bundle.
std::optional<std::filesystem::path> find_docs_assets();

// Answers a GET of a path under /docs/ (the raw request path). "/docs/" and "/docs/index.html"
// are the page, "/docs/swagger-initializer.js" its start-up script, and a fixed list of the
// viewer's files comes from `assets`; anything else is an empty 404. Without assets every path
// answers 503 with a plain text saying that they are not installed.
http::Response serve_docs(const http::Request& request,
                          const std::optional<std::filesystem::path>& assets);

// The documentation page service, mounted on every path that begins with "/docs/"; the path
// "/docs" itself answers 301 to "/docs/". The assets folder is looked up per request, so assets
// installed while the server runs are picked up.
std::vector<http::Route> configure_docs_routes();

}  // namespace quorvel::rest
