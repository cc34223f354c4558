#include "middleware/access_log.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "middleware/client_ip.hpp"

namespace quorvel::middleware {
namespace {

// Inline routes run the chain on an I/O thread, which must never wait for a sink.
spdlog::logger& access_logger() {
  static const auto logger = log::get_async(kAccessLogTarget);
  return *logger;
}

http::HandlerResult log_access(const middleware::ClientIpResolver* resolver,
                               http::RequestContext& ctx, const http::Next& next) {
  const auto start = std::chrono::steady_clock::now();
  // Copied now: the inner layers may change or move parts of the request.
  const auto& request = ctx.request();
  std::string method = request.method;
  std::string path = request.path.empty() ? std::string("/") : request.path;
  const auto address = middleware::ClientIpResolver::resolve(resolver, request);
  std::string client = address ? address->to_string() : std::string("-");

  auto result = next(ctx);
  if (!result) return result;

  const auto elapsed = whole_millis(std::chrono::steady_clock::now() - start);
  auto& logger = access_logger();
  if (logger.should_log(spdlog::level::info)) {
    logger.info(access_record(method, path, result->status, elapsed, client));
  }
  return result;
}

}  // namespace

http::Middleware make_access_log() {
  return [](http::RequestContext& ctx, const http::Next& next) {
    return log_access(ctx.app().client_ip.get(), ctx, next);
  };
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string access_record(std::string_view method, std::string_view path, unsigned status,
                          std::uint64_t elapsed_ms, std::string_view client) {
  return fmt::format("{} {} -> {} ({} ms) [{}]", method, path, status, elapsed_ms, client);
}

}  // namespace quorvel::middleware
