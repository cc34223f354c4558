// The real HTTP frame in-process on an ephemeral loopback port, for the api tier: its own
// runtime (two I/O threads, a small blocking pool), the application built from the settings
// given, and clients that speak to it over TCP. When the application serves the API document,
// every answer its clients receive is held to it (support/api_document_check.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace quorvel::testing {

class ApiServer {
 public:
  // Builds the application (a build failure throws std::runtime_error with its text), binds
  // 127.0.0.1:0 and starts serving.
  // `blocking_threads` sizes the blocking pool; production runs BlockingPool::kDefaultThreads.
  explicit ApiServer(
      http::AppSettings settings,
      std::shared_ptr<const app::AppState> state = std::make_shared<const app::AppState>(),
      http::ServerSettings server_settings = {}, std::size_t blocking_threads = 8);
  // Stops at once (unless a test stopped it already) and ends the runtime.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  HttpClient client() const { return HttpClient("127.0.0.1", port()); }

  Runtime& runtime() { return runtime_; }
  http::HttpServer& server() { return *server_; }
  const http::App& app() const { return *app_; }

 private:
  Runtime runtime_;
  std::shared_ptr<const http::App> app_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace quorvel::testing
