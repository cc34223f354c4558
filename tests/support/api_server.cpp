#include "support/api_server.hpp"

#include "support/api_document_check.hpp"

#include <algorithm>

#include "openapi/document.hpp"

#include <stdexcept>

namespace quorvel::testing {

ApiServer::ApiServer(http::AppSettings settings, std::shared_ptr<const app::AppState> state,
                     http::ServerSettings server_settings, std::size_t blocking_threads)
    : runtime_(RuntimeOptions{.io_threads = 2, .blocking_threads = blocking_threads}) {
  // The application's own route of the document serves the build's document; a test's own
  // table without it serves none, and its answers go unchecked.
  const bool serves_document = std::ranges::any_of(
      settings.routes.routes, [](const http::Route& route) { return route.operation == "openapi_json"; });
  auto app = http::build_app(std::move(settings), std::move(state));
  if (!app) throw std::runtime_error("build_app failed: " + app.error());
  app_ = std::move(*app);
  server_ = std::make_unique<http::HttpServer>(runtime_, app_, server_settings);
  if (auto bound = server_->bind("127.0.0.1:0"); !bound) {
    throw std::runtime_error("bind failed: " + bound.error());
  }
  runtime_.start();
  server_->start();
  if (serves_document) check_answers_of(port(), openapi::openapi_document_json());
}

ApiServer::~ApiServer() {
  forget_answers_of(port());
  server_->stop(http::StopMode::Immediate);
  runtime_.stop();
  runtime_.join();
  server_.reset();
}

}  // namespace quorvel::testing
